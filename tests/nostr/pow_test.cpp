#define OPENSSL_SUPPRESS_DEPRECATED
#include "nostr/pow.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "base/encoding.h"
#include "nostr/pow_lanes.h"
#include "nostr/vectors.h"

namespace qb::nostr {

// Names the kernel in test output (found by argument-dependent lookup).
void PrintTo(PowKernel kernel, std::ostream* os) { *os << powKernelName(kernel); }

namespace {

Hash32 hashOf(const std::string& hex) {
  auto raw = hexDecode(hex);
  EXPECT_TRUE(raw.has_value());
  Hash32 h{};
  std::copy(raw->begin(), raw->end(), h.begin());
  return h;
}

TEST(LeadingZeroBits, Table) {
  auto v = test::loadVectors("nip13_pow.json");
  struct Case {
    std::string hex;
    int want;
  };
  std::vector<Case> cases = {
      {std::string(64, '0'), 256},
      {std::string(63, '0') + "1", 255},
      {"8" + std::string(63, '0'), 0},
      {"01" + std::string(62, 'f'), 7},
      {"0000000" + std::string(57, 'f'), 28},
      {"00000000" + std::string(56, 'f'), 32},
      {"000000007" + std::string(55, 'f'), 33},
  };
  for (const auto& c : v["cases"]) {
    if (c["kind"] != "difficulty") continue;
    std::string hex = c.contains("id") ? c["id"].get<std::string>() : c["id_prefix"].get<std::string>();
    // Only a prefix is published for one case; what follows it cannot matter.
    hex += std::string(64 - hex.size(), 'f');
    cases.push_back({hex, c["leading_zero_bits"].get<int>()});
  }
  for (const auto& c : cases) EXPECT_EQ(leadingZeroBits(hashOf(c.hex)), c.want) << c.hex;
}

std::array<std::uint8_t, 32> digestOfState(const std::uint32_t (&h)[8]) {
  std::array<std::uint8_t, 32> d{};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) d[4 * i + b] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * b));
  return d;
}

// The lanes against libcrypto. Whole messages of every padding shape, hashed
// from the initial state, give SHA256()'s digest; random blocks on random
// mid-states give SHA256_Transform's state, also when the lanes share a last
// block whose schedule is given. Each lane has its own bytes elsewhere, so a
// lane that read or wrote another's would show.
TEST(ShaLanes, AgreeWithLibcrypto) {
  if (!powKernelAvailable(PowKernel::ShaLanes)) GTEST_SKIP() << "this processor lacks the SHA extensions";
  std::mt19937_64 rng(14);
  auto bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int lanes = 1; lanes <= kMaxShaLanes; ++lanes) {
    for (std::size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 183, 200}) {
      SCOPED_TRACE(testing::Message() << lanes << " lanes, " << len << " bytes");
      std::vector<std::string> plain(lanes), padded(lanes);
      const unsigned char* msgs[kMaxShaLanes];
      for (int j = 0; j < lanes; ++j) {
        plain[j] = bytes(len);
        padded[j] = plain[j] + '\x80';
        while (padded[j].size() % 64 != 56) padded[j] += '\0';
        for (int i = 7; i >= 0; --i) padded[j] += static_cast<char>((len * 8) >> (8 * i));
        msgs[j] = reinterpret_cast<const unsigned char*>(padded[j].data());
      }
      std::uint32_t out[kMaxShaLanes][8];
      sha256Lanes(iv, msgs, lanes, padded[0].size() / 64, out);
      for (int j = 0; j < lanes; ++j) {
        std::array<std::uint8_t, 32> want{};
        SHA256(reinterpret_cast<const unsigned char*>(plain[j].data()), plain[j].size(), want.data());
        EXPECT_EQ(digestOfState(out[j]), want) << "lane " << j;
      }
    }
    for (std::size_t blocks = 1; blocks <= 3; ++blocks) {
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes, " << blocks << " blocks, round " << round);
        std::uint32_t init[8];
        for (auto& w : init) w = static_cast<std::uint32_t>(rng());
        std::vector<std::string> data(lanes);
        const unsigned char* msgs[kMaxShaLanes];
        for (int j = 0; j < lanes; ++j) data[j] = bytes(64 * blocks);
        // Every other round the lanes share a last block, given as a schedule.
        const bool shareLast = blocks > 1 && round % 2 == 1;
        std::uint32_t lastSchedule[64];
        if (shareLast) {
          for (int j = 1; j < lanes; ++j) data[j].replace(data[j].size() - 64, 64, data[0], data[0].size() - 64, 64);
          sha256ScheduleWithConstants(reinterpret_cast<const unsigned char*>(data[0].data()) + data[0].size() - 64,
                                      lastSchedule);
        }
        for (int j = 0; j < lanes; ++j) msgs[j] = reinterpret_cast<const unsigned char*>(data[j].data());
        std::uint32_t out[kMaxShaLanes][8];
        sha256Lanes(init, msgs, lanes, blocks, out, shareLast ? lastSchedule : nullptr);
        for (int j = 0; j < lanes; ++j) {
          SHA256_CTX c;
          std::memcpy(c.h, init, sizeof c.h);
          for (std::size_t b = 0; b < blocks; ++b) SHA256_Transform(&c, msgs[j] + 64 * b);
          EXPECT_EQ(0, std::memcmp(c.h, out[j], sizeof c.h)) << "lane " << j;
        }
      }
    }
  }
}

