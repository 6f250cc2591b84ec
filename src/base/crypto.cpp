/*
 * Puts OpenSSL's hash and MAC calls and libsodium's random and wiping calls behind functions that
 * return fixed-size arrays. HmacSha256 prepares its key in the constructor, and each mac call
 * restarts the same context from that state, so threads must not share one object without a lock.
 * The macro must stand before the OpenSSL headers, or the low-level HMAC calls warn as deprecated.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace qb {

Hash32 sha256(const std::uint8_t* data, std::size_t n) {
  Hash32 out;
  SHA256(data, n, out.data());
  return out;
}

HmacSha256::HmacSha256(const std::uint8_t* key, std::size_t n) {
  auto* c = HMAC_CTX_new();
  HMAC_Init_ex(c, key, static_cast<int>(n), EVP_sha256(), nullptr);
  ctx_ = c;
}

HmacSha256::~HmacSha256() { HMAC_CTX_free(static_cast<HMAC_CTX*>(ctx_)); }

Hash32 HmacSha256::mac(const std::uint8_t* data, std::size_t n) {
  auto* c = static_cast<HMAC_CTX*>(ctx_);
  Hash32 out;
  unsigned len = 0;
  // Re-initialising with a null key keeps the prepared key schedule.
  HMAC_Init_ex(c, nullptr, 0, nullptr, nullptr);
  HMAC_Update(c, data, n);
  HMAC_Final(c, out.data(), &len);
  return out;
}

Hash32 hmacSha256(std::string_view key, std::string_view msg) {
  Hash32 out;
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out.data(), &len);
  return out;
}

Hash64 hmacSha512(std::string_view key, std::string_view msg) {
  Hash64 out;
  unsigned len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out.data(), &len);
  return out;
}

void randomBytes(std::uint8_t* out, std::size_t n) {
  // The static initialiser runs once even when threads race here; sodium_init returns 1 when
  // already initialised, which passes too.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable randomness: nothing safe to do
    return true;
  }();
  (void)ready;
  randombytes_buf(out, n);
}

void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

}  // namespace qb
