// NIP-13 mining speed against its ceiling, the single-stream SHA-256 block
// rate of one core. A try costs one compression when the nonce digits and the
// rest of the serialisation fit the final block, as they do for this event.
//
// Each benchmark also states its rate as a ratio to the one measured before
// it in the same run (so run them together, unfiltered; the single-threaded
// ones give "x_ceiling_cpu" too, the same on processor time):
//   BM_ShaLanes/L         "x_ceiling": L interleaved messages against the ceiling
//   BM_WideKernel/NAME    "x_ceiling": 8 or 16 messages, one per lane, against the ceiling
//   BM_PowKernel/NAME     "x_ceiling": one worker on that kernel against the ceiling
//   BM_PowWorkers/1       "x_ceiling": one worker on the chosen kernel against the ceiling
//   BM_PowWorkers/all     "x_one_worker": all workers against one
//   BM_PowScaling         "x_one_worker": the same, one and all in alternate rounds
//   BM_PowWorkerTwoBlocks "x_ceiling": one worker, two compressions a try
//   BM_MineAllWorkers/20  "x_steady": the whole miner against all workers
// The chosen kernel ("pow_kernel" in the context) is the one the miner would
// use: the fastest in a short trial, or the one QB_POW_KERNEL=NAME names
// (QB_POW_PORTABLE=1: the portable one). A kernel the processor lacks is
// skipped with a note. The wide kernels skip the rounds before the nonce's
// last four digits, so a try may cost less than a block: "x_ceiling" of a
// search counts tries against blocks.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "nostr/keys.h"
#include "nostr/nip98.h"
#include "nostr/pow.h"
#include "nostr/pow_lanes.h"

namespace {

using namespace qb::nostr;
using Clock = std::chrono::steady_clock;

// Rates measured earlier in this run, for the ratios; 0 until measured.
double gCeiling = 0;
double gCeilingCpu = 0;  // the same per second of this thread's processor time
double gOneWorker = 0;
std::atomic<double> gAllWorkers{0};

unsigned allWorkers() { return std::max(1u, std::thread::hardware_concurrency()); }

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and processor time of a single-threaded benchmark. On a machine
// shared with other work the wall-time ratio "x_ceiling" takes in whatever
// share of a processor each benchmark got; "x_ceiling_cpu" counts only the
// time this thread ran, so it holds up better under load.
struct Timed {
  Clock::time_point wall = Clock::now();
  double cpu = threadCpuSeconds();

