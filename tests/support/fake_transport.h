// An HTTP transport that records every request and answers from a script,
// for tests of the clients' exact requests and of how they read answers.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/http.h"

namespace qb::testing {

class FakeTransport : public HttpTransport {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  // Answers the next request with this status and body.
  void reply(long status, std::string body) {
    std::lock_guard g(mu_);
    script_.push_back([status, body](const HttpRequest&) { return HttpResponse{status, body}; });
  }
  // Answers the next request with this handler's result.
  void replyWith(Handler h) {
    std::lock_guard g(mu_);
    script_.push_back(std::move(h));
  }

  Result<HttpResponse> roundTrip(const Context&, const HttpRequest& req) override {
    std::lock_guard g(mu_);
    requests.push_back(req);
    if (script_.empty()) return fail("fake transport: no answer scripted for " + req.method + " " + req.url);
    auto h = std::move(script_.front());
    script_.pop_front();
    return h(req);
  }

  std::string header(std::size_t i, const std::string& name) const {
    for (const auto& [k, v] : requests.at(i).headers)
      if (k == name) return v;
    return "";
  }
  bool hasHeader(std::size_t i, const std::string& name) const {
    for (const auto& [k, v] : requests.at(i).headers)
      if (k == name) return true;
    return false;
  }

  std::vector<HttpRequest> requests;

 private:
  std::mutex mu_;
  std::deque<Handler> script_;
};

}  // namespace qb::testing
