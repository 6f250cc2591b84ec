// Waiting for mail: the filter, the cursor, the long-poll loop and its clock.
#include "mail/wait.h"

#include <gtest/gtest.h>

#include "mail/fake_service.h"

namespace qb::mail {
namespace {

using namespace std::chrono_literals;
using testing::Service;

// Runs the wait loop against queued replies and a hand-driven clock, so hours of polling take no
// real time. A wait first looks up the newest id if it was given no cursor, then polls for
// messages after the cursor, and finally fetches the chosen match by id. The tests read that path
// back from the list of request targets. Replies are served in the order they were queued, so each
// test lists them in the order the loop will ask.
const Context kCtx = Context::background();

// The remaining time is cut down to whole seconds and held between 1 and 110: 37.9 s gives 37, 111
// s gives 110, and a single nanosecond still gives 1.
TEST(Wait, WaitParameterFromRemainingTime) {
  const std::pair<std::chrono::nanoseconds, std::int64_t> cases[] = {
      {250400ms, 110}, {111s, 110},   {110900ms, 110},
      {110s, 110},     {37900ms, 37}, {1s, 1},
      {400ms, 1},      {1ns, 1},      {std::chrono::nanoseconds::max(), 110},
  };
  for (const auto& [left, want] : cases) EXPECT_EQ(waitSeconds(left), want) << left.count();
}

// Results outside the clock's range stick at its ends. Plain addition would overflow a signed
// count, and a far deadline could turn into one long past.
TEST(Wait, ClockArithmeticSaturates) {
  const MonotonicTime t0 = MonotonicTime{} + 1000s;
  EXPECT_EQ(deadlineAfter(t0, 5s), t0 + 5s);
  EXPECT_EQ(deadlineAfter(t0, -5s), t0 - 5s);
  EXPECT_EQ(deadlineAfter(t0, std::chrono::nanoseconds::max()), MonotonicTime::max());
  EXPECT_EQ(deadlineAfter(MonotonicTime::max() - 1s, 2s), MonotonicTime::max());
  // One second above the minimum, less two, would pass the lower end, so the result stays at the
  // minimum.
  EXPECT_EQ(deadlineAfter(MonotonicTime::min() + 1s, -2s), MonotonicTime::min());
  EXPECT_EQ(remainingUntil(t0 + 3s, t0), 3s);
  // A passed deadline gives a negative remainder, not zero; it saturates at both ends too.
  EXPECT_EQ(remainingUntil(t0, t0 + 3s), -3s);
  EXPECT_EQ(remainingUntil(MonotonicTime::max(), MonotonicTime::min()), std::chrono::nanoseconds::max());
  EXPECT_EQ(remainingUntil(MonotonicTime::min(), MonotonicTime::max()), std::chrono::nanoseconds::min());
}

// Without the last argument the codes are absent, which is a different value from an empty list.
// The filter table tests both.
mail::Message msg(std::string from, std::string mailFrom, std::string to, std::string subject,
                  StringList codes = std::nullopt) {
  mail::Message m;
  m.From = std::move(from);
  m.MailFrom = std::move(mailFrom);
  m.To = std::move(to);
  m.Subject = std::move(subject);
  m.Codes = std::move(codes);
  return m;
}

TEST(Wait, FilterTable) {
  using L = std::vector<std::string>;
  // Capitals sit in the sender, the envelope sender and the subject, so the rows fail if just one
  // side of the comparison is lower-cased.
  const mail::Message shop = msg("Shop <news@Shop.EXAMPLE>", "bounce@MAILER.example", "me+tag@quillbox.app",
                                 "Your CODE is ready", L{"481516"});
  // Fields a row does not name stay empty and match anything. The sender filter searches From and
  // MailFrom joined by one space, which is why "example> bounce" is found and the version with two
  // spaces is not. In the Greek row every capital sigma becomes σ, even at the end of the word.
  const struct {
    const char* name;
    Filter f;
    mail::Message m;
    bool want;
  } cases[] = {
      {"empty filter", {}, shop, true},
      {"from, other case", {.FromHas = "shop.example"}, shop, true},
      {"envelope sender counts", {.FromHas = "mailer.EXAMPLE"}, shop, true},
      {"domain only in capital envelope sender",
       {.FromHas = "mailer.example"},
       msg("", "x@MAILER.EXAMPLE", "", ""),
       true},
      {"space across the joint", {.FromHas = "example> bounce"}, shop, true},
      {"two spaces do not cross", {.FromHas = "example>  bounce"}, shop, false},
      {"from mismatch", {.FromHas = "bank"}, shop, false},
      {"to", {.ToHas = "ME+TAG@"}, shop, true},
      {"to mismatch", {.ToHas = "you@"}, shop, false},
      {"subject", {.SubjectHas = "code is"}, shop, true},
      {"subject is not the sender", {.SubjectHas = "shop"}, shop, false},
      {"unicode lower-casing", {.SubjectHas = "ÜBER ΣΑΣ"}, msg("", "", "", "Re: über σασ"), true},
      {"codes wanted and present", {.CodesOnly = true}, shop, true},
      {"codes wanted, none", {.CodesOnly = true}, msg("a", "b", "c", "d", L{}), false},
      {"codes wanted, absent", {.CodesOnly = true}, msg("a", "b", "c", "d"), false},
      {"all must hold", {.FromHas = "shop", .SubjectHas = "invoice"}, shop, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.f.match(tc.m), tc.want) << tc.name;
}

// A listing of unsealed messages, newest first: {id, subject, has codes}.
std::string listing(std::initializer_list<std::tuple<const char*, const char*, bool>> msgs) {
  // Ids and subjects are pasted in unescaped, so they must not contain quotes or backslashes.
  std::string out = R"({"messages":[)";
  bool first = true;
  for (const auto& [id, subject, codes] : msgs) {
    if (!first) out += ',';
    first = false;
    out += R"({"id":")" + std::string(id) + R"(","subject":")" + subject + R"(","codes":)" +
           (codes ? R"(["1234"])" : "[]") + "}";
  }
  return out + "]}";
}

// The clock function holds a pointer to this object, so a Waiter must stay where it was made: a
// copy would go on reading the original's clock.
struct Waiter {
  Service s;
  MonotonicTime clock = MonotonicTime{} + 10000s;
  MonotonicClock now = [this] { return clock; };

  // An answer that lets `held` pass on the clock, as a service holding the poll would.
  void answerAfter(std::chrono::nanoseconds held, std::string body) {
    // held and body are captured by value because the reply runs later, when the request arrives.
    s.fake->replyWith([this, held, body](const HttpRequest&) -> Result<HttpResponse> {
      // Time moves at the moment a request is answered and at no other, so a test knows exactly
      // what the loop reads before its next poll.
      clock += held;
      return HttpResponse{200, body};
    });
  }
  // Gives the targets in request order; comparing the whole list also catches a request too many.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.fake->requests.size(); ++i) out.push_back(s.fake->target(i));
    return out;
  }
  Result<mail::Message> wait(std::string_view after, std::chrono::nanoseconds timeout, Filter f = {}) {
    return waitFor(s.client, kCtx, after, timeout, f, now);
  }
};

using Targets = std::vector<std::string>;

// An empty mailbox has no id to wait after, so the poll carries no "after" at all. The text comes
// from the third request: the listing entry lacks it, so returning that entry would fail here.
TEST(Wait, EmptyMailboxListsFromTheStartAndRefetches) {
  Waiter w;
  w.answerAfter(0s, R"({"messages":[]})");
  w.answerAfter(3s, listing({{"m1", "welcome", false}}));
  w.answerAfter(0s, R"({"id":"m1","subject":"welcome","text":"full text"})");
  auto m = w.wait("", 120s);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->Text, "full text");
  EXPECT_EQ(w.targets(), (Targets{"/v1/messages?limit=1", "/v1/messages?wait=110", "/v1/messages/m1"}));
}

// "beginning" counts as a given cursor, so there is no look-up and the first request is already a
// poll. Listings run newest first, hence the last entry, n1, is the oldest.
TEST(Wait, BeginningReturnsTheOldestListedMatch) {
  Waiter w;
  w.answerAfter(0s, listing({{"n3", "c", false}, {"n2", "b", false}, {"n1", "a", false}}));
  w.answerAfter(0s, R"({"id":"n1"})");
  auto m = w.wait("beginning", 37900ms);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->ID, "n1");
  EXPECT_EQ(w.targets(), (Targets{"/v1/messages?wait=37", "/v1/messages/n1"}));
}

