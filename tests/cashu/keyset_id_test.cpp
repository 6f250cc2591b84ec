/*
 * Checks how a keyset's id is derived from its contents and when a claimed id is compared with
 * them. keysetIDPreimage writes amounts, keys, unit, fee and expiry as one text, KeysetIDv2 hashes
 * that text, and VerifyKeysetID sets the result against the id the keyset carries. The tests look
 * at text and id separately, so a wrong format can be told from a wrong hash. The expected values
 * come from a vector file and from texts written out here.
 */
#include "cashu/keyset_id.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "test_util.h"

namespace qb::cashu {
namespace {

using testing::loadVectors;
using Keys = std::map<std::string, std::string>;

// Derives the id apart from KeysetIDv2, from a text the test supplies. The whole digest is kept,
// so an id has 2 + 64 = 66 characters.
std::string idOf(const std::string& preimage) {
  Hash32 h = sha256(preimage);
  return "01" + hexEncode(h.data(), h.size());
}

// A case without a unit reads as "sat", and an expiry that is absent or null stays unset. The fee
// is not part of KeysetKeys, so the tests pass it separately.
KeysetKeys keysetFrom(const nlohmann::json& c) {
  KeysetKeys ks;
  ks.ID = c["id"].get<std::string>();
  ks.Unit = c.value("unit", "sat");
  ks.Keys = c["keys"].get<Keys>();
  if (c.contains("final_expiry") && !c["final_expiry"].is_null())
    ks.FinalExpiry = c["final_expiry"].get<std::int64_t>();
  return ks;
}

TEST(KeysetIDVectors, Version01) {
  auto v = loadVectors("nut02_keyset_id_v01.json");
  // Fixing the count keeps the loop from passing over an empty or shortened list unnoticed.
  ASSERT_EQ(v["cases"].size(), 3u);
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    KeysetKeys ks = keysetFrom(c);
    auto fee = c["input_fee_ppk"].get<std::uint64_t>();
    EXPECT_EQ(keysetIDPreimage(ks.Keys, ks.Unit, fee, ks.FinalExpiry), c["preimage"].get<std::string>());
    EXPECT_EQ(KeysetIDv2(ks.Keys, ks.Unit, fee, ks.FinalExpiry), ks.ID);
    EXPECT_TRUE(VerifyKeysetID(ks, fee));

    // Any change to what the id commits to is caught.
    KeysetKeys swapped = ks;
    // The same keys remain but two belong to other amounts, so this shows that the pairing is
    // committed to. Both amounts must exist in each case, as operator[] would otherwise add an
    // empty key.
    std::swap(swapped.Keys["1"], swapped.Keys["2"]);
    auto bad = VerifyKeysetID(swapped, fee);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "cashu: keyset id " + ks.ID + " does not match its keys (" +
                                      KeysetIDv2(swapped.Keys, ks.Unit, fee, ks.FinalExpiry) + ")");
    EXPECT_FALSE(VerifyKeysetID(ks, fee + 1));
  }
}