// Skips a test for a kernel this processor (or build) cannot run, saying so.
#define SKIP_UNLESS_AVAILABLE(kernel) \
  if (!powKernelAvailable(kernel))    \
  GTEST_SKIP() << "this processor or build lacks the " << powKernelName(kernel) << " kernel; not tested here"

// QB_POW_KERNEL takes these names; the chooser picks a kernel that runs here.
TEST(PowKernels, NamesAndChoice) {
  for (PowKernel k : kPowKernels) EXPECT_EQ(powKernelByName(powKernelName(k)), k) << powKernelName(k);
  EXPECT_EQ(powKernelByName("avx-512"), std::nullopt);
  EXPECT_EQ(powKernelByName(""), std::nullopt);
  EXPECT_TRUE(powKernelAvailable(bestPowKernel())) << powKernelName(bestPowKernel());
  EXPECT_TRUE(powKernelAvailable(powKernel())) << powKernelName(powKernel());
}

// What QB_POW_KERNEL and QB_POW_PORTABLE ask for: a name wins when this
// processor runs it; anything else leaves the choice to the trial.
TEST(PowKernels, RequestedByAPerson) {
  struct Case {
    std::string_view name, portable;
    std::optional<PowKernel> want;
  };
  const Case cases[] = {
      {"", "", std::nullopt},
      {"", "0", std::nullopt},
      {"", "1", PowKernel::Portable},
      {"avx-512", "", std::nullopt},
      {"avx-512", "yes", PowKernel::Portable},
      {"portable", "", PowKernel::Portable},
  };
  for (const auto& c : cases) EXPECT_EQ(requestedPowKernel(c.name, c.portable), c.want) << c.name << "/" << c.portable;
  for (PowKernel k : kPowKernels) {
    auto got = requestedPowKernel(powKernelName(k), "1");
    if (powKernelAvailable(k)) EXPECT_EQ(got, k) << powKernelName(k);
    else EXPECT_EQ(got, PowKernel::Portable) << powKernelName(k);
  }
}

#if defined(QB_POW_WIDE)
class WideKernel : public testing::TestWithParam<PowKernel> {};

INSTANTIATE_TEST_SUITE_P(Kernels, WideKernel, testing::Values(PowKernel::Avx2Wide, PowKernel::Avx512Wide),
                         [](const testing::TestParamInfo<PowKernel>& info) {
                           return testing::PrintToString(info.param);
                         });

