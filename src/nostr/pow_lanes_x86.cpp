// SHA-256 compression with the SHA extensions, several independent messages
// interleaved. One message is a chain of dependent rounds, so on its own it
// leaves the SHA unit waiting on its latency; a few messages side by side
// keep it busy. Only the functions below carry the extra instruction sets,
// so nothing else in the program assumes them; the caller checks the
// processor first.
#include "nostr/pow_lanes.h"

#if defined(QB_POW_SHA_LANES) && (defined(__x86_64__) || defined(_M_X64))

#include <immintrin.h>

#define QB_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define QB_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

namespace qb::nostr {
namespace {

// The state lives as (A,B,E,F) and (C,D,G,H), the order the round
// instruction takes.
template <int L>
struct Lanes {
  __m128i abef[L];
  __m128i cdgh[L];
  __m128i msg[L][4];  // the last sixteen schedule words, four per register
};

// Rounds 4G..4G+3 of every lane, then the next group. Lanes alternate within
// each group so that each lane's rounds wait on its own earlier ones while
// the others' fill the gap.
template <int L, int G>
QB_SHA_INLINE void rounds(Lanes<L>& s, const unsigned char* const* msgs, std::size_t offset, __m128i bswap) {
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * G));
#pragma GCC unroll 4
  for (int j = 0; j < L; ++j) {
    __m128i w;
    if constexpr (G < 4) {
      w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(msgs[j] + offset + 16 * G)), bswap);
    } else {
      // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
      w = _mm_sha256msg1_epu32(s.msg[j][G % 4], s.msg[j][(G + 1) % 4]);
      w = _mm_add_epi32(w, _mm_alignr_epi8(s.msg[j][(G + 3) % 4], s.msg[j][(G + 2) % 4], 4));
      w = _mm_sha256msg2_epu32(w, s.msg[j][(G + 3) % 4]);
    }
    s.msg[j][G % 4] = w;
    const __m128i wk = _mm_add_epi32(w, k);
    s.cdgh[j] = _mm_sha256rnds2_epu32(s.cdgh[j], s.abef[j], wk);
    s.abef[j] = _mm_sha256rnds2_epu32(s.abef[j], s.cdgh[j], _mm_shuffle_epi32(wk, 0x0e));
  }
  if constexpr (G + 1 < 16) rounds<L, G + 1>(s, msgs, offset, bswap);
}

// Rounds 4G..4G+3 of every lane on a schedule computed beforehand, the same
// for every lane.
template <int L, int G>
QB_SHA_INLINE void roundsOnSchedule(Lanes<L>& s, const std::uint32_t* wkAll) {
  const __m128i wk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wkAll + 4 * G));
  const __m128i wkHigh = _mm_shuffle_epi32(wk, 0x0e);
#pragma GCC unroll 4
  for (int j = 0; j < L; ++j) {
    s.cdgh[j] = _mm_sha256rnds2_epu32(s.cdgh[j], s.abef[j], wk);
    s.abef[j] = _mm_sha256rnds2_epu32(s.abef[j], s.cdgh[j], wkHigh);
  }
  if constexpr (G + 1 < 16) roundsOnSchedule<L, G + 1>(s, wkAll);
}

template <int L>
QB_SHA_TARGET void compress(const std::uint32_t init[8], const unsigned char* const* msgs, std::size_t blocks,
                            std::uint32_t (*out)[8], const std::uint32_t* sharedLast) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(init));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(init + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  const __m128i abef0 = _mm_alignr_epi8(cdab, efgh, 8);
  const __m128i cdgh0 = _mm_blend_epi16(efgh, cdab, 0xf0);

  // The first block starts every lane from the same state, so one copy of
  // it serves them all for the feed-forward, sparing registers.
  Lanes<L> s;
  for (int j = 0; j < L; ++j) {
    s.abef[j] = abef0;
    s.cdgh[j] = cdgh0;
  }
  rounds<L, 0>(s, msgs, 0, bswap);
  for (int j = 0; j < L; ++j) {
    s.abef[j] = _mm_add_epi32(s.abef[j], abef0);
    s.cdgh[j] = _mm_add_epi32(s.cdgh[j], cdgh0);
  }
  for (std::size_t b = 1; b < blocks; ++b) {
    __m128i abefIn[L], cdghIn[L];
    for (int j = 0; j < L; ++j) {
      abefIn[j] = s.abef[j];
      cdghIn[j] = s.cdgh[j];
    }
    if (sharedLast != nullptr && b + 1 == blocks) {
      roundsOnSchedule<L, 0>(s, sharedLast);
    } else {
      rounds<L, 0>(s, msgs, 64 * b, bswap);
    }
    for (int j = 0; j < L; ++j) {
      s.abef[j] = _mm_add_epi32(s.abef[j], abefIn[j]);
      s.cdgh[j] = _mm_add_epi32(s.cdgh[j], cdghIn[j]);
    }
  }
  for (int j = 0; j < L; ++j) {
    const __m128i feba = _mm_shuffle_epi32(s.abef[j], 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(s.cdgh[j], 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[j]), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[j] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

}  // namespace

void sha256LanesShaExt(const std::uint32_t init[8], const unsigned char* const* msgs, int lanes, std::size_t blocks,
                       std::uint32_t (*out)[8], const std::uint32_t* sharedLast) {
  switch (lanes) {
    case 1: return compress<1>(init, msgs, blocks, out, sharedLast);
    case 2: return compress<2>(init, msgs, blocks, out, sharedLast);
    case 3: return compress<3>(init, msgs, blocks, out, sharedLast);
    case 4: return compress<4>(init, msgs, blocks, out, sharedLast);
    default: __builtin_trap();
  }
}

}  // namespace qb::nostr

#endif
