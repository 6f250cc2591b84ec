// Wallet costs that a user waits for: recovery of a well-used keyset (split
// into the client's own work and the time spent inside the mint), and
// opening, changing and saving a large wallet file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "cashu/bdhke.h"
#include "cashu/keyset_id.h"
#include "cashu/secrets.h"
#include "wallet/wallet.h"

namespace qb::wallet::testing {
// Each round starts from a state the benchmark sets, through the same door
// the tests plant faults by.
struct WalletTestPeer {
  // Hands out a mutable reference to the wallet's own state, so what a benchmark clears or flips
  // through it changes the live wallet directly.
  static State& state(Wallet& w) { return w.S; }
};
}  // namespace qb::wallet::testing

namespace {

using namespace qb;
using qb::cashu::BlindedMessage;
using qb::cashu::BlindSignature;

// Shared by the wallet and the mint: RestoreMint derives its signed outputs from this key, and
// with a different one Restore would match none of them.
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::string_view kURL = "https://mint.bench";

struct RestoreReq {
  std::vector<BlindedMessage> Outputs;
  static constexpr auto json_fields() { return std::tuple{json::field("outputs", &RestoreReq::Outputs)}; }
};
// The two lists run in parallel: signature i belongs to output i, so both must be appended to
// together.
struct RestoreAns {
  std::vector<BlindedMessage> Outputs;
  std::vector<BlindSignature> Signatures;
  static constexpr auto json_fields() {
    return std::tuple{json::field("outputs", &RestoreAns::Outputs), json::field("signatures", &RestoreAns::Signatures)};
  }
};
struct CheckReq {
  std::vector<std::string> Ys;
  static constexpr auto json_fields() { return std::tuple{json::field("Ys", &CheckReq::Ys)}; }
};

// A mint that has signed the wallet's first `used` outputs and answers
// restore and state queries from memory; it times itself.
class RestoreMint : public HttpTransport {
 public:
  // Builds the whole mint up front: 16 keys for the amounts 1 to 32768, the keyset id over them,
  // then the signatures. The id must come after the keys, because it is computed from pub_, and
  // before the derivations, which take it as input.
  explicit RestoreMint(std::uint64_t used) {
    for (int bit = 0; bit < 16; ++bit) {
      std::uint64_t amount = std::uint64_t{1} << bit;
      // The private key comes from hashing the amount, so every run gets the same keys and the
      // same keyset id.
      auto k = *cashu::Scalar::reduce(sha256("bench|" + std::to_string(amount)));
      pub_[std::to_string(amount)] = cashu::mulG(k).hex();
      priv_.emplace(amount, k);
    }
    id_ = cashu::KeysetIDv2(pub_, "sat", 0, std::nullopt);
    auto seed = cashu::SeedFromNostrKey(kKey);
    cashu::Deriver d(seed.bytes());
    for (std::uint64_t c = 0; c < used; ++c) {
      auto out = *d.derive(id_, c);
      auto B = *cashu::Blind(out.secret, out.r);
      // Amounts cycle through the 16 keys: counter 0 gets 1, counter 15 gets 32768, counter 16
      // gets 1 again.
      std::uint64_t amount = std::uint64_t{1} << (c % 16);
      // Keyed by the blinded point's hex text, the form in which a restore request carries it.
      signed_[B.hex()] = BlindSignature{amount, id_, cashu::mul(priv_.at(amount), B).hex()};
    }
  }

  std::chrono::nanoseconds inside{0};     // wall time spent answering
  std::chrono::nanoseconds insideCpu{0};  // CPU time spent answering

  Result<HttpResponse> roundTrip(const Context&, const HttpRequest& req) override {
    auto start = std::chrono::steady_clock::now();
    auto cpu = threadCpu();
    // Cuts the base URL off by length alone, leaving the path that serve compares; the request
    // must begin with kURL.
    HttpResponse r = serve(req.url.substr(kURL.size()), req.body);
    insideCpu += threadCpu() - cpu;
    inside += std::chrono::steady_clock::now() - start;
    return r;
  }

  // Counts the calling thread only, so work done on another thread does not show up in the CPU
  // figures.
  static std::chrono::nanoseconds threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  HttpResponse serve(const std::string& path, const std::string& body) {
    if (path == "/v1/keysets")
      return {200, R"({"keysets":[{"id":")" + id_ + R"(","unit":"sat","active":true,"input_fee_ppk":0}]})"};
    // The id in the path is not looked at; the mint's single keyset is the answer to each such
    // request.
    if (path.starts_with("/v1/keys/")) {
      cashu::KeysetKeys k{id_, "sat", pub_, std::nullopt};
      return {200, "{\"keysets\":[" + json::encode(k) + "]}"};
    }
    if (path == "/v1/restore") {
      RestoreReq r;
      (void)json::decode(body, r);
      RestoreAns a;
      for (const auto& o : r.Outputs) {
        auto it = signed_.find(o.B);
        // Outputs the mint never signed are left out of the answer. With 1,000 used, counters 0 to
        // 999 match and a batch starting at 1,000 gets two empty lists.
        if (it == signed_.end()) continue;
        a.Outputs.push_back(o);
        a.Signatures.push_back(it->second);
      }
      return {200, json::encode(a)};
    }
    if (path == "/v1/checkstate") {
      CheckReq r;
      (void)json::decode(body, r);
      std::string out = "{\"states\":[";
      for (std::size_t i = 0; i < r.Ys.size(); ++i)
        out += (i ? ",{\"Y\":" : "{\"Y\":") + json::quoteString(r.Ys[i]) + ",\"state\":\"UNSPENT\"}";
      return {200, out + "]}"};
    }
    return {404, "{}"};
  }

