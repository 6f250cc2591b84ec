// The JSON-over-HTTP step under a toy policy: what reaches the wire, when the
// size cap refuses an answer, and what the policy is asked to hand over.
#include "base/http_json.h"

#include <gtest/gtest.h>

#include "support/fake_transport.h"

namespace qb::http_json {
namespace {

struct Point {
  std::int64_t X = 0;
  static constexpr auto json_fields() { return std::tuple{json::field("x", &Point::X)}; }
};

// Refuses a status of 300 or more; hands over the "data" member.
template <bool Refuse>
struct ToyPolicy {
  static constexpr bool refuseTruncated = Refuse;
  mutable std::vector<bool> asked;  // `wanted` of every call
  Result<std::optional<json::Value>> accept(HttpResponse& resp, bool wanted) const {
    asked.push_back(wanted);
    if (resp.status >= 300) return fail("refused: " + resp.body);
    if (!wanted) return std::optional<json::Value>();
    auto v = json::parse(resp.body);
    if (!v) return fail(v.error());
    if (!v->contains("data")) return std::optional<json::Value>();
    return std::optional<json::Value>((*v)["data"]);
  }
};

TEST(HttpJson, RequestCarriesTheBodyAndItsTypeOnlyWhenGiven) {
  Point p{7};
  auto with = request("POST", "https://h/p", &p);
  EXPECT_EQ(with.method, "POST");
  EXPECT_EQ(with.url, "https://h/p");
  EXPECT_EQ(with.body, R"({"x":7})");
  ASSERT_EQ(with.headers.size(), 1u);
  EXPECT_EQ(with.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  auto without = request("GET", "https://h/p", kNoBody);
  EXPECT_EQ(without.body, "");
  EXPECT_TRUE(without.headers.empty());
}

TEST(HttpJson, ExchangeDecodesWhatThePolicyHandsOver) {
  auto fake = std::make_shared<qb::testing::FakeTransport>();
  HttpClient http;
  http.transport = fake;
  http.maxBody = 64;
  const Context ctx = Context::background();

  ToyPolicy<true> policy;
  Point p;
  fake->reply(200, R"({"data":{"x":5}})");
  ASSERT_TRUE(exchange(ctx, http, request("GET", "https://h/a", kNoBody), policy, &p));
  EXPECT_EQ(p.X, 5);
  EXPECT_EQ(fake->requests[0].maxBody, 64u);  // the client's cap goes with the request

  // Nothing handed over leaves the record alone; a wrong type is an error.
  fake->reply(200, R"({"other":1})");
  ASSERT_TRUE(exchange(ctx, http, request("GET", "https://h/a", kNoBody), policy, &p));
  EXPECT_EQ(p.X, 5);
  fake->reply(200, R"({"data":{"x":"five"}})");
  EXPECT_FALSE(exchange(ctx, http, request("GET", "https://h/a", kNoBody), policy, &p));

  // No destination: the policy is told, and its refusal still counts.
  fake->reply(200, "not json");
  EXPECT_TRUE(exchange(ctx, http, request("DELETE", "https://h/a", kNoBody), policy, kNoReply));
  fake->reply(409, "busy");
  auto refused = exchange(ctx, http, request("DELETE", "https://h/a", kNoBody), policy, kNoReply);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused: busy");
  EXPECT_EQ(policy.asked, (std::vector<bool>{true, true, true, false, false}));

  // A cut answer is refused before the policy sees it, when the policy says so.
  fake->replyWith([](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{200, R"({"data":{)", true}; });
  auto cut = exchange(ctx, http, request("GET", "https://h/big?q=1", kNoBody), policy, &p);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), R"(GET "https://h/big?q=1": answer larger than 64 bytes)");
  EXPECT_EQ(policy.asked.size(), 5u);
  ToyPolicy<false> lenient;
  fake->replyWith([](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{200, R"({"data":{)", true}; });
  auto parsed = exchange(ctx, http, request("GET", "https://h/big", kNoBody), lenient, &p);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(lenient.asked.size(), 1u);

  // A transport failure passes through as it is.
  fake->replyWith([](const HttpRequest&) -> Result<HttpResponse> { return fail("connection refused"); });
  auto down = exchange(ctx, http, request("GET", "https://h/a", kNoBody), policy, &p);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "connection refused");
}

}  // namespace
}  // namespace qb::http_json
