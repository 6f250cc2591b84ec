// NIP-13 proof of work: find a nonce tag that gives an event's id at least a
// target number of leading zero bits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "nostr/event.h"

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
// prefix state.
class PowSearch {
 public:
  // Fails for an event without a pubkey, or a target outside 1..256.
  static Result<std::shared_ptr<const PowPlan>> plan(const Event& ev, std::int64_t target);

  PowSearch(std::shared_ptr<const PowPlan> plan, std::uint64_t first, std::uint64_t step);

  // Tries up to `tries` nonces and returns the first that meets the target,
  // as decimal digits; the next call resumes after the last nonce tried.
  std::optional<std::string> run(std::uint64_t tries);

 private:
  void layout(const std::string& digits);
  void advance();

  std::shared_ptr<const PowPlan> plan_;
  std::uint64_t step_;
  std::string tail_;  // whole blocks: prefix rest, digits, suffix, padding
  std::size_t digits_ = 0;
};

struct MineOptions {
  unsigned workers = 0;  // 0: one per logical processor
};

// Mines the nonce tag ["nonce", "<nonce>", "<target>"] that, appended as the
// event's last tag, gives its id at least `target` leading zero bits. Worker k
// of W tries k, k+W, ...; the first hit wins and the rest are told to stop.
// Returns "nip13: generating proof of work took too long" once ctx ends first.
// It does not wait for the losing workers: they own everything they touch and
// stop within 10,000 tries.
Result<Tag> mine(const Context& ctx, const Event& ev, std::int64_t target, MineOptions opts = {});

}  // namespace qb::nostr
