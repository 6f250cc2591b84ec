// Deterministic secrets: every secret and blinding factor of the wallet comes
// from a seed, the keyset id and a per-keyset counter, so the wallet can be
// rebuilt from the account key alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "cashu/bdhke.h"

namespace qb::cashu {

// HMAC key of the wallet seed. Every wallet ever created depends on these
// exact bytes: changing them orphans all existing ecash.
inline constexpr std::string_view kSeedLabel = "quillbox-cashu-seed-v1";
static_assert(kSeedLabel.size() == 22, "the seed label is 22 bytes");

inline constexpr std::string_view kDeriveLabel = "Cashu_KDF_HMAC_SHA256";
static_assert(kDeriveLabel.size() == 21);

// The 64-byte wallet seed; held in memory only, wiped when it goes away.
class Seed {
 public:
  explicit Seed(const std::array<std::uint8_t, 64>& b) : b_(b) {}
  Seed(const Seed&) = default;
  Seed& operator=(const Seed&) = default;
  ~Seed() { wipe(b_.data(), b_.size()); }
  std::span<const std::uint8_t> bytes() const { return b_; }

 private:
  std::array<std::uint8_t, 64> b_;
};

// HMAC-SHA-512 keyed by kSeedLabel over the account's 32 secret-key bytes.
Seed SeedFromNostrKey(std::span<const std::uint8_t> accountKey);

struct Derived {
  std::string secret;  // 64 lower-case hex characters; used as text
  Scalar r;
};

// Derives outputs for one seed. The HMAC key schedule is set up once, so a
// batch of derivations costs two MAC computations each. Not safe for
// concurrent use: give each thread its own Deriver.
class Deriver {
 public:
  explicit Deriver(std::span<const std::uint8_t> seed);

  // Only version-01 keyset ids (hex in either case, first byte 0x01) are
  // accepted; any other id fails with
  // "cashu: keyset \"<id>\" is not a version-01 keyset".
  // A zero r fails with "cashu: r == 0"; callers must not advance the counter.
  Result<Derived> derive(std::string_view keysetId, std::uint64_t counter);

 private:
  HmacSha256 mac_;
};

// One derivation; prefer a Deriver for batches.
Result<Derived> DeriveV2(std::span<const std::uint8_t> seed, std::string_view keysetId, std::uint64_t counter);

}  // namespace qb::cashu
