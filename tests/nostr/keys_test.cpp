/*
 * Checks parsing of secret and public keys, and BIP-340 signing and verification. Parsing yields a
 * key or an error whose exact text is compared, so rewording a message breaks these tests.
 * Signatures made with given aux bytes are matched against vectors; those made with fresh aux
 * bytes can only be checked by verifying them and seeing that they differ.
 */
#include "nostr/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "nostr/vectors.h"

namespace qb::nostr {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. Text that does
// not decode, or decodes to a size other than N, gives an all-zero array.
template <std::size_t N>
std::array<std::uint8_t, N> fromHex(const std::string& hex) {
  auto raw = hexDecode(hex);
  EXPECT_TRUE(raw.has_value()) << hex;
  std::array<std::uint8_t, N> out{};
  if (raw && raw->size() == N) std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

constexpr const char* kKeyHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr const char* kPubHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";

TEST(SecretKeyParse, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantError;  // empty: accepted, with public key kPubHex (or any, when wantPub empty)
    std::string wantPub;
  };
  // The order n of the secp256k1 group. Valid secret keys run from 1 to n - 1, so the value ending
  // in 4140 is accepted while zero, n itself and all ff are out of range.
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  // substr(2) drops one whole byte, giving 31, while substr(1) drops a single digit, leaving 63
  // and so an odd count. The nsec text is also 63 characters long, yet its error names "N": a bad
  // digit is reported ahead of an odd length.
  const Case cases[] = {
      {"lower case", kKeyHex, "", kPubHex},
      {"upper case", "67DEA2ED018072D675F5415ECFAED7D2597555E202D85B3D65EA4E58D2D92FFA", "", kPubHex},
      {"one below the order", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", "", ""},
      {"31 bytes", std::string(kKeyHex).substr(2), "bad secret key: length 31, not 32 bytes", ""},
      {"33 bytes", std::string(kKeyHex) + "00", "bad secret key: length 33, not 32 bytes", ""},
      {"empty", "", "bad secret key: length 0, not 32 bytes", ""},
      {"zero", std::string(64, '0'), "bad secret key: out of range", ""},
      {"group order", order, "bad secret key: out of range", ""},
      {"all ff", std::string(64, 'f'), "bad secret key: out of range", ""},
      {"not hex", "zz" + std::string(kKeyHex).substr(2), "\"z\" is not a hex digit", ""},
      {"odd length", std::string(kKeyHex).substr(1), "odd number of hex digits", ""},
      {"upper-case nsec", "NSEC1VL029MGPSPEDVA04G90VLTKH6FVH240ZQTV9K0T9AF8935KE9LAQSNLFE5", "\"N\" is not a hex digit",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sk = SecretKey::parse(c.text);
    if (c.wantError.empty()) {
      // The streamed error() is evaluated only when the assertion fails, so it is never read from
      // a successful parse. A failed ASSERT also ends the whole test, skipping the remaining
      // cases.
      ASSERT_TRUE(sk.has_value()) << sk.error().text();
      if (!c.wantPub.empty()) {
        EXPECT_EQ(sk->publicKeyHex(), c.wantPub);
      }
    } else {
      ASSERT_FALSE(sk.has_value());
      EXPECT_EQ(sk.error().text(), c.wantError);
    }
  }
}

// Callers add "bad secret key: " to hex errors only; the key's own errors
// already carry it and must not read "bad secret key: bad secret key: ...".
TEST(SecretKeyParse, CallerWrappingNamesTheKeyOnce) {
  // "0g" has an even length, so the digit is what fails and the prefix gets added. "00" decodes to
  // one byte and fails the key's own length check, whose text must pass through unchanged.
  EXPECT_EQ(secretKeyError(SecretKey::parse("0g").error()).text(), "bad secret key: \"g\" is not a hex digit");
  EXPECT_EQ(secretKeyError(SecretKey::parse("00").error()).text(), "bad secret key: length 1, not 32 bytes");
  EXPECT_EQ(secretKeyError(SecretKey::parse(std::string(64, '0')).error()).text(), "bad secret key: out of range");
}

TEST(SecretKey, NeverPrintsItsBytes) {
  auto sk = SecretKey::parse(kKeyHex);
  ASSERT_TRUE(sk.has_value());
  std::string shown = testing::PrintToString(*sk);
  // For a type without a printer, gtest dumps the object's bytes in upper-case hex, paired like
  // "67-DE A2-ED". That is why the second search has a space inside "de a2" and lower-cases the
  // text first.
  EXPECT_EQ(shown.find("67"), std::string::npos) << shown;
  EXPECT_EQ(lowerCase(shown).find("de a2"), std::string::npos) << shown;
}

TEST(SecretKey, GeneratedKeysAreUsableAndDistinct) {
  SecretKey a = SecretKey::generate();
  SecretKey b = SecretKey::generate();
  EXPECT_NE(a.bytes(), b.bytes());
  // A generated key survives the same checks as a parsed one.
  auto again = SecretKey::fromBytes(a.bytes().data(), a.bytes().size());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->publicKeyHex(), a.publicKeyHex());
}

TEST(Bip340, SigningVectorsWithGivenAux) {
  auto v = test::loadVectors("bip340_signing.json");
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["index"].get<int>());
    auto sk = SecretKey::parse(c["secret_key"].get<std::string>());
    ASSERT_TRUE(sk.has_value());
    EXPECT_EQ(sk->publicKeyHex(), lowerCase(c["public_key"]));
    auto msg = fromHex<32>(c["message"]);
    // With key, message and aux bytes all fixed, BIP-340 signing is deterministic, so the
    // signature can be compared byte for byte.
    auto sig = sk->signWithAux(msg, fromHex<32>(c["aux_rand"]));
    EXPECT_EQ(hexEncode(sig.data(), sig.size()), lowerCase(c["signature"]));
    EXPECT_TRUE(verify(sk->publicKey(), msg, sig));
  }
}

