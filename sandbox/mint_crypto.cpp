/*
 * Does the mint's curve arithmetic on top of libsecp256k1: reading and writing points, drawing
 * scalars, multiplying by them, proving a signature's DLEQ, and the digests and signature check
 * for signed mint requests. Malformed text comes back as nullopt or false, while a multiplication
 * that fails aborts the process. Checking a signed request takes a key from xonlyKey and one of
 * the two digests into verifySchnorr. Apart from the library context the functions share no state,
 * so none depends on an earlier call.
 */
#include "mint_crypto.h"

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <initializer_list>

#include "cashu/bdhke.h"

namespace sandbox {

namespace {

// Four bytes, highest first: 300 becomes 00 00 01 2c.
void appendLength(std::string& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

std::array<std::uint8_t, 65> uncompressed(const Point& p) {
  std::array<std::uint8_t, 65> out;
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(secpContext(), out.data(), &len, &p, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

// SHA-256 of the points' uncompressed hex texts, joined.
Key32 challenge(std::initializer_list<const Point*> points) {
  std::string text;
  for (const Point* p : points) {
    auto u = uncompressed(*p);
    text += toHex(u.data(), u.size());
  }
  return sha256(text);
}

}  // namespace

std::optional<Point> parsePoint(std::string_view hex) {
  auto raw = fromHex(hex);
  if (!raw || (raw->size() != 33 && raw->size() != 65)) return std::nullopt;
  Point p;
  if (!secp256k1_ec_pubkey_parse(secpContext(), &p, raw->data(), raw->size())) return std::nullopt;
  return p;
}

std::string pointHex(const Point& p) {
  std::uint8_t out[33];
  std::size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(secpContext(), out, &len, &p, SECP256K1_EC_COMPRESSED);
  return toHex(out, len);
}

Key32 newScalar() {
  Key32 k;
  // Draws again instead of reducing mod n, which keeps the scalars uniform; 0 and values of n or
  // more are thrown away.
  do {
    randomBytes(k.data(), k.size());
  } while (!secp256k1_ec_seckey_verify(secpContext(), k.data()));
  return k;
}

Point mulBase(const Key32& k) {
  Point p;
  if (!secp256k1_ec_pubkey_create(secpContext(), &p, k.data())) std::abort();  // k comes from newScalar
  return p;
}

Point mulPoint(const Key32& k, const Point& p) {
  Point out = p;
  // Fails only for an invalid scalar; the group has prime order, so a valid
  // one never maps a point to infinity.
  if (!secp256k1_ec_pubkey_tweak_mul(secpContext(), &out, k.data())) std::abort();
  return out;
}

std::optional<Point> hashSecret(std::string_view secret) {
  auto p = qb::cashu::HashToCurve(secret);
  if (!p) return std::nullopt;
  return p->raw();
}

Dleq proveDleq(const Key32& a, const Point& A, const Point& B_, const Point& C_) {
  static constexpr std::string_view kTag = "Cashu_DLEQ_R_v1";
  std::vector<std::uint8_t> data(kTag.begin(), kTag.end());
  for (const Point* p : {&A, &B_, &C_}) {
    auto u = uncompressed(*p);
    data.insert(data.end(), u.begin(), u.end());
  }
  data.push_back(0);
  Key32 r;
  // The last byte of `data` is the counter, starting at 0. It goes up only when the HMAC gives 0
  // or a value of n or more, so nearly every proof uses 0.
  for (;; ++data.back()) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, a.data(), a.size());
    crypto_auth_hmacsha256_update(&st, data.data(), data.size());
    crypto_auth_hmacsha256_final(&st, r.data());
    if (secp256k1_ec_seckey_verify(secpContext(), r.data())) break;
  }
  const Point R1 = mulBase(r), R2 = mulPoint(r, B_);
  const Key32 e = challenge({&R1, &R2, &A, &C_});
  // s = r + e·a mod n. Either step fails only for an e of 0 or beyond n, or
  // a sum of 0: chances of 2^-128, which no test will meet.
  Key32 s = a;
  if (!secp256k1_ec_seckey_tweak_mul(secpContext(), s.data(), e.data()) ||
      !secp256k1_ec_seckey_tweak_add(secpContext(), s.data(), r.data())) {
    std::abort();
  }
  // Wiped because r together with the published e and s would give the key: a = (s - r) / e mod n.
  sodium_memzero(r.data(), r.size());
  return {toHex(e), toHex(s)};
}

std::optional<Key32> quoteSigDigest(std::string_view quote, const std::vector<QuoteSigOutput>& outputs) {
  std::string msg = "Cashu_MintQuoteSig_v1";
  appendLength(msg, quote.size());
  msg.append(quote);
  for (const auto& o : outputs) {
    std::string amount;
    // Each higher byte goes in at the front, so 300 becomes 01 2c with no leading zero byte; 0
    // becomes an empty text with length 0.
    for (std::uint64_t a = o.amount; a != 0; a >>= 8) amount.insert(amount.begin(), static_cast<char>(a & 0xff));
    appendLength(msg, amount.size());
    msg += amount;
    auto b = fromHex(o.b);
    if (!b) return std::nullopt;
    appendLength(msg, b->size());
    msg.append(b->begin(), b->end());
  }
  return sha256(msg);
}

Key32 quoteSigDigestLegacy(std::string_view quote, const std::vector<QuoteSigOutput>& outputs) {
  // Hashes the B_ texts as sent, so upper-case hex gives another digest here, while quoteSigDigest
  // decodes first and gives the same one.
  std::string msg(quote);
  for (const auto& o : outputs) msg += o.b;
  return sha256(msg);
}

std::optional<Key32> xonlyKey(std::string_view text) {
  secp256k1_xonly_pubkey x;
  if (text.size() == 64) {
    auto raw = fromHex(text);
    if (!raw || !secp256k1_xonly_pubkey_parse(secpContext(), &x, raw->data())) return std::nullopt;
  } else if (text.size() == 66) {
    auto p = parsePoint(text);
    // The parity is dropped (the null argument), so the 02 and 03 forms of one x give the same
    // key.
    if (!p || !secp256k1_xonly_pubkey_from_pubkey(secpContext(), &x, nullptr, &*p)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  Key32 out;
  secp256k1_xonly_pubkey_serialize(secpContext(), out.data(), &x);
  return out;
}

bool verifySchnorr(const Key32& xonly_pubkey, const Key32& digest, std::string_view signature_hex) {
  auto sig = fromHex(signature_hex);
  // The library reads 64 bytes from the pointer and is not told the length, so the size is checked
  // first.
  if (!sig || sig->size() != 64) return false;
  secp256k1_xonly_pubkey key;
  if (!secp256k1_xonly_pubkey_parse(secpContext(), &key, xonly_pubkey.data())) return false;
  return secp256k1_schnorrsig_verify(secpContext(), sig->data(), digest.data(), digest.size(), &key) == 1;
}

}  // namespace sandbox
