// A test-only invoice writer: crafts the invoices that published examples and
// the sandbox do not give (another amount or network, fields left out or
// doubled, another signer, a high-S signature), signed with a chosen key and
// with the checksum computed afresh.
#pragma once

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/secp.h"

namespace qb::cashu::testing {

using Words = std::vector<std::uint8_t>;

// The node key of the examples published in BOLT #11, and its public key.
inline const std::string kExampleNodeKey = "e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734";
inline const std::string kExamplePayee = "03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad";

inline constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

inline std::uint32_t bech32Polymod(const Words& v) {
  static constexpr std::uint32_t g[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t c = 1;
  for (auto x : v) {
    auto t = c >> 25;
    c = ((c & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i) c ^= ((t >> i) & 1) ? g[i] : 0;
  }
  return c;
}

inline std::string withChecksum(const std::string& hrp, Words words) {
  Words v;
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) & 31);
  v.insert(v.end(), words.begin(), words.end());
  v.insert(v.end(), 6, 0);
  const std::uint32_t mod = bech32Polymod(v) ^ 1;
  for (int i = 0; i < 6; ++i) words.push_back((mod >> (5 * (5 - i))) & 31);
  std::string out = hrp + "1";
  for (auto w : words) out += kBech32Charset[w];
  return out;
}

// The data words of an invoice's text, checksum included.
inline Words wordsOf(std::string_view data) {
  Words w;
  for (char c : data) w.push_back(static_cast<std::uint8_t>(kBech32Charset.find(c)));
  return w;
}

// Regroups bits, 8 to 5 (bytes to words) or 5 to 8; leftover bits are
// zero-filled into one more group, as the signed data is packed.
template <int From, int To>
std::vector<std::uint8_t> regroup(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto x : in) {
    acc = (acc << From) | x;
    bits += From;
    while (bits >= To) {
      bits -= To;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & ((1u << To) - 1)));
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (To - bits)) & ((1u << To) - 1)));
  return out;
}
inline Words toWords(const Bytes& b) { return regroup<8, 5>(b); }
inline Bytes toBytesPadded(const Words& w) { return regroup<5, 8>(w); }

inline Bytes hexBytes(std::string_view h) {
  auto b = hexDecode(h);
  if (!b) ADD_FAILURE() << "bad hex in test: " << h;
  return b ? *b : Bytes{};
}

inline Words field(char type, const Words& data) {
  Words f{static_cast<std::uint8_t>(kBech32Charset.find(type)), static_cast<std::uint8_t>(data.size() / 32),
          static_cast<std::uint8_t>(data.size() % 32)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

inline Words timestamp(std::uint64_t t) {
  Words w(7);
  for (int i = 6; i >= 0; --i, t >>= 5) w[i] = t & 31;
  return w;
}

// An integer field's value in as few words as hold it.
inline Words intWords(std::uint64_t v) {
  Words w;
  do {
    w.insert(w.begin(), v & 31);
    v >>= 5;
  } while (v > 0);
  return w;
}

// The feature field's words with these bits set.
inline Words featureWords(std::initializer_list<unsigned> bits) {
  unsigned top = 0;
  for (unsigned b : bits) top = std::max(top, b);
  Words w(top / 5 + 1, 0);
  for (unsigned b : bits) w[w.size() - 1 - b / 5] |= static_cast<std::uint8_t>(1u << (b % 5));
  return w;
}

inline Words cat(std::initializer_list<Words> parts) {
  Words out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Signing {
  std::string key = kExampleNodeKey;
  bool high_s = false;
};

// Signs hrp + words (timestamp and fields) and adds signature and checksum.
inline std::string signInvoice(const std::string& hrp, Words words, Signing how = {}) {
  Bytes msg(hrp.begin(), hrp.end());
  Bytes packed = toBytesPadded(words);
  msg.insert(msg.end(), packed.begin(), packed.end());
  const Hash32 digest = sha256(msg);
  const Bytes sk = hexBytes(how.key);
  secp256k1_ecdsa_recoverable_signature rs;
  EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(secp(), &rs, digest.data(), sk.data(), nullptr, nullptr));
  Bytes sig(65);
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secp(), sig.data(), &recid, &rs);
  if (how.high_s) {
    // s -> n - s. The recovery id stays that of the lower-S form, as in
    // BOLT #11's own high-S example.
    Bytes s(sig.begin() + 32, sig.begin() + 64);
    EXPECT_TRUE(secp256k1_ec_seckey_negate(secp(), s.data()));
    std::copy(s.begin(), s.end(), sig.begin() + 32);
  }
  sig[64] = static_cast<std::uint8_t>(recid);
  auto sw = toWords(sig);
  words.insert(words.end(), sw.begin(), sw.end());
  return withChecksum(hrp, words);
}

// The compressed public key of a secret key, in hex.
inline std::string payeeOf(const std::string& sk_hex) {
  secp256k1_pubkey pk;
  const Bytes sk = hexBytes(sk_hex);
  EXPECT_TRUE(secp256k1_ec_pubkey_create(secp(), &pk, sk.data()));
  std::array<std::uint8_t, 33> out;
  std::size_t n = 33;
  secp256k1_ec_pubkey_serialize(secp(), out.data(), &n, &pk, SECP256K1_EC_COMPRESSED);
  return hexEncode(out.data(), out.size());
}

// What a payer needs besides an amount and a timestamp: a payment hash, a
// payment secret and the features every invoice of today requires.
inline Words payableFields(const std::string& hash_hex = std::string(64, '0')) {
  return cat({field('p', toWords(hexBytes(hash_hex))), field('s', toWords(Bytes(32, 0x11))),
              field('9', featureWords({8, 14}))});
}

}  // namespace qb::cashu::testing
