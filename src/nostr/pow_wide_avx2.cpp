// The 8-lane proof-of-work kernel for processors with AVX2 but without the
// SHA extensions (or where it measures faster than them): one nonce per lane
// of a 256-bit register. Without native rotates and three-input logic a
// round costs about thirty instructions, still far fewer per message than a
// one-at-a-time compression. Every function in this file is compiled for
// AVX2, nothing outside it; the caller checks the processor first.
#include "nostr/pow_lanes.h"

#if defined(QB_POW_WIDE)

#include <immintrin.h>

#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace qb::nostr {
namespace {

struct Avx2 {
  using T = __m256i;
  static constexpr int kLanes = 8;
  static T set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T orr(T a, T b) { return _mm256_or_si256(a, b); }
  static T xor3(T a, T b, T c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  static T ch(T e, T f, T g) { return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g))); }
  static T maj(T a, T b, T c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  template <int N>
  static T ror(T x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
  }
  template <int N>
  static T shr(T x) {
    return _mm256_srli_epi32(x, N);
  }
  template <int N>
  static T shl(T x) {
    return _mm256_slli_epi32(x, N);
  }
  static T mullo(T a, T b) { return _mm256_mullo_epi32(a, b); }
  static T srl(T x, int n) { return _mm256_srl_epi32(x, _mm_cvtsi32_si128(n)); }
  static T sll(T x, int n) { return _mm256_sll_epi32(x, _mm_cvtsi32_si128(n)); }
  static T lanesFrom(std::uint32_t low, std::uint32_t step) {
    const T j = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    return add(set1(low), mullo(j, set1(step)));
  }
  static void store(std::uint32_t* p, T x) { _mm256_storeu_si256(reinterpret_cast<T*>(p), x); }
  // AVX2 has no unsigned compare: x <= n exactly where max(x, n) is n.
  static std::uint32_t atMost(T x, std::uint32_t n) {
    const T limit = set1(n);
    const T le = _mm256_cmpeq_epi32(_mm256_max_epu32(x, limit), limit);
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(le)));
  }
};

#include "nostr/pow_wide.h"

}  // namespace

std::uint32_t powWideAvx2(const PowWideJob& job, std::uint32_t low, std::uint32_t step, std::uint32_t* out) {
  return WideKernel<Avx2>::run(job, low, step, out);
}

}  // namespace qb::nostr

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
