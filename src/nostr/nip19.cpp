/*
 * Converts bytes to bech32 text and back, and applies that to secret and public keys. Both
 * directions regroup bits between 8-bit bytes and 5-bit groups, and run polymod over the expanded
 * prefix followed by the groups. Decoding settles characters, case, prefix and checksum before it
 * regroups any bits. The key functions at the end add the prefix and, when decoding, the 32-byte
 * length check.
 */
#include "nostr/nip19.h"

#include <algorithm>

#include "base/crypto.h"

namespace qb::nostr {

namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumLen = 6;

// Inverse of kCharset: 'q' gives 0, 'p' gives 1, 'l' gives 31. Characters outside it, such as 'b'
// or '1', give -1, and so do upper-case letters, so callers lower the character first.
int charValue(char c) {
  static const auto table = [] {
    std::array<signed char, 128> t;
    t.fill(-1);
    for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kCharset[i])] = static_cast<signed char>(i);
    return t;
  }();
  auto u = static_cast<unsigned char>(c);
  return u < 128 ? table[u] : -1;
}

std::uint32_t polymod(const Bytes& values) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    // chk is a 30-bit remainder seen as six 5-bit coefficients. The top one is shifted out as v
    // comes in, and each of its set bits folds one generator word back.
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Splits each character into its high three and low five bits, so that every value fits a 5-bit
// group: "nsec" becomes 3 3 3 3 0 14 19 5 3.
Bytes hrpExpand(std::string_view hrp) {
  Bytes out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t n) {
  Bytes groups;
  // Rounds up to whole groups: 32 bytes are 256 bits, which gives 52.
  groups.reserve((n * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // At most 4 bits wait from the byte before, so 12 bits are enough and the mask drops those
    // already written.
    acc = (acc << 8 | data[i]) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // The leftover bits move to the top of a last group with zeros below. For 32 bytes, 51 groups
  // take 255 bits and one bit remains, shifted up by 4.
  if (bits > 0) groups.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));

  Bytes values = hrpExpand(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  // Six zeros hold the checksum's place. The xor with 1 then makes polymod over the finished text
  // come to 1, which is what bech32Decode tests.
  values.insert(values.end(), kChecksumLen, 0);
  std::uint32_t mod = polymod(values) ^ 1;

  std::string out(hrp);
  out += '1';
  for (std::uint8_t g : groups) out += kCharset[g];
  for (std::size_t i = 0; i < kChecksumLen; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  wipe(groups.data(), groups.size());
  wipe(values.data(), values.size());
  return out;
}

Result<Bytes> bech32Decode(std::string_view hrp, std::string_view text) {
  bool hasLower = false, hasUpper = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 33 || c > 126) return fail(sprintf("bech32: invalid character at position %zu", i));
    if (c >= 'a' && c <= 'z') hasLower = true;
    if (c >= 'A' && c <= 'Z') hasUpper = true;
  }
  if (hasLower && hasUpper) return fail("bech32: mixed case");
  // The last '1' is the separator, because a prefix may contain '1' but the data alphabet does
  // not.
  auto sep = text.rfind('1');
  if (sep == std::string_view::npos) return fail("bech32: missing separator '1'");
  if (sep == 0) return fail("bech32: empty prefix");
  if (text.size() - sep - 1 < kChecksumLen) return fail("bech32: too short for a checksum");

  std::string prefix;
  // Only the text is lowered, so hrp has to be passed in lower case to match.
  for (char c : text.substr(0, sep)) prefix += lower(c);
  // The prefix is not echoed: for a mistyped key it could hold key digits.
  if (prefix != hrp) return fail(sprintf("bech32: wrong prefix, want %s", quote(hrp).c_str()));

  Bytes values = hrpExpand(prefix);
  const std::size_t hrpLen = values.size();
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    int v = charValue(lower(text[i]));
    if (v < 0) {
      wipe(values.data(), values.size());
      return fail(sprintf("bech32: invalid character at position %zu", i));
    }
    values.push_back(static_cast<std::uint8_t>(v));
  }
  if (polymod(values) != 1) {
    wipe(values.data(), values.size());
    return fail("bech32: invalid checksum");
  }

  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  bool badPadding = false;
  for (std::size_t i = hrpLen; i < values.size() - kChecksumLen; ++i) {
    // Up to 7 bits can wait here, and 5 more make the 12 that the mask keeps. For a 32-byte key,
    // 52 groups carry 260 bits: 32 bytes come out and 4 padding bits stay.
    acc = (acc << 5 | values[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Whatever is left must be fewer than 5 bits, all zero: the encoder's padding.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) badPadding = true;
  acc = 0;
  wipe(values.data(), values.size());
  if (badPadding) {
    wipe(out.data(), out.size());
    return fail("bech32: non-zero padding bits");
  }
  return out;
}

std::string encodeNsec(const SecretKey& sk) { return bech32Encode("nsec", sk.bytes().data(), sk.bytes().size()); }

std::string encodeNpub(const XOnlyPublicKey& pub) { return bech32Encode("npub", pub.data(), pub.size()); }

Result<SecretKey> decodeNsec(std::string_view text) {
  auto raw = bech32Decode("nsec", text);
  if (!raw) return fail(raw.error());
  // A correct checksum says nothing about length, since bech32Decode accepts data of other sizes
  // too.
  if (raw->size() != 32) {
    auto n = raw->size();
    wipe(raw->data(), raw->size());
    return fail(sprintf("nsec: length %zu, not 32 bytes", n));
  }
  auto sk = SecretKey::fromBytes(raw->data(), raw->size());
  wipe(raw->data(), raw->size());
  return sk;
}

// Unlike parsePublicKey, this does not test that the bytes name a curve point; verify returns
// false for a key that does not.
Result<XOnlyPublicKey> decodeNpub(std::string_view text) {
  auto raw = bech32Decode("npub", text);
  if (!raw) return fail(raw.error());
  if (raw->size() != 32) return fail(sprintf("npub: length %zu, not 32 bytes", raw->size()));
  XOnlyPublicKey out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

}  // namespace qb::nostr
