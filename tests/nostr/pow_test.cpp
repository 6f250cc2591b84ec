#include "nostr/pow.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "nostr/vectors.h"

namespace qb::nostr {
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

// The worker hashes a pre-laid tail on top of a prefix state; the plain
// serialiser is the reference. URL lengths move the nonce digits through
// every offset of the final block, content lengths stretch the tail over one,
// two and three blocks, and the difficulty makes the nonce grow digits.
TEST(PowSearch, AgreesWithThePlainSerialiserAtEveryLayout) {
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
TEST(PowSearch, WalksItsOwnResidueClassInOrder) {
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
TEST(PowSearch, FindsTheNip13ExampleNonce) {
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

  auto during = Context::withCancel(Context::background());
  std::thread canceller([during] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    during.cancel();
  });
  got = mine(during, ev, 60);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), want);

  got = mine(Context::withTimeout(Context::background(), std::chrono::milliseconds(30)), ev, 60);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), want);
}

}  // namespace
}  // namespace qb::nostr
