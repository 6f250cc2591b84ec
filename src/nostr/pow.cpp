#define OPENSSL_SUPPRESS_DEPRECATED
#include "nostr/pow.h"

#include <openssl/sha.h>

#if defined(QB_POW_SHA_LANES)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "nostr/pow_lanes.h"

namespace qb::nostr {

struct PowPlan {
  SHA256_CTX prefixState;         // after every whole block of the constant prefix
  std::uint64_t hashedBytes = 0;  // bytes absorbed into prefixState
  std::string prefixRest;         // the prefix bytes after them (fewer than 64)
  std::string suffix;             // everything after the nonce digits
  int target = 0;
  std::uint32_t firstWordLimit = 0;  // cheap reject on the first 32 bits
};

namespace {

std::uint32_t rotr(std::uint32_t x, int n) { return x >> n | x << (32 - n); }

int leadingZeroBitsOfState(const std::uint32_t* h) {
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    if (h[i] != 0) return n + __builtin_clz(h[i]);
    n += 32;
  }
  return n;
}

// Tries in flight per worker on the lane kernel.
constexpr int kLanes = 4;
static_assert(kLanes <= kMaxShaLanes);

#if defined(QB_POW_SHA_LANES)
bool processorHasShaLanes() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if ((c & bit_SSSE3) == 0 || (c & bit_SSE4_1) == 0) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_SHA) != 0;
}
#endif

using Clock = std::chrono::steady_clock;

// An event shaped like an authorization header, its last four nonce digits
// in the middle of their block: the wide kernels skip about half of the
// rounds they could skip at best, neither the best case nor the worst.
std::shared_ptr<const PowPlan> trialPlan() {
  Event ev;
  ev.kind = 27235;
  ev.pubkey = std::string(64, '7');
  ev.created_at = 1700000000;
  ev.tags = {{"u", "https://mail.example/v1/mailbox"}, {"method", "POST"}};
  for (int pad = 0; pad < 64; ++pad, ev.tags[0][1] += 'x') {
    auto plan = PowSearch::plan(ev, 256);
    if (!plan) break;
    // The trial's nonces have seven digits.
    if (((*plan)->prefixRest.size() + 3) % 64 == 28) return *plan;
  }
  return *PowSearch::plan(ev, 256);
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Tries per second of this thread's processor time: on a busy machine a
// slice of wall time may lose the processor part-way, and a kernel measured
// so would lose to a slower one that kept it. Wall time only bounds the
// trial where the thread hardly runs at all.
double triesPerSecond(const std::shared_ptr<const PowPlan>& plan, PowKernel kernel, double slice) {
  PowSearch search(plan, 1000000, 1, kernel);
  std::uint64_t tries = 0;
  const double start = threadCpuSeconds();
  const auto giveUp = Clock::now() + std::chrono::milliseconds(20);
  double spent = 0;
  do {
    (void)search.run(1024);
    tries += 1024;
  } while ((spent = threadCpuSeconds() - start) < slice && Clock::now() < giveUp);
  return spent > 0 ? static_cast<double>(tries) / spent : 0;
}

// Each available kernel runs for a millisecond of processor time, three
// times over in turns, and keeps its best rate, so that every kernel meets
// the same weather (a neighbour's load on the same core, say).
PowKernel measureBestKernel() {
  std::vector<PowKernel> candidates;
  for (PowKernel k : kPowKernels)
    if (powKernelAvailable(k)) candidates.push_back(k);
  if (candidates.size() == 1) return candidates[0];
  const auto plan = trialPlan();
  std::vector<double> best(candidates.size(), 0);
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < candidates.size(); ++i)
      best[i] = std::max(best[i], triesPerSecond(plan, candidates[i], 1e-3));
  std::size_t pick = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i)
    if (best[i] > best[pick]) pick = i;
  return candidates[pick];
}

constexpr int kNoKernel = -1;
std::atomic<int> gKernel{kNoKernel};  // set by usePowKernel; else the initial one

}  // namespace

const char* powKernelName(PowKernel kernel) {
  switch (kernel) {
    case PowKernel::Portable: return "portable";
    case PowKernel::ShaLanes: return "sha";
    case PowKernel::Avx2Wide: return "avx2";
    case PowKernel::Avx512Wide: return "avx512";
  }
  return "?";
}

