// The 16-lane proof-of-work kernel: one nonce per lane of a 512-bit
// register. AVX-512F has 32-bit rotates and three-input logic, so a round
// over sixteen messages is about seventeen instructions. Every function in
// this file is compiled for AVX-512F, nothing outside it; the caller checks
// the processor first.
#include "nostr/pow_lanes.h"

#if defined(QB_POW_WIDE)

#include <immintrin.h>

#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
// g++ 12 takes the deliberately undefined pass-through operand of the
// unmasked AVX-512 intrinsics for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qb::nostr {
namespace {

struct Avx512 {
  using T = __m512i;
  static constexpr int kLanes = 16;
  static T set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static T add(T a, T b) { return _mm512_add_epi32(a, b); }
  static T orr(T a, T b) { return _mm512_or_si512(a, b); }
  static T xor3(T a, T b, T c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  static T ch(T e, T f, T g) { return _mm512_ternarylogic_epi32(e, f, g, 0xca); }
  static T maj(T a, T b, T c) { return _mm512_ternarylogic_epi32(a, b, c, 0xe8); }
  template <int N>
  static T ror(T x) {
    return _mm512_ror_epi32(x, N);
  }
  template <int N>
  static T shr(T x) {
    return _mm512_srli_epi32(x, N);
  }
  template <int N>
  static T shl(T x) {
    return _mm512_slli_epi32(x, N);
  }
  static T mullo(T a, T b) { return _mm512_mullo_epi32(a, b); }
  static T srl(T x, int n) { return _mm512_srl_epi32(x, _mm_cvtsi32_si128(n)); }
  static T sll(T x, int n) { return _mm512_sll_epi32(x, _mm_cvtsi32_si128(n)); }
  static T lanesFrom(std::uint32_t low, std::uint32_t step) {
    const T j = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return add(set1(low), mullo(j, set1(step)));
  }
  static void store(std::uint32_t* p, T x) { _mm512_storeu_si512(p, x); }
  static std::uint32_t atMost(T x, std::uint32_t n) { return _mm512_cmple_epu32_mask(x, set1(n)); }
};

#include "nostr/pow_wide.h"

}  // namespace

std::uint32_t powWideAvx512(const PowWideJob& job, std::uint32_t low, std::uint32_t step, std::uint32_t* out) {
  return WideKernel<Avx512>::run(job, low, step, out);
}

}  // namespace qb::nostr

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#endif
