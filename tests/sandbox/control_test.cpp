// Fault injection, the request log, connection figures and a clean stop:
// the parts of the sandbox that client tests use to see what went over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/sandbox_process.h"
#include "test_nostr.h"

namespace {

using sbtest::Http;
using sbtest::json;
using sbtest::Key;

// Starts one sandbox process per test, plants faults or clears records through its control calls,
// sends client requests over HTTP, and compares the replies with what the sandbox recorded.
// Faults, request log and connection count live in the process and are shared by all clients of a
// test, so the order of planting, calling and reading matters. SetUp already makes one mailbox
// request, which is why exact counts need a clear first. The final test stands outside the fixture
// because it needs a start that fails.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = qb::test::SandboxProcess::start({"--create-pow", "0"});
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // sandbox.
    ASSERT_TRUE(p) << p.error().text();
    sandbox = std::move(*p);
    Http http(sandbox->baseUrl());
    ASSERT_EQ(http.callJson(key, "POST", "/v1/mailbox", {{"name", "ctl"}}).status, 201);
  }

  std::unique_ptr<qb::test::SandboxProcess> sandbox;
  Key key = Key::generate();
};

TEST_F(ControlTest, FaultsHitTheNamedRouteTheGivenNumberOfTimes) {
  // No action is named, so the given status and body become the reply. With times 2 the first two
  // GETs meet it and the third reaches the route.
  ASSERT_TRUE(
      sandbox->addFault({{"route", "GET /v1/mailbox"}, {"status", 503}, {"body", {{"error", "busy"}}}, {"times", 2}}));
  Http http(sandbox->baseUrl());
  // Another route is untouched.
  EXPECT_EQ(http.call(key, "GET", "/v1/aliases").status, 200);
  for (int i = 0; i < 2; ++i) {
    auto r = http.call(key, "GET", "/v1/mailbox");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json, json({{"error", "busy"}}));
  }
  EXPECT_EQ(http.call(key, "GET", "/v1/mailbox").status, 200);

  auto bad = sandbox->control("POST", "/_control/faults", {{"route", "*"}, {"action", "explode"}});
  EXPECT_EQ(bad.status, 400);
}

TEST_F(ControlTest, ABodyNestedTooDeepIsRefusedAndServingGoesOn) {
  Http http(sandbox->baseUrl());
  // Brackets inside a string do not count; 600 real levels do.
  const std::string quoted = R"({"label":")" + std::string(600, '[') + R"(","allow_from":"","ttl_hours":1})";
  // This accepted alias is also the single one counted at the end.
  EXPECT_EQ(http.call(key, "POST", "/v1/aliases", quoted).status, 201);
  for (std::size_t depth : {600u, 100000u}) {
    const std::string deep = R"({"label":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto r = http.call(key, "POST", "/v1/aliases", deep);
    EXPECT_EQ(r.status, 400) << depth;
    EXPECT_NE(r.body.find("nests deeper than 512"), std::string::npos) << r.body;
  }
  // A mint route gets the same treatment without a signed request. The brackets stay open here, so
  // only the status is compared.
  auto mint = http.send("POST", "/mint/v1/swap", "{\"inputs\":" + std::string(100000, '[') + "}");
  EXPECT_EQ(mint.status, 400) << mint.body;
  // One alias, from the quoted label: the refused bodies created nothing, and the process still
  // answers.
  EXPECT_EQ(http.call(key, "GET", "/v1/aliases").json["aliases"].size(), 1u);
}

TEST_F(ControlTest, DroppedConnectionsLoseTheReplyBeforeOrAfterTheWork) {
  Http http(sandbox->baseUrl());
  const json alias = {{"allow_from", ""}, {"label", "x"}, {"ttl_hours", 1}};

  // Without "times" a fault serves once, so the GET after the POST gets through. The log check at
  // the end confirms it by finding exactly two faults.
  ASSERT_TRUE(sandbox->addFault({{"route", "/v1/aliases"}, {"action", "drop_before"}}));
  EXPECT_EQ(http.callJson(key, "POST", "/v1/aliases", alias).status, 0) << "no answer";
  EXPECT_TRUE(http.call(key, "GET", "/v1/aliases").json["aliases"].empty()) << "the route did not run";

  ASSERT_TRUE(sandbox->addFault({{"route", "POST /v1/aliases"}, {"action", "drop_after"}}));
  // The client sees the same status 0 as before, although the alias now exists; only the listing
  // tells the two cases apart.
  EXPECT_EQ(http.callJson(key, "POST", "/v1/aliases", alias).status, 0) << "no answer";
  EXPECT_EQ(http.call(key, "GET", "/v1/aliases").json["aliases"].size(), 1u) << "the route ran";

  auto log = sandbox->requests();
  ASSERT_TRUE(log);
  std::vector<std::string> faults;
  for (const auto& e : *log) {
    if (!e["fault"].get<std::string>().empty()) {
      faults.push_back(e["fault"]);
      EXPECT_EQ(e["status"], 0) << "a lost reply is logged without status";
    }
  }
  EXPECT_EQ(faults, (std::vector<std::string>{"drop_before", "drop_after"}));
}

