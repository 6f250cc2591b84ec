#define OPENSSL_SUPPRESS_DEPRECATED
#include "nostr/pow.h"

#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace qb::nostr {

struct PowPlan {
  SHA256_CTX prefixState;        // after every whole block of the constant prefix
  std::uint64_t hashedBytes = 0; // bytes absorbed into prefixState
  std::string prefixRest;        // the prefix bytes after them (fewer than 64)
  std::string suffix;            // everything after the nonce digits
  int target = 0;
  std::uint32_t firstWordLimit = 0;  // cheap reject on the first 32 bits
};

namespace {

int leadingZeroBitsOfState(const SHA256_CTX& c) {
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    if (c.h[i] != 0) return n + __builtin_clz(c.h[i]);
    n += 32;
  }
  return n;
}

}  // namespace

int leadingZeroBits(const Hash32& id) {
  int n = 0;
  for (std::uint8_t b : id) {
    if (b != 0) return n + __builtin_clz(b) - 24;
    n += 8;
  }
  return n;
}

Result<std::shared_ptr<const PowPlan>> PowSearch::plan(const Event& ev, std::int64_t target) {
  if (ev.pubkey.empty()) return fail("nip13: event has no pubkey");
  // An id has 256 bits: a higher target could never be met, and the search
  // would run for as long as its context lets it.
  if (target < 1 || target > 256)
    return fail(sprintf("nip13: difficulty %lld is out of range 1..256", static_cast<long long>(target)));

  // The serialisation with the nonce tag appended, cut where the digits go.
  Event head = ev;
  head.tags.push_back({"nonce"});
  std::string full = serializeForId(head);
  std::string contentTail = "],";
  appendIdString(contentTail, ev.content);
  contentTail += ']';
  // full ends in ["nonce"] followed by contentTail; keep ["nonce" and go on.
  std::string prefix = full.substr(0, full.size() - contentTail.size() - 1);
  prefix += ",\"";

  auto plan = std::make_shared<PowPlan>();
  plan->target = static_cast<int>(target);
  plan->firstWordLimit = target >= 32 ? 0 : 0xffffffffu >> target;
  plan->suffix = "\",\"" + std::to_string(target) + "\"]" + contentTail;
  std::size_t whole = prefix.size() / 64 * 64;
  SHA256_Init(&plan->prefixState);
  SHA256_Update(&plan->prefixState, prefix.data(), whole);
  plan->hashedBytes = whole;
  plan->prefixRest = prefix.substr(whole);
  return std::shared_ptr<const PowPlan>(std::move(plan));
}

PowSearch::PowSearch(std::shared_ptr<const PowPlan> plan, std::uint64_t first, std::uint64_t step)
    : plan_(std::move(plan)), step_(step == 0 ? 1 : step) {
  layout(std::to_string(first));
}

void PowSearch::layout(const std::string& digits) {
  digits_ = digits.size();
  tail_ = plan_->prefixRest + digits + plan_->suffix;
  std::uint64_t bits = (plan_->hashedBytes + tail_.size()) * 8;
  tail_ += '\x80';
  while (tail_.size() % 64 != 56) tail_ += '\0';
  for (int i = 7; i >= 0; --i) tail_ += static_cast<char>(bits >> (8 * i));
}

