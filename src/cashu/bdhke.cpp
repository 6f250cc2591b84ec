/*
 * Does the curve arithmetic that blinds a secret, unblinds the mint's signature and checks the
 * DLEQ proof that came with it. Input is checked when a Scalar or Point is parsed, so later
 * library calls abort on failure, except for sums, which can reach infinity and return an error.
 * Unblinding needs the same r that blinded the secret. Checking a received proof uses that r to
 * rebuild the blinded pair, then runs the same check as for a fresh signature.
 */
#include "cashu/bdhke.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/secp.h"

namespace qb::cashu {

namespace {

Error infinity() { return Error("cashu: point at infinity"); }

}  // namespace

// ---------------------------------------------------------------- Scalar

Result<Scalar> Scalar::fromBytes(std::span<const std::uint8_t> b) {
  // The copy below writes into a fixed array of 32 bytes, so the length must be settled first.
  if (b.size() != 32) return fail(qb::sprintf("cashu: scalar of length %zu, not 32 bytes", b.size()));
  std::array<std::uint8_t, 32> a;
  std::copy(b.begin(), b.end(), a.begin());
  Scalar s(a);
  // Wiped before the range check, so the failing return leaves no copy either; s wipes itself.
  wipe(a.data(), a.size());
  if (!secp256k1_ec_seckey_verify(secp(), s.b_.data())) return fail("cashu: scalar out of range");
  return s;
}

Result<Scalar> Scalar::fromHex(std::string_view hex) {
  auto b = hexDecode(hex);
  if (!b) return fail(b.error());
  auto s = fromBytes(*b);
  // The decoded bytes are wiped whether or not they made a valid scalar.
  wipe(b->data(), b->size());
  return s;
}

std::optional<Scalar> Scalar::reduce(const std::array<std::uint8_t, 32>& b) {
  std::array<std::uint8_t, 32> v = b;
  // For big-endian bytes of equal length, lexicographic order is numeric order.
  if (!std::lexicographical_compare(v.begin(), v.end(), kGroupOrder.begin(), kGroupOrder.end())) {
    // v >= n: v - n, byte by byte from the least significant end.
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int d = int(v[i]) - int(kGroupOrder[i]) - borrow;
      borrow = d < 0;
      // borrow already holds the new value here, so a negative d gains 256: 0x00 - 0x41 = -65 is
      // stored as 191 and 1 is borrowed from the next byte.
      v[i] = static_cast<std::uint8_t>(d + (borrow << 8));
    }
  }
  // Zero arises from exactly two inputs, 0 and n; n + 1 reduces to 1.
  bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t x) { return x == 0; });
  std::optional<Scalar> out;
  // The constructor is private, so the Scalar is built here and then copied into the optional; the
  // temporary wipes itself.
  if (!zero) out.emplace(Scalar(v));
  wipe(v.data(), v.size());
  return out;
}

// Runs for every copy, so each one clears its own bytes.
Scalar::~Scalar() { wipe(b_.data(), b_.size()); }

std::string Scalar::hex() const { return hexEncode(b_.data(), b_.size()); }

// ---------------------------------------------------------------- Point

Result<Point> Point::fromBytes(std::span<const std::uint8_t> b) {
  // libsecp256k1 would also take the 65-byte hybrid forms 06/07; the wire
  // only ever carries 02/03 and 04.
  if (b.size() == 33) {
    if (b[0] != 0x02 && b[0] != 0x03) return fail(qb::sprintf("cashu: invalid public key prefix 0x%02x", b[0]));
  } else if (b.size() == 65) {
    if (b[0] != 0x04) return fail(qb::sprintf("cashu: invalid public key prefix 0x%02x", b[0]));
  } else {
    return fail(qb::sprintf("cashu: invalid public key length %zu", b.size()));
  }
  secp256k1_pubkey pk;
  // Parsing also checks the curve equation, so bytes of the right length and prefix can still be
  // refused.
  if (!secp256k1_ec_pubkey_parse(secp(), &pk, b.data(), b.size())) return fail("cashu: invalid public key");
  return Point(pk);
}

std::array<std::uint8_t, 33> Point::compressed() const {
  std::array<std::uint8_t, 33> out;
  // The library takes the buffer's capacity in n and writes the length used back to it.
  std::size_t n = out.size();
  secp256k1_ec_pubkey_serialize(secp(), out.data(), &n, &pk_, SECP256K1_EC_COMPRESSED);
  return out;
}

