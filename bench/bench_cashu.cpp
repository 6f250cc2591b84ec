// Cost of the ecash cryptography on the wallet's hot paths: a batch of 100
// outputs as recovery derives and blinds them, and 100 mint signatures
// unblinded into proofs. BM_Floor100 measures, in the same run, what 100 × (one
// hash to curve + one scalar multiplication + one point addition) costs with
// libsecp256k1 alone: the work a batch cannot avoid.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/secp.h"
#include "cashu/bdhke.h"
#include "cashu/secrets.h"

namespace {

using namespace qb::cashu;

constexpr int kBatch = 100;
const std::string kKeysetId = "015ba18a8adcd02e715a58358eb618da4a4b3791151a4bee5e968bb88406ccf76a";

Seed seed() {
  std::uint8_t key[32];
  std::memset(key, 0x42, sizeof key);
  return SeedFromNostrKey(key);
}

// Derive secret and r, blind, and write B_ as the mint request carries it.
void BM_DeriveAndBlind100(benchmark::State& state) {
  const Seed s = seed();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    Deriver d(s.bytes());
    for (int i = 0; i < kBatch; ++i) {
      auto out = d.derive(kKeysetId, counter++);
      auto B_ = Blind(out->secret, out->r);
      std::string hex = B_->hex();
      benchmark::DoNotOptimize(hex);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DeriveAndBlind100)->Unit(benchmark::kMillisecond);

struct Signed {
  std::string C_, K;
  Scalar r;
};

// What a mint would answer for 100 outputs, keys of five amounts.
std::vector<Signed> signatures() {
  const Seed s = seed();
  Deriver d(s.bytes());
  std::vector<Scalar> mintKeys;
  for (int a = 0; a < 5; ++a) mintKeys.push_back(d.derive("01", 1000 + a)->r);
  std::vector<Signed> out;
  for (int i = 0; i < kBatch; ++i) {
    auto o = d.derive(kKeysetId, i);
    const Scalar& k = mintKeys[i % mintKeys.size()];
    Point C_ = mul(k, *Blind(o->secret, o->r));
    out.push_back({C_.hex(), mulG(k).hex(), o->r});
  }
  return out;
}

// Parse C_ and K from their hex texts, unblind, and write C for the proof.
void BM_Unblind100(benchmark::State& state) {
  const auto sigs = signatures();
  for (auto _ : state) {
    for (const auto& s : sigs) {
      auto C = Unblind(*parsePub(s.C_), s.r, *parsePub(s.K));
      std::string hex = C->hex();
      benchmark::DoNotOptimize(hex);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Unblind100)->Unit(benchmark::kMillisecond);

// The same with the mint keys parsed once, as a keyset cache holding points would.
void BM_Unblind100_KeysParsedOnce(benchmark::State& state) {
  const auto sigs = signatures();
  std::vector<Point> keys;
  for (const auto& s : sigs) keys.push_back(*parsePub(s.K));
  for (auto _ : state) {
    for (std::size_t i = 0; i < sigs.size(); ++i) {
      auto C = Unblind(*parsePub(sigs[i].C_), sigs[i].r, keys[i]);
      std::string hex = C->hex();
      benchmark::DoNotOptimize(hex);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Unblind100_KeysParsedOnce)->Unit(benchmark::kMillisecond);

// The floor, straight on libsecp256k1: hash to curve, tweak_mul, combine.
void BM_Floor100(benchmark::State& state) {
  const secp256k1_context* ctx = qb::secp();
  std::vector<std::string> secrets;
  for (int i = 0; i < kBatch; ++i) {
    qb::Hash32 h = qb::sha256(std::to_string(i));
    secrets.push_back(qb::hexEncode(h.data(), h.size()));
  }
  std::uint8_t tweak[32];
  std::memset(tweak, 0x3c, sizeof tweak);
  secp256k1_pubkey base;
  if (!secp256k1_ec_pubkey_create(ctx, &base, tweak)) state.SkipWithError("pubkey_create");
  for (auto _ : state) {
    for (const auto& s : secrets) {
      qb::Hash32 m = qb::sha256(std::string(kHashToCurveDomain) + s);
      std::uint8_t buf[36];
      std::memcpy(buf, m.data(), 32);
      std::uint8_t cand[33] = {0x02};
      secp256k1_pubkey t;
      for (std::uint32_t c = 0;; ++c) {
        std::memcpy(buf + 32, &c, 4);  // little-endian host
        qb::Hash32 h = qb::sha256(buf, sizeof buf);
        std::memcpy(cand + 1, h.data(), 32);
        if (secp256k1_ec_pubkey_parse(ctx, &t, cand, sizeof cand)) break;
      }
      secp256k1_pubkey p = base;
      if (!secp256k1_ec_pubkey_tweak_mul(ctx, &p, tweak)) state.SkipWithError("tweak_mul");
      const secp256k1_pubkey* ins[2] = {&t, &p};
      secp256k1_pubkey sum;
      if (!secp256k1_ec_pubkey_combine(ctx, &sum, ins, 2)) state.SkipWithError("combine");
      benchmark::DoNotOptimize(sum);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Floor100)->Unit(benchmark::kMillisecond);

// The pieces, one call each.
void BM_HashToCurve(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(HashToCurve(std::to_string(i++)));
}
BENCHMARK(BM_HashToCurve)->Unit(benchmark::kMicrosecond);

void BM_DeriveV2(benchmark::State& state) {
  const Seed s = seed();
  Deriver d(s.bytes());
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.derive(kKeysetId, i++));
}
BENCHMARK(BM_DeriveV2)->Unit(benchmark::kMicrosecond);

void BM_MulG(benchmark::State& state) {
  const Scalar k = *Scalar::fromHex("99fce58439fc37412ab3468b73db0569322588f62fb3a49182d67e23d877824a");
  for (auto _ : state) benchmark::DoNotOptimize(mulG(k));
}
BENCHMARK(BM_MulG)->Unit(benchmark::kMicrosecond);

void BM_Mul(benchmark::State& state) {
  const Scalar k = *Scalar::fromHex("99fce58439fc37412ab3468b73db0569322588f62fb3a49182d67e23d877824a");
  const Point P = *parsePub("03142715675faf8da1ecc4d51e0b9e539fa0d52fdd96ed60dbe99adb15d6b05ad9");
  for (auto _ : state) benchmark::DoNotOptimize(mul(k, P));
}
BENCHMARK(BM_Mul)->Unit(benchmark::kMicrosecond);

void BM_ParsePub(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(parsePub("03142715675faf8da1ecc4d51e0b9e539fa0d52fdd96ed60dbe99adb15d6b05ad9"));
}
BENCHMARK(BM_ParsePub)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