// Next nonce: adds the step to the decimal digits in place.
inline void PowSearch::advance() {
  const std::size_t at = plan_->prefixRest.size();
  std::uint64_t carry = step_;
  for (std::size_t i = at + digits_; carry != 0 && i-- > at;) {
    std::uint64_t v = static_cast<std::uint64_t>(tail_[i] - '0') + carry;
    tail_[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  // One more digit: the suffix and the padding move.
  if (carry != 0) layout(std::to_string(carry) + tail_.substr(at, digits_));
}

std::optional<std::string> PowSearch::run(std::uint64_t tries) {
  const PowPlan& p = *plan_;
  const std::size_t at = p.prefixRest.size();
  SHA256_CTX work;
  for (std::uint64_t t = 0; t < tries; ++t) {
    std::memcpy(work.h, p.prefixState.h, sizeof work.h);
    const auto* tail = reinterpret_cast<const unsigned char*>(tail_.data());
    for (std::size_t b = 0; b < tail_.size() / 64; ++b) SHA256_Transform(&work, tail + 64 * b);

    if (work.h[0] <= p.firstWordLimit && leadingZeroBitsOfState(work) >= p.target) {
      std::string found(tail_, at, digits_);
      advance();
      return found;
    }
    advance();
  }
  return std::nullopt;
}

namespace {

constexpr std::uint64_t kTriesPerCheck = 10000;

// The hand-over point. Workers hold it through a shared_ptr, so a worker that
// is still running after mine() has returned touches nothing of the caller's.
struct MineShared {
  MineShared(Context c, std::shared_ptr<MineProgress> p) : ctx(std::move(c)), progress(std::move(p)) {}
  Context ctx;
  std::shared_ptr<MineProgress> progress;  // may be null
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> winner;
};

void worker(std::shared_ptr<MineShared> shared, std::shared_ptr<const PowPlan> plan, std::uint64_t first,
            std::uint64_t step) {
  PowSearch search(std::move(plan), first, step);
  while (!shared->stop.load(std::memory_order_relaxed) && !shared->ctx.done()) {
    auto found = search.run(kTriesPerCheck);
    if (!found) {
      if (shared->progress) shared->progress->tried(kTriesPerCheck);
      continue;
    }
    {
      std::lock_guard lk(shared->mu);
      if (!shared->winner) shared->winner = std::move(*found);
    }
    shared->stop.store(true, std::memory_order_relaxed);
    shared->cv.notify_all();
    return;
  }
}

thread_local std::shared_ptr<MineProgress> tScopedProgress;

// Tells the observer the search is over on every way out of mine().
struct FinishGuard {
  MineProgress* progress;
  ~FinishGuard() {
    if (progress) progress->finished();
  }
};

}  // namespace

ScopedMineProgress::ScopedMineProgress(std::shared_ptr<MineProgress> progress)
    : previous_(std::exchange(tScopedProgress, std::move(progress))) {}

ScopedMineProgress::~ScopedMineProgress() { tScopedProgress = std::move(previous_); }

Result<Tag> mine(const Context& ctx, const Event& ev, std::int64_t target, MineOptions opts) {
  auto plan = PowSearch::plan(ev, target);
  if (!plan) return fail(plan.error());
  const Error tooLong("nip13: generating proof of work took too long");
  if (ctx.done()) return fail(tooLong);

  unsigned workers = opts.workers != 0 ? opts.workers : std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  auto progress = opts.progress ? opts.progress : tScopedProgress;
  auto shared = std::make_shared<MineShared>(ctx, progress);
  if (progress) progress->started(target, workers);
  FinishGuard finish{progress.get()};
  unsigned started = 0;
  for (unsigned k = 0; k < workers; ++k) {
    try {
      std::thread(worker, shared, *plan, k, workers).detach();
      ++started;
    } catch (const std::system_error&) {
      // A worker that cannot start leaves its nonces untried; the others'
      // sequences are endless, so the search still succeeds, only slower.
    }
  }
  if (started == 0) return fail("nip13: cannot start a proof-of-work worker");

  std::unique_lock lk(shared->mu);
  while (!shared->winner) {
    if (ctx.done()) {
      shared->stop.store(true, std::memory_order_relaxed);
      return fail(tooLong);
    }
    // A deadline wakes us on time; a cancel() is noticed at the next poll.
    auto until = Context::Clock::now() + std::chrono::milliseconds(10);
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
    shared->cv.wait_until(lk, until);
  }
  shared->stop.store(true, std::memory_order_relaxed);
  return Tag{"nonce", *shared->winner, std::to_string(target)};
}

}  // namespace qb::nostr
