#include "web/access.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace qb::web {

namespace {

// The page may run its own scripts and styles and talk to its own origin;
// mail is shown only in frames of this origin (whose answers carry a
// stricter policy), images only from here or data: URLs (QR codes).
constexpr std::string_view kAppPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string freshSecret() {
  std::uint8_t raw[16];
  randomBytes(raw, sizeof raw);
  return hexEncode(raw, sizeof raw);
}

http::Response refusal(int status, std::string_view text) {
  http::Response r;
  secureHeaders(r);
  r.status = status;
  r.content(std::string(text), "text/plain; charset=utf-8");
  return r;
}

bool isPageFile(std::string_view path) {
  return path == "/" || path == "/app.js" || path == "/app.css" || path == "/favicon.svg";
}

}  // namespace

Access::Access(std::chrono::milliseconds codeLife, std::function<Clock::time_point()> now)
    : codeLife_(codeLife), now_(std::move(now)) {}

std::string Access::digest(std::string_view secret) {
  const auto h = sha256(secret);
  return hexEncode(h.data(), h.size());
}

std::string Access::issueCode() {
  std::string code = freshSecret();
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::erase_if(codes_, [&](const auto& c) { return now - c.second > codeLife_; });
  codes_[digest(code)] = now;
  return code;
}

std::optional<std::string> Access::redeem(std::string_view code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(digest(code));
  if (it == codes_.end()) return std::nullopt;
  const bool fresh = now_() - it->second <= codeLife_;
  codes_.erase(it);  // used or late: dead either way
  if (!fresh) return std::nullopt;
  std::string session = freshSecret() + freshSecret();
  sessions_.insert(digest(session));
  return session;
}

bool Access::valid(std::string_view session) const {
  if (session.empty()) return false;
  std::lock_guard lock(mu_);
  return sessions_.contains(digest(session));
}

void secureHeaders(http::Response& res) {
  res.set("Content-Security-Policy", std::string(kAppPolicy));
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cache-Control", "no-store");
  res.set("X-Frame-Options", "DENY");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

std::string bearer(const http::Request& req) {
  const std::string auth = req.header("Authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : "";
}

std::optional<http::Response> Gate::check(const http::Request& req) const {
  const std::string host = req.header("Host");
  const std::string port = std::to_string(port_);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return refusal(403, "wrong host\n");

  const bool reads = req.method == "GET" || req.method == "HEAD";
  if (!reads) {
    // A browser names the page that sent a change; a script with the
    // session in its header may send none.
    const std::string origin = req.header("Origin");
    if (!origin.empty() && origin != "http://" + host) return refusal(403, "cross-origin request refused\n");
  }

  // What anyone may have: the page itself (it holds nothing), the login
  // (the code is the credential) and a message frame (its ticket is).
  if (reads && isPageFile(req.path)) return std::nullopt;
  if (reads && req.path.starts_with("/frame/")) return std::nullopt;
  if (req.method == "POST" && req.path == "/api/login") {
    if (req.header("Origin") != "http://" + host) return refusal(403, "cross-origin request refused\n");
    return std::nullopt;
  }
  if (!access_.valid(bearer(req))) return refusal(401, "unauthorized\n");
  return std::nullopt;
}

}  // namespace qb::web
