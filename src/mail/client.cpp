/*
 * Builds the client and carries its requests. A signed request gets its Authorization header from
 * authorize before it is sent, and a policy object judges the answer. ServicePolicy turns a status
 * of 300 or more into an APIError before it treats the body as a result, while DiscoveryPolicy
 * ignores the status. Discovery goes out unsigned, and its answer tells CreateMailbox how much
 * proof of work to attach.
 */
#include "mail/client.h"

#include "base/encoding.h"
#include "keyfile/keyfile.h"
#include "nostr/nip19.h"
#include "nostr/nip98.h"

namespace qb::mail {

namespace {

// The "error" member of a JSON object body, when it is a non-empty string.
std::string errorText(const std::string& body) {
  // Text that is not JSON, or has no usable "error", is taken whole: {"error":"no such id"} gives
  // "no such id", but {"error":""} gives the full body, trimmed.
  auto v = json::parse(body);
  if (v && v->is_object()) {
    if (auto it = v->find("error"); it != v->end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (!s.empty()) return s;
    }
  }
  return std::string(trimSpace(body));
}

// The discovery document is read whatever the status, up to its first value.
struct DiscoveryPolicy {
  static constexpr bool refuseTruncated = true;
  Result<std::optional<json::Value>> accept(HttpResponse& resp, bool) const {
    auto v = json::parseFirst(resp.body);
    if (!v) return fail(v.error());
    return std::optional<json::Value>(std::move(*v));
  }
};

}  // namespace

Status ServicePolicy::refuse(HttpResponse& resp) const {
  if (resp.status < 300) return {};
  // The body is moved into the error, so resp.body must not be relied on after a refusal.
  return fail(APIError::make(resp.status, std::move(resp.body)));
}

Result<std::optional<json::Value>> ServicePolicy::accept(HttpResponse& resp, bool wanted) const {
  if (auto s = refuse(resp); !s) return fail(s.error());
  // An answer the caller does not want is left unparsed, so a success whose body is not JSON still
  // passes.
  if (!wanted || resp.body.empty()) return std::optional<json::Value>();
  auto v = json::parse(resp.body);
  if (!v) return fail(v.error());
  return std::optional<json::Value>(std::move(*v));
}

Error APIError::make(std::int64_t status, std::string body) {
  auto d = std::make_shared<APIError>();
  d->Status = status;
  d->Body = std::move(body);
  // Reads d->Body because body has been moved from by now, and has to run before d itself is moved
  // into the error.
  std::string text = sprintf("quillbox: %lld %s", static_cast<long long>(status), errorText(d->Body).c_str());
  return Error(std::move(text), std::move(d));
}

Result<Client> Client::New(std::string_view base, std::string_view keyText) {
  auto key = keyfile::parsePlainKey(keyText);
  if (!key) return fail(key.error());
  return New(base, *key);
}

Client Client::New(std::string_view base, const nostr::SecretKey& key) {
  Client c(key);
  // Request paths begin with "/", so a slash left at the end of the base would be doubled in the
  // URL that is signed and sent.
  c.Base = std::string(trimTrailingSlashes(base));
  c.HTTP.timeout = kServiceTimeout;
  return c;
}

std::string Client::Npub() const { return nostr::encodeNpub(key_.publicKey()); }

Status Client::authorize(const Context& ctx, HttpRequest& req, std::int64_t difficulty,
                         std::shared_ptr<nostr::MineProgress> progress) const {
  // Callers must set the method, URL and body first and leave them alone afterwards, or the
  // signature no longer fits the request.
  auto auth = nostr::Header(ctx, key_, req.method, req.url, difficulty, req.body, std::move(progress));
  if (!auth) return fail(auth.error());
  req.headers.emplace_back("Authorization", std::move(*auth));
  return {};
}

Result<std::string> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                               std::int64_t difficulty, std::string_view body) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = Base + std::string(path);
  req.body = std::string(body);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (auto s = authorize(ctx, req, difficulty, nullptr); !s) return fail(s.error());
  auto resp = http_json::send(ctx, HTTP, std::move(req), ServicePolicy{});
  if (!resp) return fail(resp.error());
  return std::move(resp->body);
}

Result<mail::Discovery> Client::Discovery(const Context& ctx) const {
  mail::Discovery d;
  auto req = http_json::request(std::string_view("GET"), Base + "/.well-known/quillbox", http_json::kNoBody);
  if (auto s = http_json::exchange(ctx, HTTP, std::move(req), DiscoveryPolicy{}, &d); !s) return fail(s.error());
  return d;
}

}  // namespace qb::mail
