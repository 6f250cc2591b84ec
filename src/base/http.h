// The HTTP seam. Every client (mail service, mint, Lightning-address service)
// talks through an HttpClient: a transport plus the client's own time-out and
// body cap. Tests swap the transport or shorten the time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qb {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                      // sent only when not empty
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 = none
  std::size_t maxBody = 0;               // bytes of the answer kept; 0 = all
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the answer went on past maxBody and was cut there
};

// The cap on an answer for a client that sets none: far above any real answer,
// but a server that never stops sending cannot exhaust memory.
inline constexpr std::size_t kDefaultMaxAnswer = 128u * 1024 * 1024;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request. Nothing is retried: a request body is never sent twice.
  // Once the status line has arrived, a failed or cut-off body read is not an
  // error: the answer holds whatever was read.
  virtual Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req) = 0;
};

// The process-wide libcurl transport: connections are kept and reused across
// every request of the process; TLS peers are always verified.
std::shared_ptr<HttpTransport> defaultTransport();

struct HttpClient {
  std::shared_ptr<HttpTransport> transport = defaultTransport();
  std::chrono::milliseconds timeout{0};
  std::size_t maxBody = kDefaultMaxAnswer;  // 0 = no cap

  Result<HttpResponse> send(const Context& ctx, HttpRequest req) const {
    req.timeout = timeout;
    req.maxBody = maxBody;
    return transport->roundTrip(ctx, req);
  }
};

}  // namespace qb