// m3 and m2 both match. Taking the first hit from the top would return m3 and, with a caller who
// continues from the returned id, skip m2.
TEST(Wait, OlderOfTwoMatchesWins) {
  Waiter w;
  w.answerAfter(0s, listing({{"m3", "code 3", true}, {"m2", "code 2", true}, {"m1", "hello", false}}));
  w.answerAfter(0s, R"({"id":"m2"})");
  auto m = w.wait("m0", 60s, Filter{.SubjectHas = "CODE"});
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(w.targets(), (Targets{"/v1/messages?after=m0&wait=60", "/v1/messages/m2"}));
}

// m1 is turned down, but the next poll starts after it, so it is not listed again. The empty
// answer that follows leaves the cursor at m1. The clock stands still, which keeps the wait at 90.
TEST(Wait, CodesOnlySkipsAndMovesTheCursorPast) {
  Waiter w;
  w.answerAfter(0s, listing({{"m1", "newsletter", false}}));
  w.answerAfter(0s, R"({"messages":[]})");
  w.answerAfter(0s, listing({{"m2", "your code", true}}));
  w.answerAfter(0s, R"({"id":"m2","codes":["1234"]})");
  auto m = w.wait("c0", 90s, Filter{.CodesOnly = true});
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(w.targets(), (Targets{"/v1/messages?after=c0&wait=90", "/v1/messages?after=m1&wait=90",
                                  "/v1/messages?after=m1&wait=90", "/v1/messages/m2"}));
}

