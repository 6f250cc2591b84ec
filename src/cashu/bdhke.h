// The wallet side of the Cashu blind Diffie-Hellman key exchange: secrets are
// hashed to curve points, blinded before they reach the mint, and the mint's
// blind signatures are unblinded into proofs.
//
// Everything runs on libsecp256k1 through the process-wide context. Points and
// scalars are fixed-size values that are valid by construction, so the
// arithmetic below cannot be handed an unparsed point or an out-of-range
// scalar. The arithmetic is variable-time; nothing here must be constant-time.
#pragma once

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace qb::cashu {

inline constexpr std::string_view kHashToCurveDomain = "Secp256k1_HashToCurve_Cashu_";
static_assert(kHashToCurveDomain.size() == 28);

// Counters 0 .. 65535 are tried before hashing to the curve gives up.
inline constexpr std::uint32_t kHashToCurveTries = 1u << 16;

// The order n of the secp256k1 group, big-endian.
inline constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// An integer in [1, n-1] as 32 big-endian bytes. Blinding factors are
// scalars; the bytes are wiped when the value goes away.
class Scalar {
 public:
  // Exactly 32 bytes, not zero and below n.
  static Result<Scalar> fromBytes(std::span<const std::uint8_t> b);
  static Result<Scalar> fromHex(std::string_view hex);
  // Reduces a 32-byte big-endian value modulo n. Since 2^256 < 2n one
  // subtraction is enough. Empty when the result is zero.
  static std::optional<Scalar> reduce(const std::array<std::uint8_t, 32>& b);

  Scalar(const Scalar&) = default;
  Scalar& operator=(const Scalar&) = default;
  ~Scalar();

  const std::array<std::uint8_t, 32>& bytes() const { return b_; }
  std::string hex() const;
  bool operator==(const Scalar&) const = default;

 private:
  explicit Scalar(const std::array<std::uint8_t, 32>& b) : b_(b) {}
  std::array<std::uint8_t, 32> b_;
};

// A point of the curve other than the point at infinity (which libsecp256k1
// cannot hold). Written everywhere as 33-byte SEC1 compressed form.
class Point {
 public:
  // Wraps a key that libsecp256k1 produced or parsed.
  explicit Point(const secp256k1_pubkey& pk) : pk_(pk) {}

  // SEC1: 33 bytes with prefix 02/03, or 65 bytes with prefix 04.
  static Result<Point> fromBytes(std::span<const std::uint8_t> b);

  std::array<std::uint8_t, 33> compressed() const;
  std::array<std::uint8_t, 65> uncompressed() const;
  std::string hex() const;  // 66 lower-case characters
  const secp256k1_pubkey& raw() const { return pk_; }
  bool operator==(const Point& o) const;

 private:
  secp256k1_pubkey pk_;
};

// Maps a message to a point with even y: M = SHA-256(domain || message), then
// the first counter c for which 02 || SHA-256(M || c as 4 bytes little-endian)
// parses. Fails with "cashu: no point found" only after 65536 counters.
Result<Point> HashToCurve(std::span<const std::uint8_t> message);
inline Result<Point> HashToCurve(std::string_view message) {
  return HashToCurve(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// B_ = HashToCurve(secret) + r·G. The wallet's secrets are hashed as their
// hex text, so pass the text, not the bytes it encodes.
Result<Point> Blind(std::string_view secret, const Scalar& r);

// C = C_ - r·K, which is k·HashToCurve(secret) when the mint signed C_ = k·B_
// with the key k of K = k·G. Fails only when C_ = r·K, which no honest mint
// produces, because the difference would be the point at infinity.
Result<Point> Unblind(const Point& C_, const Scalar& r, const Point& K);

// Names a proof at the mint: hex of HashToCurve over the secret's text.
Result<std::string> Y(std::string_view secret);

// ---------------------------------------------------------------- DLEQ
//
// A mint proves with each blind signature C_ = k·B_ that it used the same k
// as in its published key K = k·G (a discrete-log equality proof, e and s),
// so a wallet can tell a signature made with the key of the amount from one
// made with any other key without asking the mint.

// The challenge: SHA-256 of the text that joins the uncompressed hex forms
// (130 lower-case characters each) of R1, R2, K and C_, in that order.
Hash32 HashE(const Point& R1, const Point& R2, const Point& K, const Point& C_);

// The wallet's check of a blind signature: with R1 = s·G - e·K and
// R2 = s·B_ - e·C_, e must equal HashE(R1, R2, K, C_). e and s are 64 hex
// characters, each a scalar in [1, n-1].
Status VerifyDLEQ(const Point& K, const Point& B_, const Point& C_, std::string_view e, std::string_view s);

// The receiver's check of a proof that came with its blinding factor r: the
// signature is rebuilt as B_ = HashToCurve(secret) + r·G and C_ = C + r·K,
// then checked as above.
Status VerifyProofDLEQ(const Point& K, std::string_view secret, const Point& C, std::string_view e, std::string_view s,
                       std::string_view r);

// Helpers for the wallet's unblinding and key handling.

// Hex (either case), then SEC1 as Point::fromBytes.
Result<Point> parsePub(std::string_view hex);
// P + Q; fails with "cashu: point at infinity" when Q = -P.
Result<Point> add(const Point& p, const Point& q);
// k·P. Never the point at infinity: the group has prime order and k is in [1, n-1].
Point mul(const Scalar& k, const Point& p);
// k·G, the public key of k.
Point mulG(const Scalar& k);
// -P: same x, y replaced by p - y.
Point neg(const Point& p);

namespace detail {
// HashToCurve with counters 0 .. tries-1 only.
Result<Point> hashToCurve(std::span<const std::uint8_t> message, std::uint32_t tries);
}  // namespace detail

}  // namespace qb::cashu
