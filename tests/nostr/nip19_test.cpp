/*
 * Checks the npub and nsec text forms against published vectors in both directions, then checks
 * how decoding fails. Round trips compare the encoder's output with the vector text and the
 * decoder's bytes with the vector hex, so neither half can hide a mistake in the other. The
 * failure tests start from a good string or a freshly encoded payload, spoil one property, and
 * compare the whole error text, which shows which check refused it. ASSERT macros guard each
 * result before it is dereferenced.
 */
#include "nostr/nip19.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "nostr/vectors.h"

namespace qb::nostr {
namespace {

TEST(Nip19, OfficialKeysBothWays) {
  auto v = test::loadVectors("nip19_keys.json");
  for (const auto& c : v["cases"]) {
    std::string prefix = c["prefix"], text = c["bech32"], hex = c["hex"];
    SCOPED_TRACE(text);
    auto raw = hexDecode(hex);
    // Must stop here on bad hex: the branches below read through raw, and the npub one copies its
    // bytes into a fixed-size key.
    ASSERT_TRUE(raw.has_value());
    if (prefix == "npub") {
      XOnlyPublicKey pub;
      std::copy(raw->begin(), raw->end(), pub.begin());
      EXPECT_EQ(encodeNpub(pub), text);
      auto back = decodeNpub(text);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(hexEncode(back->data(), back->size()), hex);
    } else {
      auto sk = SecretKey::parse(hex);
      ASSERT_TRUE(sk.has_value());
      EXPECT_EQ(encodeNsec(*sk), text);
      auto back = decodeNsec(text);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(hexEncode(back->bytes().data(), 32), hex);
    }
  }
}

// Links decoding, public key derivation and npub encoding on one key, so a fault in the derivation
// shows even when both text codecs are right.
TEST(Nip19, NsecToNpubChain) {
  auto v = test::loadVectors("nip19_keys.json");
  for (const auto& c : v["derived_cases"]) {
    auto sk = decodeNsec(c["nsec"].get<std::string>());
    ASSERT_TRUE(sk.has_value()) << sk.error().text();
    EXPECT_EQ(hexEncode(sk->bytes().data(), 32), c["secret_hex"]);
    EXPECT_EQ(sk->publicKeyHex(), c["public_hex"]);
    EXPECT_EQ(encodeNpub(sk->publicKey()), c["npub"]);
  }
}

// BIP-173 allows a string written wholly in upper case.
TEST(Nip19, AllUpperCaseDecodes) {
  std::string text = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
  std::string upper = text;
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto a = decodeNsec(text), b = decodeNsec(upper);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(a->bytes(), b->bytes());
}

// A test-side bech32 writer over raw 5-bit groups, so that strings the
// library's encoder would never produce (non-zero padding) carry a valid
// checksum and reach the later checks.
std::string encodeGroups(const std::string& hrp, std::vector<std::uint8_t> groups) {
  static const char* charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // Bech32's checksum as a 30-bit remainder: each step shifts in one 5-bit group, and the five
  // bits pushed off the top select which generator constants are folded back in.
  auto polymod = [](const std::vector<std::uint8_t>& vals) {
    const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (auto v : vals) {
      std::uint32_t b = chk >> 25;
      chk = ((chk & 0x1ffffff) << 5) ^ v;
      for (int i = 0; i < 5; ++i) chk ^= ((b >> i) & 1) ? gen[i] : 0;
    }
    return chk;
  };
  std::vector<std::uint8_t> vals;
  // The prefix enters the checksum as high bits, a zero, then low bits. For 'n' (0x6e) that gives
  // 3 here and 14 in the second loop.
  for (char c : hrp) vals.push_back(static_cast<std::uint8_t>(c >> 5));
  vals.push_back(0);
  for (char c : hrp) vals.push_back(static_cast<std::uint8_t>(c & 31));
  vals.insert(vals.end(), groups.begin(), groups.end());
  // Six zero groups hold the place of the checksum while the remainder is computed.
  vals.insert(vals.end(), 6, 0);
  // The final XOR with 1 is bech32's constant; bech32m uses another, so changing it would make
  // decodeNsec refuse these strings.
  std::uint32_t mod = polymod(vals) ^ 1;
  std::string out = hrp + "1";
  for (auto g : groups) out += charset[g];
  // Highest group first: the shifts run 25, 20, 15, 10, 5, 0.
  for (int i = 0; i < 6; ++i) out += charset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

TEST(Nip19, DecodeErrors) {
  const std::string good = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
  std::string badChecksum = good;
  // The replacement must differ from the old last character, whatever that is; here '5' becomes
  // 'q'.
  badChecksum.back() = badChecksum.back() == 'q' ? 'p' : 'q';
  std::string mixed = good;
  // Index 6 is the letter 'l', the second character after the separator. A digit there would be
  // left unchanged by toupper and the string would stay valid.
  mixed[6] = static_cast<char>(std::toupper(mixed[6]));
  std::string badChar = good;
  badChar[10] = 'b';  // not in the bech32 alphabet

  // 52 groups carry 32 bytes and 4 padding bits; set the lowest one.
  std::vector<std::uint8_t> groups(52, 0);
  // Sets bit 3 of the first byte, making the key 0x08 followed by zeros. That is a valid secret
  // key, so only the padding bit can be at fault.
  groups[0] = 1;
  groups[51] = 1;
  std::vector<std::uint8_t> paddingOk(52, 0);
  paddingOk[0] = 1;
  ASSERT_TRUE(decodeNsec(encodeGroups("nsec", paddingOk)).has_value());  // the writer itself is sound

  std::vector<std::uint8_t> short31(31, 7), long33(33, 7), zero(32, 0);
  struct Case {
    const char* name;
    std::string text;
    std::string wantError;
  };
  // Positions in the messages count from zero over the whole string, prefix included: the space in
  // "nsec1 qqqqqq" is at 5.
  const Case cases[] = {
      {"checksum", badChecksum, "bech32: invalid checksum"},
      {"npub given", "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6",
       "bech32: wrong prefix, want \"nsec\""},
      {"mixed case", mixed, "bech32: mixed case"},
      {"character outside the alphabet", badChar, "bech32: invalid character at position 10"},
      {"no separator", "nsecqqqqqqqq", "bech32: missing separator '1'"},
      {"space", "nsec1 qqqqqq", "bech32: invalid character at position 5"},
      {"non-zero padding", encodeGroups("nsec", groups), "bech32: non-zero padding bits"},
      {"31 bytes", bech32Encode("nsec", short31.data(), short31.size()), "nsec: length 31, not 32 bytes"},
      {"33 bytes", bech32Encode("nsec", long33.data(), long33.size()), "nsec: length 33, not 32 bytes"},
      {"zero key", bech32Encode("nsec", zero.data(), zero.size()), "bad secret key: out of range"},
      {"empty", "", "bech32: missing separator '1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeNsec(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.wantError);
  }
}

TEST(Nip19, NpubRefusesNsecAndWrongLength) {
  auto got = decodeNpub("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "bech32: wrong prefix, want \"npub\"");
  // Encoded with the right prefix and a valid checksum, so the length is the one thing left to
  // refuse.
  std::vector<std::uint8_t> b20(20, 1);
  got = decodeNpub(bech32Encode("npub", b20.data(), b20.size()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "npub: length 20, not 32 bytes");
}

}  // namespace
}  // namespace qb::nostr