// The wide kernels against libcrypto's one-at-a-time compression: random
// blocks on a random chaining state, the four digits at every byte offset
// of their block (the last three run into a second block, the first
// sixteen words skip that many rounds), followed by none, one or two
// constant blocks, with each lane's own digits from a random start and step.
TEST_P(WideKernel, AgreesWithLibcryptoAtEveryDigitOffset) {
  SKIP_UNLESS_AVAILABLE(GetParam());
  const bool wide16 = GetParam() == PowKernel::Avx512Wide;
  const int lanes = wide16 ? kAvx512WideLanes : kAvx2WideLanes;
  auto* const kernel = wide16 ? powWideAvx512 : powWideAvx2;
  std::mt19937_64 rng(26);
  for (int at = 0; at < 64; ++at) {
    for (std::size_t afterBlocks = 0; afterBlocks <= 2; ++afterBlocks) {
      SCOPED_TRACE(testing::Message() << "digits at " << at << ", " << afterBlocks << " blocks after");
      PowWideJob job;
      job.at = at;
      job.varBlocks = at + 4 > 64 ? 2 : 1;
      std::string data(64 * (static_cast<std::size_t>(job.varBlocks) + afterBlocks), '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      for (auto& w : job.init) w = static_cast<std::uint32_t>(rng());
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
      for (int i = 0; i < 16 * job.varBlocks; ++i) {
        for (int b = 0; b < 4; ++b) {
          const bool digit = 4 * i + b >= at && 4 * i + b < at + 4;
          job.words[i] = job.words[i] << 8 | (digit ? 0u : bytes[4 * i + b]);
        }
      }
      std::vector<std::uint32_t> after(64 * afterBlocks);
      for (std::size_t b = 0; b < afterBlocks; ++b)
        sha256ScheduleWithConstants(bytes + 64 * (static_cast<std::size_t>(job.varBlocks) + b), after.data() + 64 * b);
      job.after = after.data();
      job.afterBlocks = afterBlocks;
      powWidePrepare(job);
      const auto step = static_cast<std::uint32_t>(1 + rng() % (9999 / (lanes - 1)));
      const auto low = static_cast<std::uint32_t>(rng() % (10000 - (lanes - 1) * step));
      std::vector<std::uint32_t> out(8 * static_cast<std::size_t>(lanes));
      EXPECT_EQ(kernel(job, low, step, out.data()), (1u << lanes) - 1) << "every lane is a hit at the widest limit";
      std::vector<std::uint32_t> firstWords;
      for (int j = 0; j < lanes; ++j) {
        std::string msg = data;
        const std::string digits = std::to_string(10000 + low + j * step).substr(1);
        msg.replace(static_cast<std::size_t>(at), 4, digits);
        SHA256_CTX c;
        std::memcpy(c.h, job.init, sizeof c.h);
        for (std::size_t b = 0; b < msg.size() / 64; ++b)
          SHA256_Transform(&c, reinterpret_cast<const unsigned char*>(msg.data()) + 64 * b);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i * lanes + j], c.h[i]) << "lane " << j << " word " << i;
        firstWords.push_back(c.h[0]);
      }
      // A limit between the lanes' first words: exactly the lanes at or
      // under it are hits, and a limit under all of them leaves out alone.
      std::vector<std::uint32_t> sorted = firstWords;
      std::sort(sorted.begin(), sorted.end());
      job.limit = sorted[static_cast<std::size_t>(lanes) / 2];
      std::uint32_t expected = 0;
      for (int j = 0; j < lanes; ++j)
        if (firstWords[static_cast<std::size_t>(j)] <= job.limit) expected |= 1u << j;
      EXPECT_EQ(kernel(job, low, step, out.data()), expected);
      if (sorted[0] > 0) {
        job.limit = sorted[0] - 1;
        std::fill(out.begin(), out.end(), 7u);
        EXPECT_EQ(kernel(job, low, step, out.data()), 0u);
        EXPECT_EQ(std::count(out.begin(), out.end(), 7u), 8 * lanes) << "a call without a hit wrote its states";
      }
      if (HasFailure()) return;
    }
  }
}
#endif

Event baseEvent(std::size_t urlLen, std::size_t contentLen) {
  Event ev;
  ev.kind = 27235;
  ev.pubkey = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  ev.created_at = 1700000000;
  ev.tags = {{"u", std::string(urlLen, 'x')}, {"method", "GET"}, {"n", "0123456789abcdef"}};
  ev.content = std::string(contentLen, 'c');
  if (contentLen > 0) ev.content[0] = '"';  // escaped in the serialisation: the tail grows by one
  return ev;
}

int bitsWithNonce(Event ev, const Tag& nonce) {
  ev.tags.push_back(nonce);
  return leadingZeroBits(computeId(ev));
}

// The search tests run once per kernel the processor has.
class PowSearchOnEachKernel : public testing::TestWithParam<PowKernel> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_AVAILABLE(GetParam());
    previous_ = powKernel();
    usePowKernel(GetParam());
  }
  void TearDown() override { usePowKernel(previous_); }

 private:
  PowKernel previous_ = PowKernel::Portable;
};

