// NIP-13 mining speed against its ceiling, the SHA-256 block rate of one core.
// A try costs one compression when the nonce digits and the rest of the
// serialisation fit the final block, as they do for this event.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <thread>

#include "base/context.h"
#include "nostr/keys.h"
#include "nostr/nip98.h"
#include "nostr/pow.h"

namespace {

using namespace qb::nostr;

// A mailbox-creation header's event: fixed key, time, URL, method and body.
Event fixedEvent(std::int64_t createdAt = 1700000000) {
  auto sk = SecretKey::parse("67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");
  if (!sk) std::abort();
  Event ev = authEvent(sk->publicKeyHex(), "POST", "http://127.0.0.1:8080/v1/mailbox", "{}",
                       AuthOptions{.createdAt = createdAt});
  ev.tags[2][1] = "0123456789abcdef";  // the "n" tag, random in real headers
  return ev;
}

// The ceiling: 64-byte blocks compressed per second by one core.
void BM_Sha256Block(benchmark::State& st) {
  unsigned char block[64];
  for (int i = 0; i < 64; ++i) block[i] = static_cast<unsigned char>(i);
  SHA256_CTX c;
  SHA256_Init(&c);
  constexpr int kPerIteration = 1000;
  for (auto _ : st) {
    for (int i = 0; i < kPerIteration; ++i) SHA256_Transform(&c, block);
    benchmark::DoNotOptimize(c.h[0]);
  }
  st.counters["blocks/s"] = benchmark::Counter(static_cast<double>(st.iterations()) * kPerIteration,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Block);

// The miner's inner loop: each benchmark thread is one worker k of W walking
// k, k+W, ... with a target no id reaches, so every try is counted.
void BM_PowWorkers(benchmark::State& st) {
  auto plan = PowSearch::plan(fixedEvent(), 256);
  if (!plan) std::abort();
  PowSearch search(*plan, static_cast<std::uint64_t>(st.thread_index()), static_cast<std::uint64_t>(st.threads()));
  constexpr std::uint64_t kPerIteration = 10000;
  for (auto _ : st) benchmark::DoNotOptimize(search.run(kPerIteration));
  st.counters["tries/s"] = benchmark::Counter(static_cast<double>(st.iterations() * kPerIteration),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowWorkers)->Threads(1)->UseRealTime();
BENCHMARK(BM_PowWorkers)->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))->UseRealTime();

// The whole miner with one worker per logical processor, thread start and
// hand-over included. Workers advance in step, so when the winning nonce is
// N about N+1 nonces have been tried in all.
void BM_MineAllWorkers(benchmark::State& st) {
  const std::int64_t difficulty = st.range(0);
  std::int64_t createdAt = 1700000000;
  double tries = 0;
  for (auto _ : st) {
    auto tag = mine(qb::Context::background(), fixedEvent(createdAt++), difficulty);
    if (!tag) std::abort();
    tries += static_cast<double>(std::stoull((*tag)[1]) + 1);
  }
  st.counters["tries/s"] = benchmark::Counter(tries, benchmark::Counter::kIsRate);
  st.counters["workers"] = std::max(1u, std::thread::hardware_concurrency());
}
BENCHMARK(BM_MineAllWorkers)->Arg(20)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
