// The account key: a secp256k1 secret scalar, its x-only public key, and
// BIP-340 Schnorr signatures as Nostr uses them.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace qb::nostr {

using XOnlyPublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Marks an error that already reads "bad secret key: ..." (wrong length, zero,
// not below the group order), as opposed to a hex decoding error, which the
// caller still has to put in context.
struct BadSecretKey : ErrorDetail {};

// A valid secret scalar (1 <= k < n), held in a fixed buffer that is wiped on
// destruction. It has no text form on purpose: nothing prints it by accident.
// Code that must persist it (nsec, hex key text) asks for bytes() explicitly.
class SecretKey {
 public:
  // Hex in either letter case. A hex error is returned unchanged (the caller
  // adds "bad secret key: "); a wrong length or an out-of-range scalar gives
  // "bad secret key: length N, not 32 bytes" / "bad secret key: out of range",
  // both marked with BadSecretKey.
  static Result<SecretKey> parse(std::string_view hex);
  static Result<SecretKey> fromBytes(const std::uint8_t* data, std::size_t n);
  // A uniformly random key from the system CSPRNG.
  static SecretKey generate();

  SecretKey(const SecretKey& o) : k_(o.k_) {}
  SecretKey& operator=(const SecretKey& o) {
    k_ = o.k_;
    return *this;
  }
  ~SecretKey() { wipe(k_.data(), k_.size()); }

  const std::array<std::uint8_t, 32>& bytes() const { return k_; }

  XOnlyPublicKey publicKey() const;
  // 64 lower-case hex digits, as events carry it.
  std::string publicKeyHex() const;

  // BIP-340 signature of a 32-byte message with 32 fresh random aux bytes.
  Signature sign(const Hash32& msg) const;
  // The same with caller-chosen aux bytes (reproducible; for test vectors).
  Signature signWithAux(const Hash32& msg, const std::array<std::uint8_t, 32>& aux) const;

  // gtest and friends print this instead of the key bytes.
  friend void PrintTo(const SecretKey&, std::ostream* os);

 private:
  SecretKey() = default;
  std::array<std::uint8_t, 32> k_{};
};

// Prefixes a hex decoding error with "bad secret key: "; an error that already
// names the key (BadSecretKey) is passed on as it is.
Error secretKeyError(const Error& e);

// 64 hex digits of an x-only key; refuses text that is not hex, not 32 bytes,
// or not the x coordinate of a curve point.
Result<XOnlyPublicKey> parsePublicKey(std::string_view hex);

// BIP-340 verification; false for a public key that is not on the curve.
bool verify(const XOnlyPublicKey& pub, const Hash32& msg, const Signature& sig);

}  // namespace qb::nostr