TEST(Wait, HoldsShrinkWithTheTimeLeftThenTimeOut) {
  Waiter w;
  for (auto held : {140s, 73s, 37s, 1s}) w.answerAfter(held, R"({"messages":[]})");
  auto m = w.wait("x", 250400ms);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is(ErrWaitTimedOut));
  EXPECT_EQ(m.error().text(), "timed out waiting for mail");
  EXPECT_EQ(w.targets(), (Targets{"/v1/messages?after=x&wait=110", "/v1/messages?after=x&wait=110",
                                  "/v1/messages?after=x&wait=37", "/v1/messages?after=x&wait=1"}));
}

// The look-up takes 100 s, more than the whole timeout of 30 s, yet the first poll still asks for
// 30. The deadline must therefore be set after the look-up returns.
TEST(Wait, CursorLookupDoesNotCountAgainstTheTimeout) {
  Waiter w;
  w.answerAfter(100s, listing({{"newest", "old mail", false}}));
  w.answerAfter(0s, listing({{"fresh", "new mail", false}}));
  w.answerAfter(0s, R"({"id":"fresh"})");
  auto m = w.wait("", 30s);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(w.targets(), (Targets{"/v1/messages?limit=1", "/v1/messages?after=newest&wait=30", "/v1/messages/fresh"}));
}

// With no cursor the look-up is still made, even though no time is left to poll. With a cursor,
// nothing is sent, so that half queues no reply.
TEST(Wait, ZeroTimeoutNeverPolls) {
  {
    Waiter w;
    w.answerAfter(0s, listing({{"top", "s", false}}));
    auto m = w.wait("", 0s);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(ErrWaitTimedOut));
    EXPECT_EQ(w.targets(), (Targets{"/v1/messages?limit=1"}));
  }
  {
    Waiter w;
    auto m = w.wait("given", 0s);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(ErrWaitTimedOut));
    EXPECT_TRUE(w.targets().empty());
  }
}

// The request counts show that nothing is retried, even with 600 s left.
TEST(Wait, FailuresEndTheWaitAtOnce) {
  {
    Waiter w;  // the cursor look-up fails
    w.s.fake->reply(503, R"({"error":"down"})");
    auto m = w.wait("", 60s);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), "quillbox: 503 down");
    EXPECT_EQ(w.s.fake->requests.size(), 1u);
  }
  {
    Waiter w;  // a poll fails with time to spare
    w.s.fake->reply(500, "oops");
    auto m = w.wait("c", 600s);
    ASSERT_FALSE(m.has_value());
    // A body that is not JSON must still give an APIError.
    ASSERT_NE(m.error().find<APIError>(), nullptr);
    EXPECT_EQ(w.s.fake->requests.size(), 1u);
  }
  {
    // The listing entry is not handed back in place of the full message; the caller gets the fetch
    // error.
    Waiter w;  // the match cannot be fetched
    w.answerAfter(0s, listing({{"m1", "s", false}}));
    w.s.fake->reply(404, R"({"error":"gone"})");
    auto m = w.wait("c", 60s);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), "quillbox: 404 gone");
  }
}

// Goes through the client's own WaitFor, without the test clock. If the deadline wrapped round,
// the wait would time out before its first poll and no request would be recorded.
TEST(Wait, HugeTimeoutDoesNotWrapIntoThePast) {
  Service s;
  s.fake->reply(200, listing({{"m1", "s", false}}));
  s.fake->reply(200, R"({"id":"m1"})");
  auto m = s.client.WaitFor(kCtx, "c", std::chrono::nanoseconds::max(), Filter{});
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(s.fake->target(0), "/v1/messages?after=c&wait=110");
}

// The first entry is the newest. An empty list and a missing one both give "beginning", a value
// the wait accepts as a cursor, so mail that arrives later is not missed.
TEST(Cursor, NewestIdOrBeginning) {
  const std::pair<std::string, std::string> cases[] = {
      {listing({{"b", "", false}, {"a", "", false}}), "b"},
      {R"({"messages":[]})", "beginning"},
      {"{}", "beginning"},
  };
  for (const auto& [reply, want] : cases) {
    Service s;
    s.fake->reply(200, reply);
    auto c = s.client.Cursor(kCtx);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(*c, want);
    EXPECT_EQ(s.fake->target(0), "/v1/messages?limit=1");
  }
}

}  // namespace
}  // namespace qb::mail