std::optional<PowKernel> powKernelByName(std::string_view name) {
  for (PowKernel k : kPowKernels)
    if (name == powKernelName(k)) return k;
  return std::nullopt;
}

bool powKernelAvailable(PowKernel kernel) {
  switch (kernel) {
    case PowKernel::Portable: return true;
    case PowKernel::ShaLanes: {
#if defined(QB_POW_SHA_LANES)
      static const bool has = processorHasShaLanes();
      return has;
#else
      return false;
#endif
    }
    // These also ask whether the operating system saves the wider registers.
#if defined(QB_POW_WIDE)
    case PowKernel::Avx2Wide: {
      static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
      return has;
    }
    case PowKernel::Avx512Wide: {
      static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
      return has;
    }
#else
    case PowKernel::Avx2Wide:
    case PowKernel::Avx512Wide: return false;
#endif
  }
  return false;
}

PowKernel bestPowKernel() {
  static const PowKernel best = measureBestKernel();
  return best;
}

PowKernel powKernel() {
  const int chosen = gKernel.load(std::memory_order_relaxed);
  if (chosen != kNoKernel) return static_cast<PowKernel>(chosen);
  return bestPowKernel();
}

std::optional<PowKernel> requestedPowKernel(std::string_view name, std::string_view portable) {
  if (!name.empty())
    if (auto k = powKernelByName(name); k && powKernelAvailable(*k)) return k;
  if (!portable.empty() && portable != "0") return PowKernel::Portable;
  return std::nullopt;
}

void usePowKernel(PowKernel kernel) {
  if (!powKernelAvailable(kernel)) kernel = PowKernel::Portable;
  gKernel.store(static_cast<int>(kernel), std::memory_order_relaxed);
}

alignas(16) const std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256ScheduleWithConstants(const unsigned char block[64], std::uint32_t out[64]) {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t)
    w[t] = static_cast<std::uint32_t>(block[4 * t]) << 24 | static_cast<std::uint32_t>(block[4 * t + 1]) << 16 |
           static_cast<std::uint32_t>(block[4 * t + 2]) << 8 | static_cast<std::uint32_t>(block[4 * t + 3]);
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  for (int t = 0; t < 64; ++t) out[t] = w[t] + kSha256RoundConstants[t];
}

void sha256Lanes(const std::uint32_t init[8], const unsigned char* const* msgs, int lanes, std::size_t blocks,
                 std::uint32_t (*out)[8], [[maybe_unused]] const std::uint32_t* sharedLast) {
#if defined(QB_POW_SHA_LANES)
  if (powKernelAvailable(PowKernel::ShaLanes)) return sha256LanesShaExt(init, msgs, lanes, blocks, out, sharedLast);
#endif
  for (int j = 0; j < lanes; ++j) {
    SHA256_CTX c;
    std::memcpy(c.h, init, sizeof c.h);
    for (std::size_t b = 0; b < blocks; ++b) SHA256_Transform(&c, msgs[j] + 64 * b);
    std::memcpy(out[j], c.h, sizeof c.h);
  }
}

void powWidePrepare(PowWideJob& job) {
  std::uint32_t v[8];
  std::memcpy(v, job.init, sizeof v);
  for (int t = 0; t < job.at / 4; ++t) {
    const std::uint32_t e = v[4], a = v[0];
    const std::uint32_t t1 = v[7] + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & v[5]) ^ (~e & v[6])) +
                             kSha256RoundConstants[t] + job.words[t];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
    for (int i = 7; i > 0; --i) v[i] = v[i - 1];
    v[4] += t1;
    v[0] = t1 + t2;
  }
  std::memcpy(job.mid, v, sizeof v);

  // The schedule with the digits' bytes zero: right wherever no digit reaches.
  for (int b = 0; b < job.varBlocks; ++b) {
    const std::uint64_t vary = powWideVaryingSchedule(powWideVaryingWords(b == 0 ? job.at / 4 : 0));
    std::uint32_t w[64];
    std::memcpy(w, job.words + 16 * b, 16 * sizeof w[0]);
    for (int t = 0; t < 64; ++t) {
      std::uint32_t sum = 0;
      if (t < 16) {
        sum = w[t];
      } else {
        const std::uint32_t terms[4] = {rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10), w[t - 7],
                                        rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3), w[t - 16]};
        const int from[4] = {t - 2, t - 7, t - 15, t - 16};
        for (int k = 0; k < 4; ++k)
          if ((vary >> from[k] & 1) == 0) sum += terms[k];
        w[t] = terms[0] + terms[1] + terms[2] + terms[3];
      }
      job.fixed[b][t] = (vary >> t & 1) != 0 ? sum : sum + kSha256RoundConstants[t];
    }
  }
}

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
    : PowSearch(std::move(plan), first, step, powKernel()) {}

