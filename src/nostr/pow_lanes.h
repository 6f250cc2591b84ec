// The hashing step of the proof-of-work search and the choice between its
// forms: the portable one (one compression at a time through libcrypto),
// several nonces in flight on the SHA extensions of x86-64, and one nonce
// per 32-bit lane of an AVX2 or AVX-512 register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qb::nostr {

enum class PowKernel {
  Portable,    // one message at a time; every processor
  ShaLanes,    // several messages interleaved; x86-64 with SHA, SSSE3 and SSE4.1
  Avx2Wide,    // 8 nonces, one per lane of a 256-bit register; x86-64 with AVX2
  Avx512Wide,  // 16 nonces, one per lane of a 512-bit register; x86-64 with AVX-512F
};

inline constexpr PowKernel kPowKernels[] = {PowKernel::Portable, PowKernel::ShaLanes, PowKernel::Avx2Wide,
                                            PowKernel::Avx512Wide};

// "portable", "sha", "avx2", "avx512".
const char* powKernelName(PowKernel kernel);
std::optional<PowKernel> powKernelByName(std::string_view name);

// Whether this build and this processor (and its operating system, for the
// wider registers) can run the kernel.
bool powKernelAvailable(PowKernel kernel);

// The fastest kernel here: of those available, the one that made the most
// tries in a short trial (a few milliseconds, on the first call; the answer
// stands for the rest of the process).
PowKernel bestPowKernel();

// The kernel searches constructed from now on use: the best, until a front
// end, a benchmark or a test asks for another (asking for one the processor
// lacks gives the portable).
PowKernel powKernel();
void usePowKernel(PowKernel kernel);

// The kernel a person asked for, if any: `name` when it names one this
// processor runs, else the portable one when `portable` is set and not "0"
// (the values of QB_POW_KERNEL and QB_POW_PORTABLE, which front ends read).
// An unknown or unavailable name is ignored, so the trial decides.
std::optional<PowKernel> requestedPowKernel(std::string_view name, std::string_view portable);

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
// The SHA-extension form itself: only where powKernelAvailable(ShaLanes).
void sha256LanesShaExt(const std::uint32_t init[8], const unsigned char* const* msgs, int lanes, std::size_t blocks,
                       std::uint32_t (*out)[8], const std::uint32_t* sharedLast);
#endif

// What the wide kernels hash: the tail of one search's serialisation from
// the block holding the last four nonce digits on, for nonces that differ
// only in those four digits. Lane j's digits are the value low + j*step,
// written as four ASCII digits (so every lane's value must stay below
// 10000). Everything else is worked out once per job, not per try: the
// blocks before (init), the rounds that come before the first word holding
// a digit (mid), and the schedules of the blocks after (after).
struct PowWideJob {
  std::uint32_t init[8]{};  // the chaining state before the first variable block
  std::uint32_t mid[8]{};   // working variables a..h after its first `at / 4` rounds
  // The variable block (or two, when the digits straddle a block boundary),
  // as big-endian words; the four digit bytes themselves are zero here.
  std::uint32_t words[32]{};
  int varBlocks = 1;  // 1 or 2
  int at = 0;         // byte offset of the digits in words, 0..60 for one block, 61..63 for two
  // For each variable block and each of its 64 schedule words: the word
  // plus its round constant where the word is the same in every lane (see
  // powWideVaryingSchedule), else the sum of those of its four terms that are.
  std::uint32_t fixed[2][64]{};
  // sha256ScheduleWithConstants of each block after the variable ones.
  const std::uint32_t* after = nullptr;
  std::size_t afterBlocks = 0;
  // A lane is a hit when the first word of its final state is at most this;
  // the largest value makes every lane one.
  std::uint32_t limit = UINT32_MAX;
};

// Fills job.mid and job.fixed from job.init, job.words, job.at and job.varBlocks.
void powWidePrepare(PowWideJob& job);

// The words of a variable block that differ between lanes, as a mask over
// 0..15, when the digits start in word `word` of it: that word and the next
// (in the second of two blocks, words 0 and 1). Counting the next even when
// the digits end in the first keeps the kernels to sixteen forms.
constexpr unsigned powWideVaryingWords(int word) { return word < 15 ? 3u << word : 1u << 15; }

// The schedule words (bit t for W[t], 0..63) that differ between lanes when
// the words in `words` do: those with a term that does.
constexpr std::uint64_t powWideVaryingSchedule(unsigned words) {
  std::uint64_t m = words;
  for (int t = 16; t < 64; ++t)
    if (((m >> (t - 2)) | (m >> (t - 7)) | (m >> (t - 15)) | (m >> (t - 16))) & 1) m |= std::uint64_t{1} << t;
  return m;
}

// The wide kernels: they return the hits as a mask (bit j for lane j, see
// PowWideJob::limit) and, when there is one, leave the final state of every
// lane j in out[i * lanes + j] (word i of SHA-256's h); out is untouched
// without a hit. Only where powKernelAvailable says so.
#if defined(QB_POW_WIDE)
inline constexpr int kAvx2WideLanes = 8;
inline constexpr int kAvx512WideLanes = 16;
std::uint32_t powWideAvx2(const PowWideJob& job, std::uint32_t low, std::uint32_t step, std::uint32_t* out);
std::uint32_t powWideAvx512(const PowWideJob& job, std::uint32_t low, std::uint32_t step, std::uint32_t* out);
#endif

}  // namespace qb::nostr
