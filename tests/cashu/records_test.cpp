/*
 * Pins the JSON form of the ecash records and the handling of a mint's address. Writing is
 * compared with exact strings, because member order, escapes and left-out members are all part of
 * the form, while reading is tested for the variations it accepts. The address is then followed
 * through its constructor, a JSON record and both token versions, and compared across different
 * spellings.
 */
#include "cashu/records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cashu/coinperch.h"
#include "cashu/mint_url.h"
#include "cashu/token.h"

namespace qb::cashu {
namespace {

const std::string kP = "02a9acc1e48c25eeeb9289b5031cc57da9fe72f3fe2861d264bdc074209b107ba2";

// Decodes the expected text, not the encoder's output, so a mistake in the writer cannot cancel
// out the same mistake in the reader. T needs a default constructor and ==.
template <class T>
void roundTrip(const T& v, const std::string& want) {
  EXPECT_EQ(json::encode(v), want);
  // Starts from the defaults, so a member that the text leaves out must have its default value in
  // v for the comparison to hold.
  T back;
  auto st = json::decode(want, back);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(back, v);
}

TEST(Records, WireForm) {
  {
    SCOPED_TRACE("Proof");
    roundTrip(Proof{8, "01ab", "s<&>", kP},
              R"({"amount":8,"id":"01ab","secret":"s\u003c\u0026\u003e","C":")" + kP + R"("})");
  }
  {
    SCOPED_TRACE("BlindedMessage");
    roundTrip(BlindedMessage{1, "01ab", kP}, R"({"amount":1,"id":"01ab","B_":")" + kP + R"("})");
  }
  {
    SCOPED_TRACE("BlindSignature");
    roundTrip(BlindSignature{2, "01ab", kP}, R"({"amount":2,"id":"01ab","C_":")" + kP + R"("})");
    // An empty r is left out of the "dleq" object, and without any DLEQ, as in the line above, the
    // whole member is missing.
    roundTrip(BlindSignature{2, "01ab", kP, DLEQ{"e1", "s1", ""}},
              R"({"amount":2,"id":"01ab","C_":")" + kP + R"(","dleq":{"e":"e1","s":"s1"}})");
  }
  {
    SCOPED_TRACE("Proof with its DLEQ");
    // Without one the form is the older one above, byte for byte.
    roundTrip(Proof{8, "01ab", "s", kP, DLEQ{"e1", "s1", "r1"}},
              R"({"amount":8,"id":"01ab","secret":"s","C":")" + kP + R"(","dleq":{"e":"e1","s":"s1","r":"r1"}})");
  }
  {
    SCOPED_TRACE("Keyset");
    roundTrip(Keyset{"01ab", "sat", true, 100}, R"({"id":"01ab","unit":"sat","active":true,"input_fee_ppk":100})");
    // Empty, false and zero values are still written here; a Keyset has no optional members.
    roundTrip(Keyset{}, R"({"id":"","unit":"","active":false,"input_fee_ppk":0})");
  }
  {
    // The amounts are text keys, so they sort as strings: "16" comes before "2" because '1' is
    // less than '2'.
    SCOPED_TRACE("KeysetKeys");
    // Keys in byte order; an absent expiry is left out, a zero one is not.
    roundTrip(KeysetKeys{"01ab", "sat", {{"2", "b"}, {"16", "c"}, {"1", "a"}}, std::nullopt},
              R"({"id":"01ab","unit":"sat","keys":{"1":"a","16":"c","2":"b"}})");
    roundTrip(KeysetKeys{"01ab", "sat", {}, 0}, R"({"id":"01ab","unit":"sat","keys":{},"final_expiry":0})");
    roundTrip(KeysetKeys{"01ab", "sat", {}, -5}, R"({"id":"01ab","unit":"sat","keys":{},"final_expiry":-5})");
  }
  {
    SCOPED_TRACE("MeltQuote");
    // An empty preimage and an empty change list are left out, but the expiry is written even when
    // it is negative, as the second case shows.
    roundTrip(MeltQuote{"q", 100, 2, MeltQuoteState::Unpaid, 1700000000, "", {}},
              R"({"quote":"q","amount":100,"fee_reserve":2,"state":"UNPAID","expiry":1700000000})");
    roundTrip(MeltQuote{"q", 100, 2, MeltQuoteState::Paid, -1, "ab", {{1, "01ab", kP}}},
              R"({"quote":"q","amount":100,"fee_reserve":2,"state":"PAID","expiry":-1,"payment_preimage":"ab",)"
              R"("change":[{"amount":1,"id":"01ab","C_":")" +
                  kP + R"("}]})");
  }
}

