// The shared HTTP front of the sandbox. Every service registers its routes
// here; the server routes on the raw request target (the library's decoded
// path would turn an escaped "/" inside an id into a path separator), checks
// NIP-98 authorization per route, applies injected faults, and records every
// request for the control interface. It knows no service: what a fault does
// to a service's own replies, the service tells through its routes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"
#include "nip98_verify.h"

namespace sandbox {

using json = nlohmann::ordered_json;

// Compact JSON with "<", ">" and "&" escaped the way the real services write
// them, so clients meet \u003c and friends in every reply.
std::string dumpJson(const json& j);

enum class Access {
  Public,   // no authorization (discovery, a mint's public API)
  Nip98,    // a valid NIP-98 header is required
  Control,  // the control interface: loopback peers only, never logged
};

// Rewrites a route's reply after the route ran, as the fault says; a reply
// without what the fault changes stays as it is.
using ReplyRewriter = std::function<void(const Fault& fault, httplib::Response& res)>;

struct RouteSpec {
  std::string method;   // "GET", "POST", ...
  std::string pattern;  // raw path; "{name}" captures exactly one segment, e.g. "/v1/messages/{id}"
  Access access = Access::Nip98;
  Nip98Policy nip98;      // min_pow, whether "u" covers the query
  bool json_body = true;  // a non-empty body must be sent as application/json
  // Body of the errors written for this route (refused authorization, bad
  // JSON, handler errors). Default {"error": message}; a service whose answers
  // use an envelope supplies its own.
  std::function<json(std::string_view message)> error_body;
  // Tells the faults that rewrite the reply once the route has run (every
  // action after "status_after": the lying mint's). Without one such a fault
  // is used up and the reply stays as the route wrote it.
  ReplyRewriter rewrite_reply;
};

// One request on its way through a route handler.
class Call {
 public:
  const httplib::Request& req;
  httplib::Response& res;
  std::string path;                           // raw path, no query
  std::string query;                          // raw query, without the "?"
  std::map<std::string, std::string> params;  // path captures, percent-decoded
  std::string pubkey;                         // the verified signer (Access::Nip98)
  std::string base_url;                       // "http://127.0.0.1:PORT", or the URL given to Server::setBaseUrl()
  std::function<json(std::string_view message)> error_body;  // from the route, may be empty

  Call(const httplib::Request& r, httplib::Response& s) : req(r), res(s) {}

  // First value of a query member, form-decoded; nullopt when absent.
  std::optional<std::string> queryParam(std::string_view name) const;
  void reply(int status, const json& body);
  void error(int status, std::string_view message);
  // The body as a JSON object; answers 400 and returns nullopt otherwise.
  std::optional<json> jsonObjectBody();
};

using RouteHandler = std::function<void(Call&)>;

struct LogEntry {
  std::uint64_t seq = 0;
  std::string time;  // RFC 3339
  std::string method;
  std::string target;  // raw, as on the wire
  std::string conn;    // peer address:port of the TCP connection
  std::string route;   // route name, empty when nothing matched
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool auth_checked = false;
  bool auth_ok = false;
  std::string auth_error;
  std::string pubkey;
  std::string fault;  // injected fault action, if one hit
  int status = 0;     // 0 while the request is still running or when the reply was dropped
  // An SMTP session (method "SMTP"): greeting name, TLS, AUTH mechanism,
  // each command with its reply, and the messages with envelope and size.
  // Null for HTTP requests.
  nlohmann::ordered_json smtp;

  json toJson() const;
};

// What the control interface reports: every non-control request, and the
// distinct TCP connections they came over (to see whether a client reuses
// connections).
class RequestLog {
 public:
  // Records the request as it arrives; the entry is visible at once.
  std::shared_ptr<LogEntry> begin(const LogEntry& e);
  // Replaces the recorded entry with its final state (verification, status).
  void finish(const std::shared_ptr<LogEntry>& slot, const LogEntry& final_state);
  json dump() const;
  void clear();
  json connections() const;
  void clearConnections();

 private:
  static constexpr std::size_t kMaxEntries = 20000;
  mutable std::mutex mu_;
  std::uint64_t next_seq_ = 1;
  std::vector<std::shared_ptr<LogEntry>> entries_;
  std::vector<std::string> conn_order_;
  std::set<std::string> conns_;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void route(RouteSpec route_spec, RouteHandler handler);

  // Binds 127.0.0.1:port (0: the system picks). Returns the port or -1.
  int bind(int port);
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or the URL given to setBaseUrl().
  std::string baseUrl() const;
  // For a server that is never bound: the base URL its services write into
  // their answers (quote URLs, the Lightning-address service's mint URL).
  void setBaseUrl(std::string url) { base_url_ = std::move(url); }
  // Serves one request without a socket: the same routing, authorization,
  // faults and log as a request over TCP. `req.target`, method, headers,
  // body and remote_addr must be set. Returns false when an injected fault
  // dropped the connection: the peer would have seen no answer (after
  // drop_after the route's effects stay). Safe from several threads.
  bool dispatch(const httplib::Request& req, httplib::Response& res);
  // Serves until stop(); returns false if serving failed.
  bool run();
  // Safe from any thread: wakes waiting handlers, closes the listener and
  // every open connection.
  void stop();
  bool stopping() const { return stopping_.load(); }
  void onStop(std::function<void()> fn);

  RequestLog& log() { return log_; }
  FaultInjector& faults() { return faults_; }

 private:
  struct Route {
    RouteSpec route_spec;
    std::string name;  // "METHOD pattern"
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  struct Match {
    const Route* route = nullptr;  // null: no route for this method and path
    bool path_known = false;       // some route has the path, for another method
    bool bad_escape = false;       // a captured segment is not valid percent-encoding
  };
  // What an injected fault does before the route runs.
  enum class FaultStep { Proceed, Answered, Dropped };
  // What an injected fault leaves to do once the route has run.
  struct AfterRoute {
    std::optional<Fault> rewrite;  // "status_after" or a rewrite the route tells
    bool drop = false;             // close the connection: the reply is lost
  };

  // Returns whether the answer reaches the peer; `socket` is false when
  // there is no TCP connection to drop.
  bool handle(const httplib::Request& req, httplib::Response& res, bool socket);
  Match match(std::string_view method, std::string_view path, std::map<std::string, std::string>& params) const;
  FaultStep applyFault(const Route& route, Call& call, LogEntry& entry, bool socket, AfterRoute& after);
  // Checks the route's NIP-98 authorization; answers 401 and returns false
  // when it fails.
  bool authorize(const Route& route, Call& call, LogEntry& entry);
  void runRoute(const Route& route, Call& call);
  static void applyAfterRoute(const Route& route, Call& call, const AfterRoute& after);

  httplib::Server http_;
  std::vector<Route> routes_;
  RequestLog log_;
  FaultInjector faults_;
  ReplayGuard replay_;
  int port_ = -1;
  std::string base_url_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::vector<std::function<void()>> stop_listeners_;
};

}  // namespace sandbox
