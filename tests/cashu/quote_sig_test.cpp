/*
 * Checks what gets signed for a mint quote and the signatures over it, in a current and a legacy
 * form. For each form the chain is the same: quote id and outputs give a preimage, its SHA-256 is
 * the digest, and a Schnorr signature covers the digest. Published vectors pin each link of that
 * chain, and a hand-written table covers the encoding's edge cases. Signatures are verified by
 * calling libsecp256k1 directly, so the signer is not judged by its own code.
 */
#include "cashu/quote_sig.h"

#include <gtest/gtest.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <vector>

#include "base/secp.h"
#include "test_util.h"

namespace qb::cashu {
namespace {

using testing::loadVectors;
using testing::unhex;

// The lengths are checked first because the library takes bare pointers and reads 64 and 32 bytes
// whatever the vectors hold. Hex that does not decode comes back empty from unhex, which has by
// then failed the test, and ends here as false.
bool verifies(std::string_view sigHex, const Hash32& digest, std::string_view xonlyHex) {
  Bytes sig = unhex(sigHex), pub = unhex(xonlyHex);
  if (sig.size() != 64 || pub.size() != 32) return false;
  secp256k1_xonly_pubkey pk;
  // Parsing fails for 32 bytes that are not the x coordinate of a point on the curve.
  if (!secp256k1_xonly_pubkey_parse(secp(), &pk, pub.data())) return false;
  return secp256k1_schnorrsig_verify(secp(), sig.data(), digest.data(), digest.size(), &pk) == 1;
}

std::string hex(const Hash32& h) { return hexEncode(h.data(), h.size()); }

// Keeps the outputs in the order of the vector, since both digests depend on it, and keeps B_ as
// text, since the legacy form hashes its characters.
std::vector<BlindedMessage> outputsOf(const nlohmann::json& c) {
  std::vector<BlindedMessage> out;
  for (const auto& o : c["outputs"])
    out.push_back({o["amount"].get<std::uint64_t>(), o["id"].get<std::string>(), o["B_"].get<std::string>()});
  return out;
}

// The copy is not bounded by k, so h must decode to at most 32 bytes. A shorter value fills the
// front and leaves zeros behind it.
std::array<std::uint8_t, 32> key(std::string_view h) {
  std::array<std::uint8_t, 32> k{};
  Bytes b = unhex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Two compressed points of 33 bytes each, which is why the table below has the length 00000021 in
// front of them.
const std::string kB1 = "036d6caac248af96f6afa7f904f550253a0f3ef3f5aa2fe6838a95b216691468e2";
const std::string kB2 = "021f8a566c205633d029094747d2e18f44e05993dda7a5f88f496078205f656e59";
// The x-only key of the secret key 1.
const std::string kOneXOnly = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The secret key that belongs to kOneXOnly, for signing in one place and verifying in another.
const std::string kOne = "0000000000000000000000000000000000000000000000000000000000000001";

TEST(MintQuoteVectors, Legacy) {
  auto v = loadVectors("nut20_mint_quote_signature.json");
  // Counts the cases that were really checked. If the "form" values in the vectors changed, the
  // loop would skip everything and pass without the count at the end.
  int seen = 0;
  for (const auto& c : v["cases"]) {
    if (c["form"] != "legacy") continue;
    ++seen;
    SCOPED_TRACE(c["name"].get<std::string>());
    auto outs = outputsOf(c);
    auto q = c["quote"].get<std::string>();
    // The legacy preimage is text, so it is hex encoded here only to compare it with message_hex.
    EXPECT_EQ(hexEncode(mintQuotePreimageLegacy(q, outs)), c["message_hex"].get<std::string>());
    Hash32 d = MintQuoteMessageLegacy(q, outs);
    EXPECT_EQ(hex(d), c["digest"].get<std::string>());
    // Compares with the vector's own verdict, so a case listed as invalid has to fail verification
    // while its preimage and digest must still match.
    EXPECT_EQ(verifies(c["signature"].get<std::string>(), d, c["pubkey_xonly"].get<std::string>()),
              c["valid"].get<bool>());
  }
  EXPECT_EQ(seen, 2);
}

TEST(MintQuoteVectors, Current) {
  auto v = loadVectors("nut20_mint_quote_signature.json");
  int seen = 0;
  for (const auto& c : v["cases"]) {
    if (c["form"] != "current") continue;
    ++seen;
    SCOPED_TRACE(c["name"].get<std::string>());
    auto outs = outputsOf(c);
    auto q = c["quote"].get<std::string>();
    auto pre = mintQuotePreimage(q, outs);
    // Unlike the legacy form this one can fail, because it decodes each B_ from hex. The assertion
    // stops the test before the dereference below.
    ASSERT_TRUE(pre) << pre.error().text();
    EXPECT_EQ(hexEncode(*pre), c["message_hex"].get<std::string>());
    auto d = MintQuoteMessage(q, outs);
    ASSERT_TRUE(d);
    EXPECT_EQ(hex(*d), c["digest"].get<std::string>());
    const auto xonly = c["pubkey_xonly"].get<std::string>();
    EXPECT_TRUE(verifies(c["signature"].get<std::string>(), *d, xonly));

    // Our own signatures with the published key verify over the same digest,
    // and only over the form that was asked for.
    auto sk = key(c["secret_key"].get<std::string>());
    // A Schnorr signature depends on how its nonce was made, so ours is not compared with the
    // published one. It is enough that it verifies under the same key.
    auto sig = SignMintQuote(sk, q, outs);
    ASSERT_TRUE(sig) << sig.error().text();
    // 64 bytes make 128 hex digits. The alphabet is checked separately because verifies looks only
    // at the decoded bytes.
    EXPECT_EQ(sig->size(), 128u);
    EXPECT_EQ(sig->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(verifies(*sig, *d, xonly));
    EXPECT_FALSE(verifies(*sig, MintQuoteMessageLegacy(q, outs), xonly));

    auto legacy = SignMintQuoteLegacy(sk, q, outs);
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(verifies(*legacy, MintQuoteMessageLegacy(q, outs), xonly));
    EXPECT_FALSE(verifies(*legacy, *d, xonly));
  }
  EXPECT_EQ(seen, 2);
}

// The current preimage is the label, the quote id and then an amount and a B_ for each output,
// every part after the label led by its length in four big-endian bytes. Amounts take as few bytes
// as they need: 256 becomes 00000002 0100, 255 becomes 00000001 ff, and 0 is the bare length
// 00000000. The legacy preimage is just the quote id followed by the B_ texts, without lengths or
// amounts.
TEST(MintQuoteMessage, Encodings) {
  // The label goes in as plain ASCII, with no length in front and no terminator behind.
  const std::string label = hexEncode(std::string_view("Cashu_MintQuoteSig_v1"));
  struct Case {
    const char* name;
    std::string quote;
    std::vector<BlindedMessage> outputs;
    std::string current;  // hex of the preimage
    std::string legacy;   // the legacy preimage text
  } cases[] = {
      {"no outputs", "q1", {}, label + "00000002" + "7131", "q1"},
      {"empty quote id", "", {}, label + "00000000", ""},
      {"amount 0", "", {{0, "01", kB1}}, label + "00000000" + "00000000" + "00000021" + kB1, kB1},
      {"amount 1", "", {{1, "01", kB1}}, label + "00000000" + "0000000101" + "00000021" + kB1, kB1},
      {"amount 8", "", {{8, "01", kB1}}, label + "00000000" + "0000000108" + "00000021" + kB1, kB1},
      {"amount 255", "", {{255, "01", kB1}}, label + "00000000" + "00000001ff" + "00000021" + kB1, kB1},
      {"amount 256", "", {{256, "01", kB1}}, label + "00000000" + "000000020100" + "00000021" + kB1, kB1},
      {"largest amount",
       "",
       {{~0ull, "01", kB1}},
       label + "00000000" + "00000008ffffffffffffffff" + "00000021" + kB1,
       kB1},
      // The current form takes B_ at its decoded length, whatever that is.
      {"short B_", "q", {{2, "01", "abcd"}}, label + "00000001" + "71" + "0000000102" + "00000002abcd", "qabcd"},
      {"empty B_", "q", {{2, "01", ""}}, label + "00000001" + "71" + "0000000102" + "00000000", "q"},
      {"two outputs, id not covered",
       "q",
       {{1, "01aa", kB1}, {2, "00bb", kB2}},
       label + "00000001" + "71" + "0000000101" + "00000021" + kB1 + "0000000102" + "00000021" + kB2,
       "q" + kB1 + kB2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pre = mintQuotePreimage(c.quote, c.outputs);
    ASSERT_TRUE(pre) << pre.error().text();
    EXPECT_EQ(hexEncode(*pre), c.current);
    // The expected digest is hashed here from the expected bytes, so a digest made from some other
    // preimage would show.
    EXPECT_EQ(hex(MintQuoteMessage(c.quote, c.outputs).value()), hex(sha256(unhex(c.current))));
    EXPECT_EQ(mintQuotePreimageLegacy(c.quote, c.outputs), c.legacy);
    EXPECT_EQ(hex(MintQuoteMessageLegacy(c.quote, c.outputs)), hex(sha256(c.legacy)));
  }
}

// The current form decodes B_, so letter case is gone before hashing. The legacy form hashes the
// characters, so the same point in capitals gives another digest.
TEST(MintQuoteMessage, UpperCaseBlindedPoint) {
  std::string upper = kB1;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<BlindedMessage> lo = {{1, "01", kB1}}, up = {{1, "01", upper}};
  EXPECT_EQ(MintQuoteMessage("q", lo).value(), MintQuoteMessage("q", up).value());
  EXPECT_NE(MintQuoteMessageLegacy("q", lo), MintQuoteMessageLegacy("q", up));
}

// Both amounts are 1, so the two lists differ in nothing but the order of the points.
TEST(MintQuoteMessage, OrderOfOutputsCounts) {
  const std::vector<BlindedMessage> ab = {{1, "01", kB1}, {1, "01", kB2}}, ba = {{1, "01", kB2}, {1, "01", kB1}};
  EXPECT_NE(MintQuoteMessage("q", ab).value(), MintQuoteMessage("q", ba).value());
  EXPECT_NE(MintQuoteMessageLegacy("q", ab), MintQuoteMessageLegacy("q", ba));
}

// The bad point comes second, so a good first output must not hide it. The decoder's error has to
// arrive unchanged through both the digest and the signer.
TEST(MintQuoteMessage, BlindedPointNotHex) {
  const std::vector<BlindedMessage> outs = {{1, "01", kB1}, {1, "01", "02zz"}};
  const std::string want = hexDecode("02zz").error().text();
  auto d = MintQuoteMessage("q", outs);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), want);
  auto sig = SignMintQuote(key(kOne), "q", outs);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().text(), want);

  // The legacy form hashes the characters and does not care.
  auto legacy = SignMintQuoteLegacy(key(kOne), "q", outs);
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(verifies(*legacy, MintQuoteMessageLegacy("q", outs), kOneXOnly));
}

// A secp256k1 secret key lies between 1 and n - 1. Zero and n are the nearest values outside that
// range, and both signers must refuse them with the same error.
TEST(SignMintQuote, SignerRefusesInvalidKeys) {
  const std::vector<BlindedMessage> outs = {{1, "01", kB1}};
  const std::string keys[] = {
      std::string(64, '0'),
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",  // n
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    auto a = SignMintQuote(key(k), "q", outs);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "cashu: invalid signing key");
    auto b = SignMintQuoteLegacy(key(k), "q", outs);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "cashu: invalid signing key");
  }
}

}  // namespace
}  // namespace qb::cashu