PowSearch::PowSearch(std::shared_ptr<const PowPlan> plan, std::uint64_t first, std::uint64_t step, PowKernel kernel)
    : plan_(std::move(plan)), step_(step == 0 ? 1 : step), kernel_(kernel) {
  switch (kernel_) {
    case PowKernel::Portable: lanes_ = 1; break;
    case PowKernel::ShaLanes: lanes_ = kLanes; break;
#if defined(QB_POW_WIDE)
    case PowKernel::Avx2Wide: lanes_ = kAvx2WideLanes; break;
    case PowKernel::Avx512Wide: lanes_ = kAvx512WideLanes; break;
#else
    default: kernel_ = PowKernel::Portable; break;
#endif
  }
  tails_.resize(kernel_ == PowKernel::ShaLanes ? static_cast<std::size_t>(lanes_) : 1);
  place(std::to_string(first));
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

std::uint32_t lastFourDigits(const char* end) {
  return static_cast<std::uint32_t>((end[-4] - '0') * 1000 + (end[-3] - '0') * 100 + (end[-2] - '0') * 10 +
                                    (end[-1] - '0'));
}

}  // namespace

void PowSearch::layout(Tail& tail, const std::string& digits) const {
  tail.digits = digits.size();
  tail.bytes = plan_->prefixRest + digits + plan_->suffix;
  std::uint64_t bits = (plan_->hashedBytes + tail.bytes.size()) * 8;
  tail.bytes += '\x80';
  while (tail.bytes.size() % 64 != 56) tail.bytes += '\0';
  for (int i = 7; i >= 0; --i) tail.bytes += static_cast<char>(bits >> (8 * i));
  // A last block past the digits is the same for every nonce of this length.
  tail.lastIsConstant = plan_->prefixRest.size() + tail.digits <= tail.bytes.size() - 64;
  if (tail.lastIsConstant)
    sha256ScheduleWithConstants(reinterpret_cast<const unsigned char*>(tail.bytes.data()) + tail.bytes.size() - 64,
                                tail.lastSchedule.data());
  if (tail.digits >= 4) tail.low = lastFourDigits(tail.bytes.data() + plan_->prefixRest.size() + tail.digits);
}

