// One JSON-over-HTTP step for every service client: a request with an
// optional JSON body, the answer read under the client's size cap, the
// service's own rules for a refusal, and the answer decoded into a record.
//
// The rules differ per service, so each client passes a small policy object:
//
//   struct Policy {
//     // An answer cut at the client's cap is refused before anything else.
//     static constexpr bool refuseTruncated = ...;
//     // The error for an answer the service means as a refusal, or the JSON
//     // value to decode (nullopt: nothing to decode). `wanted` says whether
//     // the caller decodes an answer at all.
//     Result<std::optional<json::Value>> accept(HttpResponse& resp, bool wanted) const;
//   };
//
// A policy that also serves callers reading the raw answer has
//     Status refuse(HttpResponse& resp) const;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace qb::http_json {

// A request body with no fields, and the null pointers that say "no request
// body" and "the answer is not decoded".
struct NoBody {
  static constexpr auto json_fields() { return std::tuple{}; }
};
inline constexpr const NoBody* kNoBody = nullptr;
inline constexpr NoBody* kNoReply = nullptr;

// The request: the body, when given, as compact JSON with its content type.
template <class Body>
HttpRequest request(std::string_view method, std::string url, const Body* body) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (body != nullptr) {
    req.body = json::encode(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  return req;
}

// "<method> "<url>": answer larger than <cap> bytes".
inline Error answerTooLarge(std::string_view method, std::string_view url, std::size_t cap) {
  return Error(sprintf("%.*s %s: answer larger than %zu bytes", static_cast<int>(method.size()), method.data(),
                       quote(url).c_str(), cap));
}

// Sends req; a transport failure is returned as it is. With refuseTruncated,
// an answer cut at the cap would decode as something else, or not at all.
inline Result<HttpResponse> sendCapped(const Context& ctx, const HttpClient& http, HttpRequest req,
                                       bool refuseTruncated) {
  std::string method = refuseTruncated ? req.method : std::string();
  std::string url = refuseTruncated ? req.url : std::string();
  auto resp = http.send(ctx, std::move(req));
  if (!resp) return resp;
  if (refuseTruncated && resp->truncated) return fail(answerTooLarge(method, url, http.maxBody));
  return resp;
}

// The whole answer of an accepted request, for callers that read it as text.
template <class Policy>
Result<HttpResponse> send(const Context& ctx, const HttpClient& http, HttpRequest req, const Policy& policy) {
  auto resp = sendCapped(ctx, http, std::move(req), Policy::refuseTruncated);
  if (!resp) return resp;
  if (auto s = policy.refuse(*resp); !s) return fail(s.error());
  return resp;
}

// The step: sends req and, when dest is given, decodes what the policy
// accepts into it.
template <class Policy, class Dest>
Status exchange(const Context& ctx, const HttpClient& http, HttpRequest req, const Policy& policy, Dest* dest) {
  auto resp = sendCapped(ctx, http, std::move(req), Policy::refuseTruncated);
  if (!resp) return fail(resp.error());
  auto payload = policy.accept(*resp, dest != nullptr);
  if (!payload) return fail(payload.error());
  if (dest == nullptr || !*payload) return {};
  return json::decodeValue(**payload, *dest);
}

}  // namespace qb::http_json
