// Who may use the web interface, decided from a request's header alone.
//
// No credential travels in a cookie: the browser sends cookies to every
// port of 127.0.0.1, so any other local server would receive one. The URL
// the command prints carries a login code in its fragment (which the
// browser never sends anywhere); the page trades it once for a session
// secret, keeps that in storage of its own origin (which includes the
// port) and sends it as "Authorization: Bearer" on every request. A code
// works once and only for a few minutes; sessions live as long as the
// process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "web/http.h"

namespace qb::web {

class Access {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Access(std::chrono::milliseconds codeLife, std::function<Clock::time_point()> now = Clock::now);

  // A fresh login code (hex, 128 bits).
  std::string issueCode();
  // The session a code opens: once, and only within its life.
  std::optional<std::string> redeem(std::string_view code);
  bool valid(std::string_view session) const;

 private:
  // Held as digests, so a lookup's timing tells nothing about a secret.
  static std::string digest(std::string_view secret);

  std::chrono::milliseconds codeLife_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> codes_;  // digest -> issued
  std::set<std::string> sessions_;                  // digests
};

// The rules every request passes before its body is read: it names this
// server in its Host (a rebound name does not), it carries a live session
// (but for the page's own files, the login and a message frame, which has a
// ticket of its own), and a change comes from this server's own page or
// from a client without an Origin. Sets the headers every answer carries.
class Gate {
 public:
  Gate(const Access& access, int port) : access_(access), port_(port) {}
  // An answer refuses the request; nullopt admits it.
  std::optional<http::Response> check(const http::Request& req) const;

 private:
  const Access& access_;
  int port_;
};

// The headers every answer carries.
void secureHeaders(http::Response& res);

// The secret of an "Authorization: Bearer" field; empty otherwise.
std::string bearer(const http::Request& req);

}  // namespace qb::web