// Adds to the decimal digits in place. Most steps change only the last four
// digits, written from their value; a carry past them goes digit by digit,
// and a carry out of the top digit lays the tail out anew, since the suffix
// and the padding move.
inline void PowSearch::advance(Tail& tail, std::uint64_t by) const {
  char* end = tail.bytes.data() + plan_->prefixRest.size() + tail.digits;
  if (tail.digits >= 4 && by < 10000 && tail.low + by < 10000) {
    tail.low += static_cast<std::uint32_t>(by);
    std::memcpy(end - 4, kDigitPairs + 2 * (tail.low / 100), 2);
    std::memcpy(end - 2, kDigitPairs + 2 * (tail.low % 100), 2);
    return;
  }
  std::uint64_t carry = by;
  for (char* d = end; carry != 0 && d-- != end - tail.digits;) {
    std::uint64_t v = static_cast<std::uint64_t>(*d - '0') + carry;
    *d = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  if (carry != 0) {
    layout(tail, std::to_string(carry) + digitsOf(tail));
  } else if (tail.digits >= 4) {
    tail.low = lastFourDigits(end);
  }
}

std::string PowSearch::digitsOf(const Tail& tail) const {
  return tail.bytes.substr(plan_->prefixRest.size(), tail.digits);
}

// Lays the lanes out on consecutive nonces of the walk, from `first` on.
void PowSearch::place(const std::string& first) {
  layout(tails_[0], first);
  for (std::size_t j = 1; j < tails_.size(); ++j) {
    tails_[j] = tails_[j - 1];
    advance(tails_[j], step_);
  }
}

std::optional<std::string> PowSearch::run(std::uint64_t tries) {
  switch (kernel_) {
    case PowKernel::ShaLanes: return runLanes(tries);
    case PowKernel::Avx2Wide:
    case PowKernel::Avx512Wide: return runWide(tries);
    case PowKernel::Portable: break;
  }
  return runOneByOne(tries);
}

std::optional<std::string> PowSearch::runOneByOne(std::uint64_t tries) {
  const PowPlan& p = *plan_;
  Tail& tail = tails_[0];
  SHA256_CTX work;
  for (std::uint64_t t = 0; t < tries; ++t) {
    std::memcpy(work.h, p.prefixState.h, sizeof work.h);
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.bytes.data());
    for (std::size_t b = 0; b < tail.bytes.size() / 64; ++b) SHA256_Transform(&work, bytes + 64 * b);

    if (work.h[0] <= p.firstWordLimit && leadingZeroBitsOfState(work.h) >= p.target) {
      std::string found = digitsOf(tail);
      advance(tail, step_);
      return found;
    }
    advance(tail, step_);
  }
  return std::nullopt;
}

std::optional<std::string> PowSearch::runLanes(std::uint64_t tries) {
  const PowPlan& p = *plan_;
  const auto lanes = static_cast<std::uint64_t>(lanes_);
  const unsigned char* msgs[kMaxShaLanes];
  std::uint32_t out[kMaxShaLanes][8];
  std::uint32_t init[8];
  std::memcpy(init, p.prefixState.h, sizeof init);
  for (std::uint64_t t = 0; t < tries;) {
    // Near a new decimal length the lanes' tails may differ in size; then
    // they go one by one, which happens a handful of times per length.
    const std::size_t size = tails_[0].bytes.size();
    bool sameSize = true;
    bool sameDigits = true;
    for (int j = 0; j < lanes_; ++j) {
      msgs[j] = reinterpret_cast<const unsigned char*>(tails_[j].bytes.data());
      sameSize = sameSize && tails_[j].bytes.size() == size;
      sameDigits = sameDigits && tails_[j].digits == tails_[0].digits;
    }
    if (sameSize) {
      const bool shareLast = sameDigits && tails_[0].lastIsConstant;
      sha256Lanes(init, msgs, lanes_, size / 64, out, shareLast ? tails_[0].lastSchedule.data() : nullptr);
    } else {
      for (int j = 0; j < lanes_; ++j) sha256Lanes(init, &msgs[j], 1, tails_[j].bytes.size() / 64, &out[j]);
    }

    // Only the first `take` lanes count when fewer tries are left; lanes are
    // in walk order, so the first hit among them is the walk's first.
    const std::uint64_t take = tries - t < lanes ? tries - t : lanes;
    for (std::uint64_t j = 0; j < take; ++j) {
      if (out[j][0] <= p.firstWordLimit && leadingZeroBitsOfState(out[j]) >= p.target) {
        std::string found = digitsOf(tails_[j]);
        Tail next = tails_[j];
        advance(next, step_);
        place(digitsOf(next));
        return found;
      }
    }
    if (take == lanes) {
      for (auto& tail : tails_) advance(tail, step_ * lanes);
    } else {
      place(digitsOf(tails_[take]));
    }
    t += take;
  }
  return std::nullopt;
}