TEST(Records, ReadingIsLenient) {
  // Any letter case, unknown members ignored, missing ones left empty.
  BlindedMessage bm;
  ASSERT_TRUE(json::decode(R"({"AMOUNT":3,"Id":"01ab","b_":"x","extra":[1,2]})", bm));
  EXPECT_EQ(bm, (BlindedMessage{3, "01ab", "x"}));

  // "C" and "C_" are distinct members, whatever the case.
  Proof p;
  // Both structs call their field C, so only the JSON name tells a proof's signature from a blind
  // one. The same text must give each struct its own value.
  ASSERT_TRUE(json::decode(R"({"c_":"blind","c":"proof"})", p));
  EXPECT_EQ(p.C, "proof");
  BlindSignature sig;
  ASSERT_TRUE(json::decode(R"({"c_":"blind","c":"proof"})", sig));
  EXPECT_EQ(sig.C, "blind");

  KeysetKeys ks;
  // A null expiry reads as absent, not as zero. The difference matters because zero is written out
  // again and absent is not.
  ASSERT_TRUE(json::decode(R"({"id":"01ab","keys":{"1":"a"},"final_expiry":null})", ks));
  EXPECT_FALSE(ks.FinalExpiry.has_value());
  EXPECT_EQ(ks.Unit, "");
  ASSERT_TRUE(json::decode(R"({"FINAL_EXPIRY":7})", ks));
  EXPECT_EQ(ks.FinalExpiry, 7);

  MeltQuote mq;
  // A null list reads as an empty one and is not an error.
  ASSERT_TRUE(json::decode(R"({"quote":"q","state":"PAID","change":null,"Payment_Preimage":"ab"})", mq));
  EXPECT_EQ(mq.Preimage, "ab");
  EXPECT_TRUE(mq.Change.empty());

  // Amounts are unsigned.
  BlindSignature neg;
  // Must be an error; wrapped into 64 unsigned bits, -1 would turn into the largest possible
  // amount.
  EXPECT_FALSE(json::decode(R"({"amount":-1})", neg));
}

// A mint's address is cut of its trailing "/" wherever it enters: built
// from text, read from a record, decoded from a token; and two spellings of
// one mint are the same mint without either being rewritten.
TEST(MintUrl, IsCutWhereItEntersAndComparedAsOneMint) {
  // All the slashes at the end go, not just one, and the path keeps its capital letter. An address
  // that is only a slash ends up empty.
  EXPECT_EQ(MintUrl("https://m.test/Bitcoin//").text(), "https://m.test/Bitcoin");
  EXPECT_EQ(MintUrl("/").text(), "");
  EXPECT_EQ(MintUrl("https://m.test"), MintUrl("https://m.test/"));

  CoinperchQuote q;
  ASSERT_TRUE(json::decode(R"({"mintUrl":"https://m.test/","quoteId":"q"})", q));
  EXPECT_EQ(q.MintURL, "https://m.test");
  // The cut form is also what gets written, so the slash does not come back on the next save.
  EXPECT_EQ(json::encode(q.MintURL), R"("https://m.test")");

  Token t;
  t.Mint = "https://m.test/";
  // Neither version writes a token without proofs, and version 4 also needs the id and C to be
  // hex.
  t.Proofs = {{1, "009a1f293253e41e", "s", kP, std::nullopt, ""}};
  for (auto version : {TokenVersion::V3, TokenVersion::V4}) {
    auto text = EncodeToken(t, version);
    ASSERT_TRUE(text) << text.error().text();
    auto back = DecodeToken(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Mint, "https://m.test");
  }

  // Scheme and host compare without regard to case, and a port that is the scheme's default, 443
  // for https or 80 for http, counts as not given. Any other port makes a different mint.
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"https://m.test", "HTTPS://M.TEST/", true},
      {"https://m.test", "https://m.test:443", true},
      {"http://m.test:80/x", "http://m.test/x", true},
      {"https://m.test:8443", "https://m.test", false},
      {"https://m.test/Bitcoin", "https://m.test/bitcoin", false},  // the path keeps its case
      {"https://m.test", "https://n.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MintUrl(c.a).sameMint(c.b), c.same) << c.a << " " << c.b;
  // Comparing ignores the capitals but the text must keep them, so normalising belongs in sameMint
  // and not in the constructor.
  EXPECT_EQ(MintUrl("HTTPS://M.TEST").text(), "HTTPS://M.TEST") << "kept as written";
}

}  // namespace
}  // namespace qb::cashu