  std::string id_;
  std::map<std::string, std::string> pub_;
  std::map<std::uint64_t, cashu::Scalar> priv_;
  std::map<std::string, BlindSignature> signed_;
};

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "qb-bench-wallet-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so the string holds the real directory name
  // afterwards.
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// Restore of a keyset with 1,000 used counters (13 batches, 1,300 outputs
// derived and blinded, 1,000 signatures unblinded, one state query, one save).
void BM_Restore1000(benchmark::State& state) {
  // Signing the 1,000 outputs happens here, before the timed loop.
  auto mint = std::make_shared<RestoreMint>(1000);
  std::string dir = tempDir();
  wallet::Options opts;
  opts.transport = mint;
  auto created =
      wallet::Wallet::Create(dir + "/wallet.json", *nostr::SecretKey::fromBytes(kKey.data(), kKey.size()), kURL, opts);
  auto& w = created.wallet;
  std::chrono::nanoseconds total{0}, inside{0}, totalCpu{0}, insideCpu{0};
  for (auto _ : state) {
    state.PauseTiming();
    // Without clearing both, proofs and counters from the previous round would remain, and the
    // check for 1000 below could pass on old data.
    wallet::testing::WalletTestPeer::state(*w).Proofs.clear();
    wallet::testing::WalletTestPeer::state(*w).Counters.clear();
    // The mint's clocks accumulate over requests. Resetting them each round keeps requests made
    // during Create, and earlier rounds, out of the sums below.
    mint->inside = {};
    mint->insideCpu = {};
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto c0 = RestoreMint::threadCpu();
    auto r = w->Restore(Context::background(), std::string(kURL));
    totalCpu += RestoreMint::threadCpu() - c0;
    total += std::chrono::steady_clock::now() - t0;
    inside += mint->inside;
    insideCpu += mint->insideCpu;
    // The counter names the next unused index: outputs 0 to 999 were found, so it must stand at
    // 1000.
    if (!r || w->state().Counters.begin()->second != 1000)
      state.SkipWithError("restore did not find the 1,000 outputs");
  }
  double n = static_cast<double>(state.iterations());
  state.counters["mint_ms"] = std::chrono::duration<double, std::milli>(inside).count() / n;
  // Client time is what remains of the wall time once the mint's share is taken off, averaged per
  // round: 300 ms in total with 100 ms inside over two rounds gives 100 ms.
  state.counters["client_ms"] = std::chrono::duration<double, std::milli>(total - inside).count() / n;
  state.counters["client_cpu_ms"] = std::chrono::duration<double, std::milli>(totalCpu - insideCpu).count() / n;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Restore1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's derivation and blinding alone, for 1,300 outputs.
void BM_DeriveAndBlind1300(benchmark::State& state) {
  auto seed = cashu::SeedFromNostrKey(kKey);
  cashu::Deriver d(seed.bytes());
  std::string id = "01" + std::string(64, 'a');
  for (auto _ : state) {
    for (std::uint64_t c = 0; c < 1300; ++c) {
      auto out = d.derive(id, c);
      auto T = cashu::HashToCurve(out->secret);
      // Blinding written out as T + r·G, with the hex conversion included in the cost.
      benchmark::DoNotOptimize(cashu::add(*T, cashu::mulG(out->r))->hex());
    }
  }
}
BENCHMARK(BM_DeriveAndBlind1300)->Unit(benchmark::kMillisecond);

// Open a wallet file of 10,000 proofs, change one proof, save, close.
void BM_OpenChangeSave10000(benchmark::State& state) {
  std::string dir = tempDir();
  std::string path = dir + "/wallet.json";
  {
    wallet::State s;
    s.Version = 1;
    s.Mint = std::string(kURL);
    s.Limits = wallet::DefaultLimits;
    std::vector<cashu::Proof> ps;
    for (int i = 0; i < 10000; ++i) {
      Hash32 h = sha256("proof" + std::to_string(i));
      // The secret is the hash in hex, and the signature field is only shaped like a compressed
      // point: 02 and 32 hashed bytes, not a real mint signature.
      ps.push_back(cashu::Proof{std::uint64_t{1} << (i % 16), "01" + std::string(64, 'b'), hexEncode(h.data(), 32),
                                "02" + hexEncode(sha256(hexEncode(h.data(), 32)).data(), 32)});
    }
    // The loop below looks the bucket up by kURL, so this key has to be the same text.
    s.Proofs[s.Mint.text()] = ps;
    if (!osFileSystem().replaceFile(path, json::encodeIndent(s, " "))) std::abort();
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // The wallet lives for one iteration, so its destruction is timed along with opening and
    // saving.
    auto w = wallet::Wallet::Open(path, *nostr::SecretKey::fromBytes(kKey.data(), kKey.size()));
    if (!w) {
      state.SkipWithError(w.error().text().c_str());
      break;
    }
    // Flipping the lowest bit of the first amount makes each save differ from the file just read:
    // it starts at 1, is saved as 0, then as 1 again, and the file size stays the same.
    auto& bucket = wallet::testing::WalletTestPeer::state(**w).Proofs[std::string(kURL)];
    (*bucket)[0].Amount ^= 1;
    if (!(*w)->Save()) state.SkipWithError("save failed");
    bytes = std::filesystem::file_size(path);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenChangeSave10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