std::array<std::uint8_t, 65> Point::uncompressed() const {
  std::array<std::uint8_t, 65> out;
  std::size_t n = out.size();
  secp256k1_ec_pubkey_serialize(secp(), out.data(), &n, &pk_, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

std::string Point::hex() const {
  auto c = compressed();
  return hexEncode(c.data(), c.size());
}

// Compares through the library because the bytes inside secp256k1_pubkey have no documented
// layout.
bool Point::operator==(const Point& o) const { return secp256k1_ec_pubkey_cmp(secp(), &pk_, &o.pk_) == 0; }

// ---------------------------------------------------------------- arithmetic

Result<Point> parsePub(std::string_view hex) {
  auto b = hexDecode(hex);
  if (!b) return fail(b.error());
  return Point::fromBytes(*b);
}

Result<Point> add(const Point& p, const Point& q) {
  const secp256k1_pubkey* ins[2] = {&p.raw(), &q.raw()};
  secp256k1_pubkey sum;
  // Combining fails when the points cancel out, the one sum a Point cannot hold.
  if (!secp256k1_ec_pubkey_combine(secp(), &sum, ins, 2)) return fail(infinity());
  return Point(sum);
}

Point mul(const Scalar& k, const Point& p) {
  // The library multiplies in place, so it works on a copy and p stays unchanged.
  secp256k1_pubkey out = p.raw();
  // Cannot fail: k is in [1, n-1] by construction.
  if (!secp256k1_ec_pubkey_tweak_mul(secp(), &out, k.bytes().data())) std::abort();
  return Point(out);
}

Point mulG(const Scalar& k) {
  // The constant-time generator multiplication: r is secret, and the
  // variable-time alternative saves only a few per cent.
  secp256k1_pubkey out;
  if (!secp256k1_ec_pubkey_create(secp(), &out, k.bytes().data())) std::abort();  // as in mul
  return Point(out);
}

Point neg(const Point& p) {
  secp256k1_pubkey out = p.raw();
  if (!secp256k1_ec_pubkey_negate(secp(), &out)) std::abort();  // cannot fail on a valid key
  return Point(out);
}

namespace detail {

Result<Point> hashToCurve(std::span<const std::uint8_t> message, std::uint32_t tries) {
  Bytes pre;
  pre.reserve(kHashToCurveDomain.size() + message.size());
  pre.insert(pre.end(), kHashToCurveDomain.begin(), kHashToCurveDomain.end());
  pre.insert(pre.end(), message.begin(), message.end());
  // The message is hashed once; each try below rehashes only this digest and the counter.
  Hash32 m = sha256(pre);

  std::uint8_t buf[36];
  std::memcpy(buf, m.data(), 32);
  std::uint8_t candidate[33];
  // The fixed prefix selects the even y, so the counter varies x alone.
  candidate[0] = 0x02;
  for (std::uint32_t c = 0; c < tries; ++c) {
    // Least significant byte first: counter 258 is written as 02 01 00 00. Another byte order
    // would give other points from counter 1 on.
    buf[32] = static_cast<std::uint8_t>(c);
    buf[33] = static_cast<std::uint8_t>(c >> 8);
    buf[34] = static_cast<std::uint8_t>(c >> 16);
    buf[35] = static_cast<std::uint8_t>(c >> 24);
    Hash32 h = sha256(buf, sizeof buf);
    std::memcpy(candidate + 1, h.data(), 32);
    // Parsing fails exactly when x >= p or x^3 + 7 has no square root.
    secp256k1_pubkey pk;
    // About half of all x values lie on the curve, so the loop usually ends within a few tries.
    if (secp256k1_ec_pubkey_parse(secp(), &pk, candidate, sizeof candidate)) return Point(pk);
  }
  return fail("cashu: no point found");
}

}  // namespace detail

Result<Point> HashToCurve(std::span<const std::uint8_t> message) {
  return detail::hashToCurve(message, kHashToCurveTries);
}

// Passes on a hashing failure unchanged; otherwise the sum fails only if r·G is the exact negative
// of the hashed point.
Result<Point> Blind(std::string_view secret, const Scalar& r) {
  auto t = HashToCurve(secret);
  if (!t) return t;
  return add(*t, mulG(r));
}

// With k = 3 and r = 5, C_ is 3·T + 15·G for the hashed point T, and r·K is 15·G, so 3·T remains.
Result<Point> Unblind(const Point& C_, const Scalar& r, const Point& K) { return add(C_, neg(mul(r, K))); }

Result<std::string> Y(std::string_view secret) {
  auto t = HashToCurve(secret);
  if (!t) return fail(t.error());
  return t->hex();
}

// ---------------------------------------------------------------- DLEQ

Hash32 HashE(const Point& R1, const Point& R2, const Point& K, const Point& C_) {
  std::string text;
  text.reserve(4 * 130);
  for (const Point* p : {&R1, &R2, &K, &C_}) {
    auto u = p->uncompressed();
    // The hex text is hashed, not the bytes it stands for, so letter case and point form both
    // affect the challenge.
    text += hexEncode(u.data(), u.size());
  }
  return sha256(text);
}

namespace {

Error dleqFails() { return Error("cashu: the DLEQ proof does not verify"); }

}  // namespace

// Rebuilds the prover's two commitments. If the prover chose w = 2 with k = 5 and e = 3, then s =
// w + e·k = 17, so R1 = 17·G - 15·G = 2·G and R2 = 17·B_ - 15·B_ = 2·B_. A signature made with
// another k gives a different R2, and the hash no longer matches e.
Status VerifyDLEQ(const Point& K, const Point& B_, const Point& C_, std::string_view e, std::string_view s) {
  auto eS = Scalar::fromHex(e);
  auto sS = Scalar::fromHex(s);
  if (!eS || !sS) return fail("cashu: a DLEQ value is not a scalar");
  // A sum at infinity comes from no valid proof.
  auto R1 = add(mulG(*sS), neg(mul(*eS, K)));
  if (!R1) return fail(dleqFails());
  auto R2 = add(mul(*sS, B_), neg(mul(*eS, C_)));
  if (!R2) return fail(dleqFails());
  // The digest is compared unreduced, so e must equal its 32 bytes exactly.
  if (HashE(*R1, *R2, K, C_) != eS->bytes()) return fail(dleqFails());
  return ok();
}

Status VerifyProofDLEQ(const Point& K, std::string_view secret, const Point& C, std::string_view e, std::string_view s,
                       std::string_view r) {
  auto rS = Scalar::fromHex(r);
  if (!rS) return fail("cashu: the DLEQ blinding factor is not a scalar");
  // Blinding is deterministic for a given secret and r, so this is the same point the mint signed.
  auto B_ = Blind(secret, *rS);
  if (!B_) return fail(B_.error());
  // Undoes Unblind by adding r·K back; a wrong r gives a pair that the challenge does not match.
  auto C_ = add(C, mul(*rS, K));
  if (!C_) return fail(dleqFails());
  return VerifyDLEQ(K, *B_, *C_, e, s);
}

}  // namespace qb::cashu