// "delay" holds a request back for a while, "hold" until the test lets it
// go; either way the route then runs as usual.
TEST_F(ControlTest, DelayedAndHeldRequestsWaitThenRun) {
  Http http(sandbox->baseUrl());
  const json alias = {{"allow_from", ""}, {"label", "x"}, {"ttl_hours", 1}};
  // Each use is itself a logged request, and the log positions below depend on how often it is
  // called.
  auto aliases = [&] { return http.call(key, "GET", "/v1/aliases").json["aliases"].size(); };

  ASSERT_TRUE(sandbox->addFault({{"route", "POST /v1/aliases"}, {"action", "delay"}, {"delay_ms", 150}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http.callJson(key, "POST", "/v1/aliases", alias).status, 201);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << "the reply was not delayed";
  EXPECT_EQ(aliases(), 1u);

  // Held: the route has not run while the test looks, however long it takes.
  for (bool byRelease : {true, false}) {
    SCOPED_TRACE(byRelease ? "released" : "faults cleared");
    ASSERT_TRUE(sandbox->addFault({{"route", "POST /v1/aliases"}, {"action", "hold"}}));
    // The call blocks until the hold ends, so it needs its own thread. A deferred launch would not
    // send anything before get(), and awaitHeld would wait in vain.
    auto call = std::async(std::launch::async, [&] {
      Http own(sandbox->baseUrl());
      return own.callJson(key, "POST", "/v1/aliases", alias).status;
    });
    ASSERT_TRUE(sandbox->awaitHeld(1)) << "the request was not held";
    // Gives a request that was wrongly let through time to answer, so that the check for "timeout"
    // means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered while held";
    // Must be read while the request is held: 1 in the first round (the delayed alias), 2 in the
    // second.
    const std::size_t before = aliases();
    auto log = sandbox->requests();
    ASSERT_TRUE(log);
    const json& held = (*log)[log->size() - 2];  // the listing just made came after it
    EXPECT_EQ(held["route"], "POST /v1/aliases");
    EXPECT_EQ(held["status"], 0) << "still inside the service";
    if (byRelease) {
      auto released = sandbox->releaseHeld();
      ASSERT_TRUE(released);
      EXPECT_EQ(*released, 1);
    } else {
      // Clearing the faults also lets the held request go, and it ends in 201 like a released one.
      ASSERT_TRUE(sandbox->clearFaults());
    }
    EXPECT_EQ(call.get(), 201);
    EXPECT_EQ(aliases(), before + 1);
    log = sandbox->requests();
    ASSERT_TRUE(log);
    // Two listings now follow the held request, hence third from the end. Its entry was logged on
    // arrival with status 0 and keeps its place when the status becomes 201.
    EXPECT_EQ((*log)[log->size() - 3]["fault"], "hold");
    EXPECT_EQ((*log)[log->size() - 3]["status"], 201);
  }
  auto left = sandbox->control("GET", "/_control/faults");
  EXPECT_EQ(left.json, json({{"faults", json::array()}, {"held", 0}}));
}

TEST_F(ControlTest, LogRecordsRequestsAndConnectionsTellReuse) {
  ASSERT_TRUE(sandbox->clearRequests());
  ASSERT_TRUE(sandbox->clearConnections());
  {
    // With true the client keeps its connection, so three requests count as one.
    Http reused(sandbox->baseUrl(), true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reused.call(key, "GET", "/v1/mailbox").status, 200);
  }
  auto one = sandbox->connections();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1);

  for (int i = 0; i < 2; ++i) {
    Http fresh(sandbox->baseUrl());
    EXPECT_EQ(fresh.call(key, "PUT", "/v1/lightning", R"({"address":"a@b.test"})").status, 200);
  }
  auto three = sandbox->connections();
  ASSERT_TRUE(three);
  // The reused connection plus one for each of the two fresh clients: 1 + 2 = 3. Control calls do
  // not add to the figure.
  EXPECT_EQ(*three, 3);

  auto log = sandbox->requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 5u) << "control calls are not logged";
  const json& put = log->back();
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["target"], "/v1/lightning");
  EXPECT_EQ(put["body"], R"({"address":"a@b.test"})");
  EXPECT_EQ(put["route"], "PUT /v1/lightning");
  EXPECT_EQ(put["status"], 200);
  // Only the header's name and scheme are checked, to show that the log keeps headers as they were
  // sent.
  bool has_auth = false;
  for (const auto& h : put["headers"])
    has_auth |= h[0] == "Authorization" && h[1].get<std::string>().starts_with("Nostr ");
  EXPECT_TRUE(has_auth);
  ASSERT_TRUE(sandbox->clearRequests());
  auto empty = sandbox->requests();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ControlTest, StopsOnSigtermEvenWithAParkedLongPoll) {
  auto poll = std::async(std::launch::async, [&] {
    Http http(sandbox->baseUrl(), true, 60);
    return http.call(key, "GET", "/v1/messages?wait=100");
  });
  // Requests are logged on arrival, so seeing the poll here proves it is waiting inside the
  // service before stop() is called. The loop allows 1000 tries 20 ms apart, at least 20 s.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 1000) << "the poll never arrived";
    auto log = sandbox->requests();
    ASSERT_TRUE(log);
    if (!log->empty() && log->back()["target"] == "/v1/messages?wait=100") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // stop() gives up after 10 s and reports -1; a clean exit is 0.
  EXPECT_EQ(sandbox->stop(), 0);
  auto r = poll.get();
  // The parked poll may lose its connection (0) or be answered with 503; both count as a proper
  // end.
  EXPECT_TRUE(r.status == 0 || r.status == 503) << r.status;
}

// A process that exits during startup must come back as an error carrying its exit code.
TEST(SandboxProcessTest, RefusesUnknownOptions) {
  auto p = qb::test::SandboxProcess::start({"--no-such-option"});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("exit 2"), std::string::npos) << p.error().text();
}

}  // namespace
