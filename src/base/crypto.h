// Hashes, MACs and the system random source. OpenSSL's low-level SHA-256 uses
// the CPU's SHA extensions; contexts can be kept and copied where a hot loop
// hashes a constant prefix again and again.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"

namespace qb {

using Hash32 = std::array<std::uint8_t, 32>;
using Hash64 = std::array<std::uint8_t, 64>;

Hash32 sha256(const std::uint8_t* data, std::size_t n);
inline Hash32 sha256(std::string_view s) { return sha256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
inline Hash32 sha256(const Bytes& b) { return sha256(b.data(), b.size()); }

// HMAC with a key set once and reused for many messages (a reused context
// costs a fraction of a one-shot call).
class HmacSha256 {
 public:
  HmacSha256(const std::uint8_t* key, std::size_t n);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  Hash32 mac(const std::uint8_t* data, std::size_t n);

 private:
  void* ctx_;
};

Hash32 hmacSha256(std::string_view key, std::string_view msg);
Hash64 hmacSha512(std::string_view key, std::string_view msg);

// Fills the buffer from the operating system's CSPRNG (libsodium).
void randomBytes(std::uint8_t* out, std::size_t n);

// Overwrites a secret buffer in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);

}  // namespace qb