TEST(KeysetIDVectors, Version00AcceptedWithoutComparison) {
  auto v = loadVectors("nut02_keyset_id_v01.json");
  ASSERT_EQ(v["version_00_cases"].size(), 2u);
  for (const auto& c : v["version_00_cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    KeysetKeys ks = keysetFrom(c);
    EXPECT_TRUE(VerifyKeysetID(ks, 0));
    // Accepting the same id with no keys and another fee shows that nothing is compared for this
    // version.
    ks.Keys.clear();
    EXPECT_TRUE(VerifyKeysetID(ks, 100));
  }
}

TEST(KeysetID, AmountsInNumericOrder) {
  // std::map holds "1", "1024", "128", "16", "2", ...; the text must not.
  Keys keys;
  std::string want;
  // Eleven amounts, the powers of two from 1 to 1024, built in numeric order so that want is the
  // expected text.
  for (std::uint64_t a = 1; a <= 1024; a *= 2) {
    // The remainder keeps the last byte within two hex digits: 256, 512 and 1024 give 5, 10 and
    // 20, which no smaller amount here uses. Each key is thus different and has 2 + 62 + 2 = 66
    // characters.
    std::string key = "02" + std::string(62, '0') + sprintf("%02x", static_cast<unsigned>(a % 251));
    keys[std::to_string(a)] = key;
    if (!want.empty()) want += ',';
    want += std::to_string(a) + ":" + key;
  }
  want += "|unit:sat";
  EXPECT_EQ(keysetIDPreimage(keys, "sat", 0, std::nullopt), want);
  EXPECT_EQ(KeysetIDv2(keys, "sat", 0, std::nullopt), idOf(want));
}

TEST(KeysetID, Preimages) {
  const std::string a = "02a9acc1e48c25eeeb9289b5031cc57da9fe72f3fe2861d264bdc074209b107ba2";
  const std::string A = "02A9ACC1E48C25EEEB9289B5031CC57DA9FE72F3FE2861D264BDC074209B107BA2";
  const std::string b = "0398bc70ce8184d27ba89834d19f5199c84443c31131e48d3c1214db24247d005d";
  const std::string max = "18446744073709551615";
  // The preimage is the pairs joined by commas, then the unit, then the fee and the expiry. Keys
  // and unit are lower-cased, and a fee or expiry of 0 is left out just like an unset one, while
  // -1 is written. Amounts are parsed before they are sorted and written, so "02" becomes 2, a
  // malformed one becomes 0 and one too large becomes the 64-bit maximum.
  struct Case {
    const char* name;
    Keys keys;
    std::string unit;
    std::uint64_t fee;
    std::optional<std::int64_t> expiry;
    std::string preimage;
  } cases[] = {
      {"empty map", {}, "sat", 0, std::nullopt, "|unit:sat"},
      {"8 before 16", {{"16", b}, {"8", a}}, "sat", 0, std::nullopt, "8:" + a + ",16:" + b + "|unit:sat"},
      {"upper-case keys", {{"1", A}}, "sat", 0, std::nullopt, "1:" + a + "|unit:sat"},
      {"upper-case unit", {{"1", a}}, "SAT", 0, std::nullopt, "1:" + a + "|unit:sat"},
      {"fee and expiry zero", {{"1", a}}, "sat", 0, 0, "1:" + a + "|unit:sat"},
      {"fee only", {}, "sat", 100, std::nullopt, "|unit:sat|input_fee_ppk:100"},
      {"expiry only", {}, "sat", 0, 2059210353, "|unit:sat|final_expiry:2059210353"},
      {"negative expiry", {}, "sat", 0, -1, "|unit:sat|final_expiry:-1"},
      {"both", {}, "usd", 1, 2, "|unit:usd|input_fee_ppk:1|final_expiry:2"},
      {"largest fee", {}, "sat", ~0ull, std::nullopt, "|unit:sat|input_fee_ppk:" + max},
      {"leading zero re-formatted", {{"02", a}}, "sat", 0, std::nullopt, "2:" + a + "|unit:sat"},
      {"not a number counts as 0", {{"1", b}, {"x", a}}, "sat", 0, std::nullopt, "0:" + a + ",1:" + b + "|unit:sat"},
      {"empty amount counts as 0", {{"", a}}, "sat", 0, std::nullopt, "0:" + a + "|unit:sat"},
      {"sign refused", {{"+5", a}}, "sat", 0, std::nullopt, "0:" + a + "|unit:sat"},
      {"space refused", {{" 5", a}}, "sat", 0, std::nullopt, "0:" + a + "|unit:sat"},
      {"largest amount", {{max, a}}, "sat", 0, std::nullopt, max + ":" + a + "|unit:sat"},
      {"overflow is the largest amount",
       {{"18446744073709551616", a}},
       "sat",
       0,
       std::nullopt,
       max + ":" + a + "|unit:sat"},
      // The overflow is seen before the bad character, as a standard parser does.
      {"overflow then junk", {{"99999999999999999999x", a}}, "sat", 0, std::nullopt, max + ":" + a + "|unit:sat"},
      {"junk then overflow", {{"x99999999999999999999", a}}, "sat", 0, std::nullopt, "0:" + a + "|unit:sat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keysetIDPreimage(c.keys, c.unit, c.fee, c.expiry), c.preimage);
    EXPECT_EQ(KeysetIDv2(c.keys, c.unit, c.fee, c.expiry), idOf(c.preimage));
  }
}

// Only an id that starts with "01" is compared, and then as exact text: another case or length
// fails. Empty, one-character and other-version ids pass without a check, so success alone does
// not prove that the keys match the id.
TEST(VerifyKeysetID, WhichIdsAreCompared) {
  const Keys keys = {{"1", "02a9acc1e48c25eeeb9289b5031cc57da9fe72f3fe2861d264bdc074209b107ba2"}};
  const std::string good = KeysetIDv2(keys, "sat", 0, std::nullopt);
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // If the id held no letters, both spellings would be equal and the upper-case row below would
  // prove nothing.
  ASSERT_NE(upper, good);
  struct Case {
    const char* name;
    std::string id;
    bool ok;
  } cases[] = {
      {"computed id", good, true},
      {"empty", "", true},
      {"one character", "0", true},
      {"version 00", "00deadbeefdeadbe", true},
      {"version 02", "02" + good.substr(2), true},
      {"01 alone", "01", false},
      {"upper-case", upper, false},
      {"shortened", good.substr(0, 16), false},
      {"lengthened", good + "00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unit, fee and expiry must be those good was computed with, so that the id is the one thing
    // that differs between rows.
    auto st = VerifyKeysetID(KeysetKeys{c.id, "sat", keys, std::nullopt}, 0);
    EXPECT_EQ(st.has_value(), c.ok);
    // The error may be read only when the result holds one, and the EXPECT above does not stop the
    // test.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().text(), "cashu: keyset id " + c.id + " does not match its keys (" + good + ")");
    }
  }
}

}  // namespace
}  // namespace qb::cashu
