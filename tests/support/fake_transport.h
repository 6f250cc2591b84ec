// An HTTP transport that records every request and answers from a script,
// for tests of the clients' exact requests and of how they read answers.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace qb::testing {

// The value of a request header, or nothing when the request lacks it.
inline std::optional<std::string> header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

class FakeTransport : public HttpTransport {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  // `base` is the service URL that target() strips from each request.
  explicit FakeTransport(std::string base = "") : base_(std::move(base)) {}

  // Answers the next request with this status and body.
  void reply(long status, std::string body) {
    replyWith([status, body](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{status, body}; });
  }
  // Answers the next request with this handler's result.
  void replyWith(Handler h) {
    std::lock_guard g(mu_);
    script_.push_back(std::move(h));
  }
  // Answers every request past the end of the script; without it such a
  // request fails, so a client that asks more than a test expects is seen.
  void otherwise(long status, std::string body) {
    std::lock_guard g(mu_);
    fallback_ = [status, body](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{status, body}; };
  }

  Result<HttpResponse> roundTrip(const Context&, const HttpRequest& req) override {
    Handler h;
    {
      std::lock_guard g(mu_);
      requests.push_back(req);
      if (!script_.empty()) {
        h = std::move(script_.front());
        script_.pop_front();
      } else if (fallback_) {
        h = fallback_;
      } else {
        return fail("fake transport: no answer scripted for " + req.method + " " + req.url);
      }
    }
    // Outside the lock: a handler may block until the test scripts more.
    return h(req);
  }

  // The path and query of request i, without the base URL.
  std::string target(std::size_t i) const {
    const std::string& url = requests.at(i).url;
    EXPECT_EQ(url.rfind(base_, 0), 0u) << url;
    return url.substr(base_.size());
  }
  std::string header(std::size_t i, std::string_view name) const {
    return qb::testing::header(requests.at(i), name).value_or("");
  }
  bool hasHeader(std::size_t i, std::string_view name) const {
    return qb::testing::header(requests.at(i), name).has_value();
  }

  std::vector<HttpRequest> requests;

 private:
  const std::string base_;
  std::mutex mu_;
  std::deque<Handler> script_;
  Handler fallback_;
};

}  // namespace qb::testing