// The job for the nonces that share tails_[0]'s digits but its last four.
void PowSearch::prepareWideJob() {
  const Tail& tail = tails_[0];
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.bytes.data());
  const std::size_t at = plan_->prefixRest.size() + tail.digits - 4;
  const std::size_t first = at / 64;
  job_.at = static_cast<int>(at % 64);
  job_.varBlocks = job_.at + 4 > 64 ? 2 : 1;
  SHA256_CTX c;
  std::memcpy(c.h, plan_->prefixState.h, sizeof c.h);
  for (std::size_t b = 0; b < first; ++b) SHA256_Transform(&c, bytes + 64 * b);
  std::memcpy(job_.init, c.h, sizeof job_.init);
  const unsigned char* var = bytes + 64 * first;
  for (int i = 0; i < 16 * job_.varBlocks; ++i)
    job_.words[i] = static_cast<std::uint32_t>(var[4 * i]) << 24 | static_cast<std::uint32_t>(var[4 * i + 1]) << 16 |
                    static_cast<std::uint32_t>(var[4 * i + 2]) << 8 | static_cast<std::uint32_t>(var[4 * i + 3]);
  for (int k = job_.at; k < job_.at + 4; ++k) job_.words[k / 4] &= ~(0xffu << (24 - 8 * (k % 4)));
  const std::size_t afterFirst = first + static_cast<std::size_t>(job_.varBlocks);
  job_.afterBlocks = tail.bytes.size() / 64 - afterFirst;
  after_.resize(64 * job_.afterBlocks);
  for (std::size_t b = 0; b < job_.afterBlocks; ++b)
    sha256ScheduleWithConstants(bytes + 64 * (afterFirst + b), after_.data() + 64 * b);
  job_.after = after_.data();
  job_.limit = plan_->firstWordLimit;
  powWidePrepare(job_);
  jobStale_ = false;
}

// Lane j of a call tries the walk's j-th nonce from here. A call needs the
// lanes' nonces to differ in their last four digits only; the few tries
// where they would not (a carry past those digits, nonces under 1000, a
// step of 10000 or more) go one by one.
std::optional<std::string> PowSearch::runWide(std::uint64_t tries) {
#if defined(QB_POW_WIDE)
  const PowPlan& p = *plan_;
  const auto lanes = static_cast<std::uint64_t>(lanes_);
  auto* const kernel = kernel_ == PowKernel::Avx512Wide ? powWideAvx512 : powWideAvx2;
  alignas(64) std::uint32_t out[8 * kAvx512WideLanes];
  Tail& tail = tails_[0];
  for (std::uint64_t t = 0; t < tries;) {
    if (tail.digits < 4 || step_ >= 10000 || tail.low + (lanes - 1) * step_ >= 10000) {
      auto found = runOneByOne(1);
      jobStale_ = true;
      if (found) return found;
      ++t;
      continue;
    }
    if (jobStale_) prepareWideJob();
    std::uint32_t hits = kernel(job_, tail.low, static_cast<std::uint32_t>(step_), out);
    // Only the first `take` lanes count when fewer tries are left.
    const std::uint64_t take = std::min(lanes, tries - t);
    if (take < 64) hits &= static_cast<std::uint32_t>((std::uint64_t{1} << take) - 1);
    for (; hits != 0; hits &= hits - 1) {
      const auto j = static_cast<std::uint64_t>(std::countr_zero(hits));
      std::uint32_t h[8];
      for (int i = 0; i < 8; ++i) h[i] = out[i * lanes_ + j];
      if (leadingZeroBitsOfState(h) < p.target) continue;
      if (j > 0) advance(tail, j * step_);
      std::string found = digitsOf(tail);
      advance(tail, step_);
      jobStale_ = true;
      return found;
    }
    if (tail.low + take * step_ >= 10000) jobStale_ = true;
    advance(tail, take * step_);
    t += take;
  }
  return std::nullopt;
#else
  return runOneByOne(tries);
#endif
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
  while (!shared->stop.load(std::memory_order_relaxed) && !shared->ctx.ended()) {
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

// Tells the observer the search is over on every way out of mine().
struct FinishGuard {
  MineProgress* progress;
  ~FinishGuard() {
    if (progress) progress->finished();
  }
};

}  // namespace

Result<Tag> mine(const Context& ctx, const Event& ev, std::int64_t target, MineOptions opts) {
  auto plan = PowSearch::plan(ev, target);
  if (!plan) return fail(plan.error());
  // The first search of the process may measure the kernels: here, before
  // any worker competes for the processors.
  (void)powKernel();
  const Error tooLong("nip13: generating proof of work took too long");
  if (ctx.ended()) return fail(tooLong);

  unsigned workers = opts.workers != 0 ? opts.workers : std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  auto progress = std::move(opts.progress);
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
    if (ctx.ended()) {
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
