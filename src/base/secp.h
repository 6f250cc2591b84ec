// The one libsecp256k1 context of the process, created and randomised on
// first use. libsecp256k1 contexts are safe to share between threads for
// every call that takes a const context.
#pragma once

#include <secp256k1.h>

namespace qb {

const secp256k1_context* secp();

}  // namespace qb
