// NIP-13 proof of work: find a nonce tag that gives an event's id at least a
// target number of leading zero bits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "nostr/event.h"
#include "nostr/pow_lanes.h"

namespace qb::nostr {

// Leading zero bits of an id, from the most significant bit of byte 0; an
// all-zero id counts 256.
int leadingZeroBits(const Hash32& id);

// What every worker of one search shares, read-only: the SHA-256 state after
// the constant part of the serialisation and the bytes around the nonce.
struct PowPlan;

// One worker's walk over the nonces first, first+step, first+2*step, ...
// It hashes only the tail of the serialisation per try: the nonce digits are
// rewritten in place in a pre-padded final block (or blocks, when the
// constant prefix leaves too little room) that is compressed on top of the
// prefix state. With the lane kernel (see pow_lanes.h) it keeps several
// consecutive nonces of its walk in flight at once, one tail each; with a
// wide kernel it hashes 8 or 16 consecutive nonces that differ only in their
// last four digits, from the block holding them on, and skips the rounds
// before those digits. The answers are the same as one at a time.
class PowSearch {
 public:
  // Fails for an event without a pubkey, or a target outside 1..256.
  static Result<std::shared_ptr<const PowPlan>> plan(const Event& ev, std::int64_t target);

  // Uses the kernel powKernel() names when constructed, or the one given
  // (which must be available).
  PowSearch(std::shared_ptr<const PowPlan> plan, std::uint64_t first, std::uint64_t step);
  PowSearch(std::shared_ptr<const PowPlan> plan, std::uint64_t first, std::uint64_t step, PowKernel kernel);

  // Tries up to `tries` nonces and returns the first that meets the target,
  // as decimal digits; the next call resumes after the last nonce tried.
  std::optional<std::string> run(std::uint64_t tries);

 private:
  struct Tail {
    std::string bytes;  // whole blocks: prefix rest, digits, suffix, padding
    std::size_t digits = 0;
    std::uint32_t low = 0;                         // the value of the last four digits, when there are four
    bool lastIsConstant = false;                   // the digits end before the last block
    std::array<std::uint32_t, 64> lastSchedule{};  // then its schedule, for the lanes
  };
  void layout(Tail& tail, const std::string& digits) const;
  void advance(Tail& tail, std::uint64_t by) const;
  std::string digitsOf(const Tail& tail) const;
  void place(const std::string& first);
  std::optional<std::string> runOneByOne(std::uint64_t tries);
  std::optional<std::string> runLanes(std::uint64_t tries);
  std::optional<std::string> runWide(std::uint64_t tries);
  void prepareWideJob();

  std::shared_ptr<const PowPlan> plan_;
  std::uint64_t step_;
  PowKernel kernel_;
  int lanes_ = 1;
  std::vector<Tail> tails_;  // tails_[j] holds the j-th nonce from here (only [0] for a wide kernel)
  // A wide kernel's job for the digits before the last four, as they stand
  // when it was prepared; the schedules of the blocks after it.
  PowWideJob job_;
  std::vector<std::uint32_t> after_;
  bool jobStale_ = true;
};

// Watches a search for a progress display. The search never waits on it and
// never prints anything itself.
class MineProgress {
 public:
  virtual ~MineProgress() = default;
  // On the calling thread, before the workers start.
  virtual void started(std::int64_t target, unsigned workers) = 0;
  // From any worker, at its cancellation checkpoint, with the tries made
  // since its last call. Keep it to an atomic add: workers run in parallel.
  virtual void tried(std::uint64_t tries) = 0;
  // On the calling thread, once mine() has its answer (a hit, or the end of
  // ctx). Losing workers may still call tried() after it; the search holds
  // the observer until the last of them has stopped.
  virtual void finished() = 0;
};

struct MineOptions {
  unsigned workers = 0;  // 0: one per logical processor
  // Null: nobody watches. Callers that reach mine() through other layers
  // (the authorization header of a request) pass it down with their options.
  std::shared_ptr<MineProgress> progress;
};

// Mines the nonce tag ["nonce", "<nonce>", "<target>"] that, appended as the
// event's last tag, gives its id at least `target` leading zero bits. Worker k
// of W tries k, k+W, ...; the first hit wins and the rest are told to stop.
// Returns "nip13: generating proof of work took too long" once ctx ends first.
// It does not wait for the losing workers: they own everything they touch and
// stop within 10,000 tries.
Result<Tag> mine(const Context& ctx, const Event& ev, std::int64_t target, MineOptions opts = {});

}  // namespace qb::nostr
