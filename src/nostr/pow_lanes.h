// The hashing step of the proof-of-work search, and the choice between its
// two forms: the portable one (one compression at a time through libcrypto)
// and several nonces in flight at once on the SHA extensions of x86-64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::nostr {

enum class PowKernel {
  Portable,  // one message at a time; every processor
  ShaLanes,  // several messages interleaved; x86-64 with SHA, SSSE3 and SSE4.1
};

// The fastest kernel this processor runs.
PowKernel bestPowKernel();

// The kernel searches constructed from now on use. It starts as the best one;
// a benchmark or a test may ask for the portable one to measure or check it
// (asking for the lanes where the processor lacks them gives the portable).
PowKernel powKernel();
void usePowKernel(PowKernel kernel);

// How many messages one call of the lane kernel hashes at most.
inline constexpr int kMaxShaLanes = 4;

// The 64 round constants of SHA-256.
extern const std::uint32_t kSha256RoundConstants[64];

// A block's 64 message-schedule words, each plus its round constant: what
// the rounds consume. Computed once for a block that every try shares.
void sha256ScheduleWithConstants(const unsigned char block[64], std::uint32_t out[64]);

// Compresses, for each of `lanes` (1..kMaxShaLanes) messages, its `blocks`
// (at least one) 64-byte blocks msgs[j] on top of the state `init`, and leaves
// the resulting state in out[j] (the same words SHA-256's h[0..7] would
// hold). `sharedLast`, when given for more than one block, is
// sha256ScheduleWithConstants of the last block, which is then the same in
// every lane (it must still be in msgs). With the SHA extensions when the
// processor has them, one message at a time through libcrypto otherwise.
void sha256Lanes(const std::uint32_t init[8], const unsigned char* const* msgs, int lanes, std::size_t blocks,
                 std::uint32_t (*out)[8], const std::uint32_t* sharedLast = nullptr);

#if defined(QB_POW_SHA_LANES)
// The SHA-extension form itself: only where bestPowKernel() is ShaLanes.
void sha256LanesShaExt(const std::uint32_t init[8], const unsigned char* const* msgs, int lanes,
                       std::size_t blocks, std::uint32_t (*out)[8], const std::uint32_t* sharedLast);
#endif

}  // namespace qb::nostr