INSTANTIATE_TEST_SUITE_P(Kernels, PowSearchOnEachKernel, testing::ValuesIn(kPowKernels),
                         [](const testing::TestParamInfo<PowKernel>& info) {
                           return testing::PrintToString(info.param);
                         });

// The worker hashes a pre-laid tail on top of a prefix state; the plain
// serialiser is the reference. URL lengths move the nonce digits through
// every offset of the final block, content lengths stretch the tail over one,
// two and three blocks, and the difficulty makes the nonce grow digits.
TEST_P(PowSearchOnEachKernel, AgreesWithThePlainSerialiserAtEveryLayout) {
  for (std::size_t contentLen : {0, 37, 100}) {
    for (std::size_t urlLen = 0; urlLen < 64; ++urlLen) {
      SCOPED_TRACE(testing::Message() << "url " << urlLen << " content " << contentLen);
      Event ev = baseEvent(urlLen, contentLen);
      const int target = urlLen % 8 == 0 ? 11 : 6;
      auto plan = PowSearch::plan(ev, target);
      ASSERT_TRUE(plan.has_value()) << plan.error().text();
      PowSearch search(*plan, 0, 1);
      auto found = search.run(1 << 20);
      ASSERT_TRUE(found.has_value());
      std::uint64_t nonce = std::stoull(*found);
      EXPECT_GE(bitsWithNonce(ev, {"nonce", *found, std::to_string(target)}), target);
      // One worker with step 1 must return the first nonce that qualifies.
      for (std::uint64_t n = 0; n < nonce; ++n)
        ASSERT_LT(bitsWithNonce(ev, {"nonce", std::to_string(n), std::to_string(target)}), target) << n;
    }
  }
}

// Worker k of W walks k, k+W, ...: a step that carries over several digits
// must still land on every member of that sequence, in order.
TEST_P(PowSearchOnEachKernel, WalksItsOwnResidueClassInOrder) {
  Event ev = baseEvent(20, 0);
  const int target = 9;
  auto plan = PowSearch::plan(ev, target);
  ASSERT_TRUE(plan.has_value());
  for (std::uint64_t step : {2u, 13u, 997u}) {
    SCOPED_TRACE(step);
    const std::uint64_t first = 7;
    PowSearch search(*plan, first, step);
    auto found = search.run(1 << 20);
    ASSERT_TRUE(found.has_value());
    std::uint64_t nonce = std::stoull(*found);
    EXPECT_EQ(nonce % step, first % step);
    EXPECT_GE(bitsWithNonce(ev, {"nonce", *found, "9"}), target);
    for (std::uint64_t n = first; n < nonce; n += step)
      ASSERT_LT(bitsWithNonce(ev, {"nonce", std::to_string(n), "9"}), target) << n;
    // The walk resumes after the hit rather than repeating it.
    auto next = search.run(1 << 20);
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(std::stoull(*next), nonce);
    EXPECT_EQ(std::stoull(*next) % step, first % step);
  }
}

// The NIP-13 example: its nonce must be found at once when the walk starts
// there, and the kind-1 event shows the content handling too.
TEST_P(PowSearchOnEachKernel, FindsTheNip13ExampleNonce) {
  auto v = test::loadVectors("nip13_pow.json");
  for (const auto& c : v["cases"]) {
    if (c["kind"] != "mined_event") continue;
    const auto& e = c["event"];
    Event ev;
    ev.kind = e["kind"];
    ev.pubkey = e["pubkey"];
    ev.created_at = e["created_at"];
    ev.content = e["content"];
    int target = c["target"];
    std::string nonce = e["tags"][0][1];
    auto plan = PowSearch::plan(ev, target);
    ASSERT_TRUE(plan.has_value());
    PowSearch search(*plan, std::stoull(nonce), 1);
    auto found = search.run(1);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, nonce);
    // The step before it misses: the search does not just accept anything.
    PowSearch before(*plan, std::stoull(nonce) - 1, 1);
    EXPECT_FALSE(before.run(1).has_value());
  }
}

