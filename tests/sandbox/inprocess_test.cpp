// The sandbox built into a test: requests served without a socket through
// the client's transport seam, with the routing, faults, request log and
// control interface of the process; a dropped reply is a transport error.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>
#include <vector>

#include "support/inprocess_sandbox.h"

namespace {

using nlohmann::json;
using qb::test::InProcessSandbox;

// Runs the sandbox inside the test and hands it requests through roundTrip, so a reply or a
// transport error comes back as a Result with no network between. Planted faults change what the
// caller is told, while the quote count and the request log show what the service really did. Each
// test has its own sandbox, so both start empty.
class InProcessTest : public ::testing::Test {
 protected:
  InProcessSandbox sb{sandbox::MintConfig{}, "http://sandbox.test"};

  // An HTTP error status is still a value; only a missing reply gives an error Result.
  qb::Result<qb::HttpResponse> send(const std::string& method, const std::string& url, const std::string& body = "") {
    qb::HttpRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return sb.roundTrip(qb::Context::background(), req);
  }
  // Counted through the control interface, which leaves the request log alone: the fault test
  // calls this three times and still finds three entries.
  std::size_t mintQuotes() { return sb.control("GET", "/_control/mint/quotes").json["mint_quotes"].size(); }
};

TEST_F(InProcessTest, ServesTheSandboxUnderItsBaseUrlOnly) {
  auto keysets = send("GET", "http://sandbox.test/mint/v1/keysets");
  ASSERT_TRUE(keysets.has_value()) << keysets.error().text();
  EXPECT_EQ(keysets->status, 200);
  EXPECT_EQ(json::parse(keysets->body)["keysets"].size(), 2u);
  EXPECT_EQ(sb.mintUrl(), "http://sandbox.test/mint");

  auto q = sb.createMintQuote(5);
  ASSERT_TRUE(q.has_value());
  auto shown = send("GET", "http://sandbox.test/mint/v1/mint/quote/bolt11/" + (*q)["quote"].get<std::string>());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(json::parse(shown->body)["state"], "PAID");

  // The second URL begins with the same characters as the base URL, so a plain prefix comparison
  // would wrongly accept it.
  for (const char* elsewhere : {"http://other.test/mint/v1/keysets", "http://sandbox.testing/mint/v1/keysets"}) {
    auto r = send("GET", elsewhere);
    EXPECT_FALSE(r.has_value()) << elsewhere;
  }
  auto unknown = send("GET", "http://sandbox.test/nowhere");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(InProcessTest, ADroppedReplyIsATransportErrorAndTheLogShowsIt) {
  const std::string url = "http://sandbox.test/mint/v1/mint/quote/bolt11";
  const std::string body = R"({"amount": 3, "unit": "sat"})";
  struct Case {
    const char* action;
    bool answered;
    std::size_t quotesAfter;  // drop_after: the quote was made all the same
  };
  // The order matters because the counts add up: drop_before makes no quote, drop_after makes one,
  // and the status fault answers in place of the route, so the count stays at 1.
  const Case cases[] = {{"drop_before", false, 0}, {"drop_after", false, 1}, {"status", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The 503 is sent with all three actions but shows only for "status"; dropped requests are
    // logged with 0.
    ASSERT_TRUE(sb.addFault({{"route", "POST /mint/v1/mint/quote/bolt11"}, {"action", c.action}, {"status", 503}}));
    auto r = send("POST", url, body);
    EXPECT_EQ(r.has_value(), c.answered);
    if (r) {
      EXPECT_EQ(r->status, 503);
    } else {
      EXPECT_TRUE(r.error().text().starts_with("connection reset")) << r.error().text();
    }
    EXPECT_EQ(mintQuotes(), c.quotesAfter);
  }
  auto log = sb.requests();
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0]["status"], 0);
  EXPECT_EQ((*log)[1]["status"], 0);
  EXPECT_EQ((*log)[2]["status"], 503);
  EXPECT_EQ((*log)[1]["fault"], "drop_after");
}

TEST_F(InProcessTest, ManyThreadsAtOnceAreAllServed) {
  const std::string url = "http://sandbox.test/mint/v1/mint/quote/bolt11";
  std::vector<std::thread> threads;
  // Raised from four threads at once, hence atomic.
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = send("POST", url, R"({"amount": 1, "unit": "sat"})");
        if (r && r->status == 200) ++answered;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 40);
  // 4 threads times 10 requests. Counting the quotes as well shows that none was lost behind a 200
  // reply.
  EXPECT_EQ(mintQuotes(), 40u);
}

}  // namespace