  void ratios(benchmark::State& st, double units) const {
    if (gCeiling > 0) st.counters["x_ceiling"] = units / seconds(wall) / gCeiling;
    if (gCeilingCpu > 0) st.counters["x_ceiling_cpu"] = units / (threadCpuSeconds() - cpu) / gCeilingCpu;
  }
};

// A mailbox-creation header's event: fixed key, time, URL, method and body.
Event fixedEvent(std::int64_t createdAt = 1700000000) {
  auto sk = SecretKey::parse("67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");
  if (!sk) std::abort();
  Event ev = authEvent(sk->publicKeyHex(), "POST", "http://127.0.0.1:8080/v1/mailbox", "{}",
                       AuthOptions{.createdAt = createdAt});
  ev.tags[2][1] = "0123456789abcdef";  // the "n" tag, random in real headers
  return ev;
}

// The ceiling: 64-byte blocks compressed per second by one core, one stream.
void BM_Sha256Block(benchmark::State& st) {
  unsigned char block[64];
  for (int i = 0; i < 64; ++i) block[i] = static_cast<unsigned char>(i);
  SHA256_CTX c;
  SHA256_Init(&c);
  constexpr int kPerIteration = 1000;
  const Timed timed;
  for (auto _ : st) {
    for (int i = 0; i < kPerIteration; ++i) SHA256_Transform(&c, block);
    benchmark::DoNotOptimize(c.h[0]);
  }
  const double blocks = static_cast<double>(st.iterations()) * kPerIteration;
  gCeilingCpu = blocks / (threadCpuSeconds() - timed.cpu);
  gCeiling = blocks / seconds(timed.wall);
  st.counters["blocks/s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Block)->UseRealTime();

// Marks the benchmark skipped, with a note, where the kernel cannot run.
bool skippedWithoutKernel(benchmark::State& st, PowKernel kernel) {
  if (powKernelAvailable(kernel)) return false;
  const std::string why = std::string("this processor or build lacks the ") + powKernelName(kernel) + " kernel";
  st.SkipWithError(why.c_str());
  return true;
}

// The lane kernel alone: L independent one-block messages per call.
void BM_ShaLanes(benchmark::State& st) {
  if (skippedWithoutKernel(st, PowKernel::ShaLanes)) return;
  const int lanes = static_cast<int>(st.range(0));
  alignas(64) unsigned char input[kMaxShaLanes][64];
  const unsigned char* msgs[kMaxShaLanes];
  for (int j = 0; j < kMaxShaLanes; ++j) {
    for (int i = 0; i < 64; ++i) input[j][i] = static_cast<unsigned char>(i + j);
    msgs[j] = input[j];
  }
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint32_t out[kMaxShaLanes][8];
  constexpr int kPerIteration = 1000;
  const Timed timed;
  for (auto _ : st) {
    for (int i = 0; i < kPerIteration; ++i) {
      sha256Lanes(state, msgs, lanes, 1, out);
      state[0] = out[0][0];  // one call's result feeds the next, as in a search
    }
    benchmark::DoNotOptimize(out);
  }
  const double blocks = static_cast<double>(st.iterations()) * kPerIteration * lanes;
  st.counters["blocks/s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
  timed.ratios(st, blocks);
}
BENCHMARK(BM_ShaLanes)->DenseRange(1, kMaxShaLanes)->UseRealTime();

#if defined(QB_POW_WIDE)
// A wide kernel alone: one-block messages, the digits in the first word so
// that no round is skipped: the plain compression rate.
void BM_WideKernel(benchmark::State& st, PowKernel kernel) {
  if (skippedWithoutKernel(st, kernel)) return;
  const bool wide16 = kernel == PowKernel::Avx512Wide;
  const int lanes = wide16 ? kAvx512WideLanes : kAvx2WideLanes;
  auto* const compress = wide16 ? powWideAvx512 : powWideAvx2;
  PowWideJob job;
  const std::uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(job.init, iv, sizeof iv);
  for (int i = 1; i < 16; ++i) job.words[i] = 0x01010101u * static_cast<std::uint32_t>(i);
  powWidePrepare(job);
  alignas(64) std::uint32_t out[8 * kAvx512WideLanes];
  constexpr int kPerIteration = 1000;
  const Timed timed;
  for (auto _ : st) {
    for (int i = 0; i < kPerIteration; ++i) {
      compress(job, static_cast<std::uint32_t>(i), 1, out);
      benchmark::DoNotOptimize(out);
    }
  }
  const double blocks = static_cast<double>(st.iterations()) * kPerIteration * lanes;
  st.counters["blocks/s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
  timed.ratios(st, blocks);
}
BENCHMARK_CAPTURE(BM_WideKernel, avx2, PowKernel::Avx2Wide)->UseRealTime();
BENCHMARK_CAPTURE(BM_WideKernel, avx512, PowKernel::Avx512Wide)->UseRealTime();
#endif

// One worker walking 0, 1, 2, ... on the given kernel, whatever was chosen.
void BM_PowKernel(benchmark::State& st, PowKernel kernel) {
  if (skippedWithoutKernel(st, kernel)) return;
  auto plan = PowSearch::plan(fixedEvent(), 256);
  if (!plan) std::abort();
  PowSearch search(*plan, 0, 1, kernel);
  constexpr std::uint64_t kPerIteration = 10000;
  const Timed timed;
  for (auto _ : st) benchmark::DoNotOptimize(search.run(kPerIteration));
  const double tries = static_cast<double>(st.iterations() * kPerIteration);
  st.counters["tries/s"] = benchmark::Counter(tries, benchmark::Counter::kIsRate);
  timed.ratios(st, tries);
}
BENCHMARK_CAPTURE(BM_PowKernel, portable, PowKernel::Portable)->UseRealTime();
BENCHMARK_CAPTURE(BM_PowKernel, sha, PowKernel::ShaLanes)->UseRealTime();
BENCHMARK_CAPTURE(BM_PowKernel, avx2, PowKernel::Avx2Wide)->UseRealTime();
BENCHMARK_CAPTURE(BM_PowKernel, avx512, PowKernel::Avx512Wide)->UseRealTime();

// The miner's inner loop: worker k of W walks k, k+W, ... with a target no
// id reaches, so every try is counted. Each worker is a thread of its own
// for the whole benchmark; a round starts the first `active` of them
// together and ends when the last is done, so the rate is all tries over
// wall time, as in the miner. Waiting threads sleep (atomic wait), leaving
// every core to the workers; each worker checks the clock as often as the
// miner checks for a stop. A worker alone walks 0, 1, 2, ... as the miner
// with one worker does.
class WorkerPool {
 public:
  WorkerPool(std::shared_ptr<const PowPlan> plan, unsigned workers) : workers_(workers) {
    for (unsigned k = 0; k < workers; ++k) threads_.emplace_back([this, plan, k] { serve(plan, k); });
  }
  ~WorkerPool() {
    quit_.store(true, std::memory_order_release);
    round_.fetch_add(1, std::memory_order_acq_rel);
    round_.notify_all();
    for (auto& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned workers() const { return workers_; }

  // One round of `length` with workers 0..active-1: the tries they made.
  // With a cpu, worker 0 runs on that processor alone for the round.
  std::uint64_t round(unsigned active, Clock::duration length, int cpu = -1) {
    cpu_.store(cpu, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    tries_.store(0, std::memory_order_relaxed);
    active_.store(active, std::memory_order_relaxed);
    until_.store((Clock::now() + length).time_since_epoch().count(), std::memory_order_release);
    round_.fetch_add(1, std::memory_order_acq_rel);
    round_.notify_all();
    for (unsigned d; (d = done_.load(std::memory_order_acquire)) != active;) done_.wait(d, std::memory_order_acquire);
    return tries_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint64_t kPerCheck = 10000;  // as the miner checks for a stop

  void serve(const std::shared_ptr<const PowPlan>& plan, unsigned k) {
    PowSearch walk(plan, k, workers_);
    PowSearch alone(plan, 0, 1);
    cpu_set_t anywhere;
    CPU_ZERO(&anywhere);
    pthread_getaffinity_np(pthread_self(), sizeof anywhere, &anywhere);
    std::uint64_t seen = 0;
    for (;;) {
      round_.wait(seen, std::memory_order_acquire);
      if (quit_.load(std::memory_order_acquire)) return;
      seen = round_.load(std::memory_order_acquire);
      const unsigned active = active_.load(std::memory_order_relaxed);
      if (k >= active) continue;
      PowSearch& search = active == 1 ? alone : walk;
      const int cpu = cpu_.load(std::memory_order_relaxed);
      if (k == 0 && cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      }
      const Clock::time_point end{Clock::duration{until_.load(std::memory_order_acquire)}};
      std::uint64_t mine = 0;
      do {
        benchmark::DoNotOptimize(search.run(kPerCheck));
        mine += kPerCheck;
      } while (Clock::now() < end);
      if (k == 0 && cpu >= 0) pthread_setaffinity_np(pthread_self(), sizeof anywhere, &anywhere);
      tries_.fetch_add(mine, std::memory_order_relaxed);
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == active) done_.notify_one();
    }
  }

  const unsigned workers_;
  std::atomic<std::uint64_t> round_{0};
  std::atomic<unsigned> active_{0};
  std::atomic<int> cpu_{-1};
  std::atomic<Clock::rep> until_{0};
  std::atomic<unsigned> done_{0};
  std::atomic<std::uint64_t> tries_{0};
  std::atomic<bool> quit_{false};
  std::vector<std::thread> threads_;
};

constexpr auto kRound = std::chrono::milliseconds(50);

std::shared_ptr<const PowPlan> fixedPlan() {
  auto plan = PowSearch::plan(fixedEvent(), 256);
  if (!plan) std::abort();
  return *plan;
}

void BM_PowWorkers(benchmark::State& st) {
  const unsigned workers = static_cast<unsigned>(st.range(0));
  WorkerPool pool(fixedPlan(), workers);
  double total = 0;
  const auto start = Clock::now();
  for (auto _ : st) total += static_cast<double>(pool.round(workers, kRound));
  const double rate = total / seconds(start);
  st.counters["tries/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  if (workers == 1) {
    gOneWorker = rate;
    if (gCeiling > 0) st.counters["x_ceiling"] = rate / gCeiling;
  } else {
    gAllWorkers = rate;
    if (gOneWorker > 0) st.counters["x_one_worker"] = rate / gOneWorker;
  }
}
BENCHMARK(BM_PowWorkers)->Arg(1)->UseRealTime();
BENCHMARK(BM_PowWorkers)->Arg(static_cast<int>(allWorkers()))->UseRealTime();

// All workers against one, measured in turns: a round of one worker, a round
// of all, over and over (the order flipped every other time), so that both
// rates see the same machine. The lone worker takes each processor in turn
// and its rate is the mean over them: on a virtual machine one core can run
// a third slower than the other for minutes (a busy neighbour on the host),
// and a lone thread that happens to sit on the fast or the slow one would
// make the ratio about 1.75 or 2.3 by luck. The two separate benchmarks above
// take in that luck and the drift between them.
void BM_PowScaling(benchmark::State& st) {
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) std::abort();
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  WorkerPool pool(fixedPlan(), allWorkers());
  std::vector<double> oneTries(cpus.size()), oneTime(cpus.size());
  double all = 0, allTime = 0;
  std::size_t turn = 0;
  auto timed = [&pool](unsigned active, int cpu, double& tries, double& time) {
    const auto t0 = Clock::now();
    tries += static_cast<double>(pool.round(active, kRound, cpu));
    time += seconds(t0);
  };
  for (auto _ : st) {
    const std::size_t c = turn % cpus.size();
    const bool oneFirst = turn / cpus.size() % 2 == 0;
    if (oneFirst) timed(1, cpus[c], oneTries[c], oneTime[c]);
    timed(pool.workers(), -1, all, allTime);
    if (!oneFirst) timed(1, cpus[c], oneTries[c], oneTime[c]);
    ++turn;
  }
  double one = 0;
  for (std::size_t c = 0; c < cpus.size(); ++c) {
    const double rate = oneTime[c] > 0 ? oneTries[c] / oneTime[c] : 0;
    st.counters["one_worker_cpu" + std::to_string(cpus[c]) + "_tries/s"] = rate;
    one += rate / static_cast<double>(cpus.size());
  }
  st.counters["one_worker_tries/s"] = one;
  st.counters["all_workers_tries/s"] = all / allTime;
  if (one > 0) st.counters["x_one_worker"] = all / allTime / one;
}
BENCHMARK(BM_PowScaling)->UseRealTime()->MinTime(3.0);

// One worker on an event whose tail takes two blocks, the digits in the
// first: a try costs two compressions, so its ceiling is half the block rate.
// The URL is lengthened until the nonce digits sit 44 bytes into a block.
void BM_PowWorkerTwoBlocks(benchmark::State& st) {
  Event ev = fixedEvent();
  for (int pad = 0; pad < 64; ++pad, ev.tags[0][1] += 'x') {
    Event probe = ev;
    probe.tags.push_back({"nonce", "0", "256"});
    const std::string s = serializeForId(probe);
    if ((s.find("[\"nonce\",\"") + 10) % 64 == 44) break;
  }
  auto plan = PowSearch::plan(ev, 256);
  if (!plan) std::abort();
  PowSearch search(*plan, 0, 1);
  constexpr std::uint64_t kPerIteration = 10000;
  const Timed timed;
  for (auto _ : st) benchmark::DoNotOptimize(search.run(kPerIteration));
  const double tries = static_cast<double>(st.iterations() * kPerIteration);
  st.counters["tries/s"] = benchmark::Counter(tries, benchmark::Counter::kIsRate);
  timed.ratios(st, 2 * tries);
}
BENCHMARK(BM_PowWorkerTwoBlocks)->UseRealTime();

// The whole miner with one worker per logical processor, thread start and
// hand-over included. Workers advance in step, so when the winning nonce is
// N about N+1 nonces have been tried in all.
void BM_MineAllWorkers(benchmark::State& st) {
  const std::int64_t difficulty = st.range(0);
  std::int64_t createdAt = 1700000000;
  double tries = 0;
  const auto start = Clock::now();
  for (auto _ : st) {
    auto tag = mine(qb::Context::background(), fixedEvent(createdAt++), difficulty);
    if (!tag) std::abort();
    tries += static_cast<double>(std::stoull((*tag)[1]) + 1);
  }
  st.counters["tries/s"] = benchmark::Counter(tries, benchmark::Counter::kIsRate);
  st.counters["workers"] = allWorkers();
  if (gAllWorkers > 0) st.counters["x_steady"] = tries / seconds(start) / gAllWorkers;
}
BENCHMARK(BM_MineAllWorkers)->Arg(20)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  if (auto k = requestedPowKernel(env("QB_POW_KERNEL"), env("QB_POW_PORTABLE"))) usePowKernel(*k);
  benchmark::AddCustomContext("pow_kernel", powKernelName(powKernel()));
  benchmark::AddCustomContext("pow_kernel_measured_best", powKernelName(bestPowKernel()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