// Walks a search in chunks of uneven size, none a multiple of the lane count
// alone, and checks every call against the plain serialiser: it returns
// exactly the first nonce of its chunk that meets the target, or nothing when
// none does, and the next call resumes right after that hit or that chunk.
// Every nonce tried is thus checked, hit or miss.
void expectWalk(const Event& ev, int target, std::uint64_t first, std::uint64_t step, std::uint64_t count) {
  auto plan = PowSearch::plan(ev, target);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  PowSearch search(*plan, first, step);
  const std::uint64_t chunks[] = {1, 7, 4, 2, 13, 3, 8, 5};
  const std::string targetText = std::to_string(target);
  std::uint64_t next = first;
  for (std::size_t c = 0; next < first + count * step; ++c) {
    const std::uint64_t tries = chunks[c % std::size(chunks)];
    std::optional<std::uint64_t> want;
    std::uint64_t n = next;
    for (std::uint64_t t = 0; t < tries && !want; ++t, n += step)
      if (bitsWithNonce(ev, {"nonce", std::to_string(n), targetText}) >= target) want = n;
    auto got = search.run(tries);
    if (want) {
      ASSERT_TRUE(got.has_value()) << "missed " << *want;
      ASSERT_EQ(*got, std::to_string(*want));
      next = *want + step;
    } else {
      ASSERT_FALSE(got.has_value()) << "false hit " << *got << " after " << next;
      next = n;
    }
  }
}

