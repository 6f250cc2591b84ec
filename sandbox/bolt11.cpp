/*
 * Builds signed Lightning invoices as bech32 text, reads the payment hash back out of such text,
 * and derives a node's public key as hex. Encoding gathers 5-bit words in one list: timestamp,
 * tagged fields, signature, then checksum. That order matters, because the signature covers the
 * prefix and the words before it, and the checksum covers the signature too. The reader counts the
 * same fixed-size parts off both ends and walks the fields between them.
 */
#include "bolt11.h"

#include <secp256k1_recovery.h>

#include <algorithm>
#include <vector>

namespace sandbox {

namespace {

constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

using Words = std::vector<std::uint8_t>;

// Keeps a 30-bit remainder: the five bits shifted out at the top choose which generators are XORed
// back in. Text with a valid checksum leaves 1.
std::uint32_t bech32Polymod(const Words& v) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t x : v) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= gen[i];
    }
  }
  return chk;
}

// The checksum takes the prefix as high bits, a zero, then low bits, so 'l' (0x6c) adds 3 before
// the zero and 12 after it.
Words expandPrefix(std::string_view hrp) {
  Words v;
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) & 31);
  return v;
}

// 8-bit bytes to 5-bit words, the last word zero-filled.
Words toWords(const std::uint8_t* p, std::size_t n) {
  Words w;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      w.push_back((acc >> bits) & 31);
    }
  }
  // 32 bytes are 256 bits: 51 full words and one bit over, which makes a 52nd word.
  if (bits > 0) w.push_back((acc << (5 - bits)) & 31);
  return w;
}

// 5-bit words to bytes; with `pad`, leftover bits become one more byte.
Bytes toBytes(const std::uint8_t* w, std::size_t n, bool pad) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 5) | w[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (pad && bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  return out;
}

// High word first, without leading zeros: 3600 gives 3, 16, 16. The loop runs once even for zero,
// which gives one zero word.
Words integerWords(std::uint64_t v) {
  Words w;
  do {
    w.insert(w.begin(), v & 31);
    v >>= 5;
  } while (v > 0);
  return w;
}

// The length counts words, not bytes, and is split high part first: 52 is written as 1, 20.
void addField(Words& data, char type, const Words& value) {
  data.push_back(static_cast<std::uint8_t>(kAlphabet.find(type)));
  data.push_back(static_cast<std::uint8_t>(value.size() >> 5));
  data.push_back(static_cast<std::uint8_t>(value.size() & 31));
  data.insert(data.end(), value.begin(), value.end());
}

}  // namespace

std::string encodeInvoice(const InvoiceFields& f, const Key32& node_key) {
  // 1 sat = 10 nano-bitcoin.
  std::string hrp(kInvoicePrefix);
  // 21 sats are written as "210n"; zero leaves the amount out.
  if (f.amount_sats > 0) hrp += std::to_string(f.amount_sats) + "0n";

  Words data;
  const auto ts = static_cast<std::uint64_t>(f.timestamp);
  // The timestamp fills exactly seven words, high bits first, which is why the reader starts its
  // fields at word 7.
  for (int i = 6; i >= 0; --i) data.push_back((ts >> (5 * i)) & 31);
  addField(data, 'p', toWords(f.payment_hash.data(), f.payment_hash.size()));
  addField(data, 's', toWords(f.payment_secret.data(), f.payment_secret.size()));
  addField(data, 'd', toWords(reinterpret_cast<const std::uint8_t*>(f.description.data()), f.description.size()));
  addField(data, 'x', integerWords(static_cast<std::uint64_t>(f.expiry_seconds)));
  addField(data, 'c', integerWords(18));
  // Features: var_onion_optin (bit 8) and payment_secret (bit 14) required.
  addField(data, '9', {16, 8, 0});

  // The prefix is signed as plain characters, the words as bytes padded with zero bits.
  Bytes signed_bytes(hrp.begin(), hrp.end());
  const Bytes packed = toBytes(data.data(), data.size(), true);
  signed_bytes.insert(signed_bytes.end(), packed.begin(), packed.end());
  const Key32 digest =
      sha256(std::string_view(reinterpret_cast<const char*>(signed_bytes.data()), signed_bytes.size()));
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_sign_recoverable(secpContext(), &sig, digest.data(), node_key.data(), nullptr, nullptr)) {
    return "";
  }
  std::uint8_t compact[65];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secpContext(), compact, &recid, &sig);
  // The recovery id goes last, making 65 bytes, or exactly 104 words with no padding.
  compact[64] = static_cast<std::uint8_t>(recid);
  const Words sig_words = toWords(compact, sizeof compact);
  data.insert(data.end(), sig_words.begin(), sig_words.end());

  Words check = expandPrefix(hrp);
  check.insert(check.end(), data.begin(), data.end());
  // Six zero words hold the checksum's place; the XOR with 1 makes the finished text leave 1 when
  // checked.
  check.insert(check.end(), 6, 0);
  const std::uint32_t mod = bech32Polymod(check) ^ 1;
  for (int i = 0; i < 6; ++i) data.push_back((mod >> (5 * (5 - i))) & 31);

  std::string out = hrp + "1";
  for (std::uint8_t w : data) out.push_back(kAlphabet[w]);
  return out;
}

std::optional<Key32> invoicePaymentHash(std::string_view text) {
  std::string s = toLowerAscii(text);
  if (s.starts_with("lightning:")) s.erase(0, 10);
  const auto sep = s.rfind('1');
  // Room for timestamp, signature and checksum is required here, so the subtraction that gives
  // `end` can't wrap.
  if (sep == std::string::npos || sep == 0 || s.size() - sep - 1 < 7 + 104 + 6) return std::nullopt;
  const std::string hrp = s.substr(0, sep);
  Words words;
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    const auto p = kAlphabet.find(s[i]);
    if (p == std::string_view::npos) return std::nullopt;
    words.push_back(static_cast<std::uint8_t>(p));
  }
  Words check = expandPrefix(hrp);
  check.insert(check.end(), words.begin(), words.end());
  if (bech32Polymod(check) != 1) return std::nullopt;
  const std::size_t end = words.size() - 6 - 104;
  for (std::size_t i = 7; i + 3 <= end;) {
    const std::size_t len = words[i + 1] * 32u + words[i + 2];
    // Checked before the value is touched, so a length running into the signature ends the search.
    if (i + 3 + len > end) return std::nullopt;
    // Word 1 is 'p' in the alphabet. A 'p' field of another length is skipped, and the first one
    // that fits wins. Its 260 bits give 32 bytes, the four spare bits being dropped.
    if (words[i] == 1 && len == 52) {
      const Bytes b = toBytes(words.data() + i + 3, len, false);
      Key32 h;
      std::copy_n(b.begin(), 32, h.begin());
      return h;
    }
    i += 3 + len;
  }
  return std::nullopt;
}

// Gives the 33-byte compressed form as hex, or an empty string when the library refuses the key.
std::string nodePubkeyHex(const Key32& node_key) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(secpContext(), &pk, node_key.data())) return "";
  std::uint8_t out[33];
  std::size_t n = sizeof out;
  secp256k1_ec_pubkey_serialize(secpContext(), out, &n, &pk, SECP256K1_EC_COMPRESSED);
  return toHex(out, n);
}

}  // namespace sandbox