TEST(Bip340, VerificationVectors) {
  auto v = test::loadVectors("bip340_signing.json");
  for (const auto& c : v["verify_cases"]) {
    SCOPED_TRACE(c["index"].get<int>());
    // Public keys go in as raw bytes, without parsePublicKey, so verify itself has to return false
    // for the ones it cannot use.
    bool got = verify(fromHex<32>(c["public_key"]), fromHex<32>(c["message"]), fromHex<64>(c["signature"]));
    EXPECT_EQ(got, c["verification_result"].get<bool>()) << c["comment"];
  }
}

TEST(Bip340, RandomAuxSignaturesVerifyAndDiffer) {
  auto sk = SecretKey::parse(kKeyHex);
  ASSERT_TRUE(sk.has_value());
  Hash32 msg = sha256("message");
  Signature a = sk->sign(msg);
  Signature b = sk->sign(msg);
  EXPECT_NE(a, b);  // fresh aux bytes for every signature
  EXPECT_TRUE(verify(sk->publicKey(), msg, a));
  EXPECT_TRUE(verify(sk->publicKey(), msg, b));
  // The same signature checked against a different message must fail, showing that it is bound to
  // what was signed.
  Hash32 other = sha256("other message");
  EXPECT_FALSE(verify(sk->publicKey(), other, a));
}

TEST(PublicKeyParse, Table) {
  struct Case {
    std::string text;
    std::string wantError;
  };
  // Unlike SecretKey::parse, hex errors here already carry the "bad public key: " prefix. The
  // all-ff value has the right length but exceeds the field prime, so it is no valid x coordinate.
  const Case cases[] = {
      {kPubHex, ""},
      {"7E7E9C42A91BFEF19FA929E5FDA1B72E0EBC1A4C1141673E2794234D86ADDF4E", ""},
      {std::string(kPubHex).substr(2), "bad public key: length 31, not 32 bytes"},
      {"xx", "bad public key: \"x\" is not a hex digit"},
      {std::string(64, 'f'), "bad public key: not on the curve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parsePublicKey(c.text);
    if (c.wantError.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().text();
      // Every accepted case is compared with kPubHex, so a new accepted row must spell that same
      // key; upper-case input gives the same bytes.
      EXPECT_EQ(hexEncode(p->data(), p->size()), kPubHex);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().text(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace qb::nostr