// Nonces whose decimal length grows in the middle of the lanes (9 to 10
// digits, 19 to 20, ...), at every offset of the digits in their block, with
// tails of one, two and three blocks: the lanes then hold tails of different
// lengths, and digits that straddle a block boundary.
TEST_P(PowSearchOnEachKernel, NonceLengthGrowthAtEveryLayout) {
  const std::uint64_t powersOfTen[] = {10, 10000, 1000000000, 10000000000, 10000000000000000000u};
  for (std::size_t contentLen : {0, 37, 100}) {
    for (std::size_t urlLen = 0; urlLen < 64; ++urlLen) {
      for (std::uint64_t power : powersOfTen) {
        const std::uint64_t step = 1 + (urlLen + power % 7) % 3;
        const std::uint64_t first = power > 12 * step ? power - 12 * step : urlLen % 2;
        SCOPED_TRACE(testing::Message() << "url " << urlLen << " content " << contentLen << " first " << first
                                        << " step " << step);
        // Two bits: a wrong digest changes hit or miss for over a third of
        // the nonces, so the few tries around the new length decide.
        expectWalk(baseEvent(urlLen, contentLen), 2, first, step, 24);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Six-digit nonces at every offset of the digits in their block, with tails
// of one, two and three blocks, away from any change of length: where the
// wide kernels take every try. Steps up to 661 still keep sixteen lanes
// within the last four digits, so most calls there end in a carry past them.
TEST_P(PowSearchOnEachKernel, WithinOneLengthAtEveryLayout) {
  for (std::size_t contentLen : {0, 37, 100}) {
    for (std::size_t urlLen = 0; urlLen < 64; ++urlLen) {
      for (std::uint64_t step : {1u, 3u, 661u}) {
        const std::uint64_t first = 234560 + urlLen * 7;
        SCOPED_TRACE(testing::Message() << "url " << urlLen << " content " << contentLen << " step " << step);
        expectWalk(baseEvent(urlLen, contentLen), 2, first, step, 40);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Random events (escapes, multi-byte text, long tags), starting nonces of
// every length and steps of any size.
TEST_P(PowSearchOnEachKernel, RandomEventsAndNonces) {
  std::mt19937_64 rng(1314);
  // Characters the serialisation escapes, and some of two, three and four bytes.
  const std::vector<std::string> pieces = {"a",  "Z",  "0",  " ",  "/",    "?",    "&",      "<",      ">",
                                           "\"", "\\", "\n", "\t", "\x01", "\x7f", "\u00e9", "\u20ac", "\U0001F600"};
  auto text = [&](std::size_t maxLen) {
    std::string out;
    for (std::size_t n = rng() % (maxLen + 1); out.size() < n;) out += pieces[rng() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    Event ev = baseEvent(0, 0);
    ev.created_at = static_cast<std::int64_t>(rng() % 4000000000u);
    ev.tags[0][1] = text(150);
    if (round % 2 == 0) ev.tags.push_back({"payload", text(80)});
    ev.content = text(200);
    const int digits = 1 + static_cast<int>(rng() % 19);
    std::uint64_t first = rng() % 10;
    for (int d = 1; d < digits; ++d) first = first * 10 + rng() % 10;
    const std::uint64_t step = 1 + rng() % 20;
    SCOPED_TRACE(testing::Message() << "round " << round << " first " << first << " step " << step);
    expectWalk(ev, 2 + round % 4, first, step, 60);
  }
}

TEST(Mine, TagFormAndTargetWithSeveralWorkerCounts) {
  // 13 workers make the decimal step carry across digits on every try.
  for (unsigned workers : {0u, 1u, 2u, 3u, 13u}) {
    SCOPED_TRACE(workers);
    Event ev = baseEvent(30, 0);
    auto tag = mine(Context::background(), ev, 10, MineOptions{.workers = workers});
    ASSERT_TRUE(tag.has_value()) << tag.error().text();
    ASSERT_EQ(tag->size(), 3u);
    EXPECT_EQ((*tag)[0], "nonce");
    EXPECT_EQ((*tag)[2], "10");
    const std::string& digits = (*tag)[1];
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(digits == "0" || digits[0] != '0') << digits;
    EXPECT_GE(bitsWithNonce(ev, *tag), 10);
  }
}

// Records what a search reports, and ends it (cancels its context) at the
// cancelAt-th report: certainly while it runs.
struct Recorder : MineProgress {
  Recorder(Context c, int at) : ctx(std::move(c)), cancelAt(at) {}
  void started(std::int64_t target, unsigned workers) override {
    startedTarget = target;
    startedWorkers = workers;
  }
  void tried(std::uint64_t tries) override {
    if (tries != 10000) odd.fetch_add(1);
    if (calls.fetch_add(1) + 1 == cancelAt) ctx.cancel();
  }
  void finished() override { finishes.fetch_add(1); }
  Context ctx;
  int cancelAt;
  std::int64_t startedTarget = 0;
  unsigned startedWorkers = 0;
  std::atomic<int> calls{0}, odd{0}, finishes{0};
};

// Workers report to the observer at their checkpoints, every 10,000 tries,
// whatever the kernel does inside a chunk; here the observer itself ends the
// search after a few reports.
TEST(Mine, ReportsProgressAtEachCheckpoint) {
  auto ctx = Context::withCancel(Context::background());
  auto recorder = std::make_shared<Recorder>(ctx, 6);
  auto got = mine(ctx, baseEvent(30, 0), 60, MineOptions{.workers = 2, .progress = recorder});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "nip13: generating proof of work took too long");
  EXPECT_EQ(recorder->startedTarget, 60);
  EXPECT_EQ(recorder->startedWorkers, 2u);
  EXPECT_GE(recorder->calls.load(), 6);
  EXPECT_EQ(recorder->odd.load(), 0);
  EXPECT_EQ(recorder->finishes.load(), 1);
}

TEST(Mine, Refusals) {
  Event noKey = baseEvent(5, 0);
  noKey.pubkey.clear();
  struct Case {
    const char* name;
    Event ev;
    std::int64_t target;
    std::string want;
  };
  const Case cases[] = {
      {"no pubkey", noKey, 8, "nip13: event has no pubkey"},
      {"zero", baseEvent(5, 0), 0, "nip13: difficulty 0 is out of range 1..256"},
      {"beyond the id", baseEvent(5, 0), 257, "nip13: difficulty 257 is out of range 1..256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mine(Context::background(), c.ev, c.target);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(Mine, EndsWithTheContext) {
  const std::string want = "nip13: generating proof of work took too long";
  Event ev = baseEvent(30, 0);

  auto cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  auto got = mine(cancelled, ev, 60);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), want);

  // Cancelled by the first report: the search is under way.
  auto during = Context::withCancel(Context::background());
  auto recorder = std::make_shared<Recorder>(during, 1);
  got = mine(during, ev, 60, MineOptions{.workers = 2, .progress = recorder});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), want);
  EXPECT_GE(recorder->calls.load(), 1);
  EXPECT_EQ(recorder->finishes.load(), 1);

  got = mine(Context::withTimeout(Context::background(), std::chrono::milliseconds(30)), ev, 60);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), want);
}

}  // namespace
}  // namespace qb::nostr
