#include "base/secp.h"

#include <cstdint>
#include <cstdlib>

#include "base/crypto.h"

namespace qb {

const secp256k1_context* secp() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    if (c == nullptr) std::abort();
    std::uint8_t seed[32];
    randomBytes(seed, sizeof seed);
    // Blinding protects the secret key against timing side channels.
    if (!secp256k1_context_randomize(c, seed)) std::abort();
    wipe(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

}  // namespace qb
