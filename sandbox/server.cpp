/*
 * Runs the sandbox's HTTP server: routing, request log, fault injection and authorization around
 * the handlers that other code registers. Each request, from a socket or through dispatch(),
 * passes handle(), which matches the raw target, logs the arrival, applies a fault, checks
 * authorization and body type, runs the handler and logs the outcome. Control requests skip the
 * log and the faults, but must come from a loopback address. Routes are read without a lock, so
 * register them before run(), which in turn needs a successful bind().
 */
#include "server.h"

#include <chrono>
#include <thread>

#include "primitives.h"

namespace sandbox {

namespace {

// Empty segments are kept, so a trailing slash matters: "/a" gives "" and "a", while "/a/" gives
// "", "a" and "". Patterns and paths are split alike.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool isLoopback(const std::string& addr) {
  // The last form is an IPv4 loopback address as an IPv6 socket reports it.
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

}  // namespace

std::string dumpJson(const json& j) {
  // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw while the reply is being
  // written.
  const std::string raw = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // Outside strings JSON never contains these characters, so a plain
  // replacement only touches string contents.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Returns the first member with this name whose value decodes; one with a broken escape is passed
// over. "a" without '=' gives an empty string, which differs from nullopt for an absent name.
std::optional<std::string> Call::queryParam(std::string_view name) const {
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string_view member(query.data() + start, amp - start);
    std::size_t eq = member.find('=');
    auto key = percentDecode(member.substr(0, eq), true);
    if (key && *key == name) {
      if (eq == std::string_view::npos) return std::string();
      auto value = percentDecode(member.substr(eq + 1), true);
      if (value) return *value;
    }
    start = amp + 1;
  }
  return std::nullopt;
}

void Call::reply(int status, const json& body) {
  res.status = status;
  res.set_content(dumpJson(body) + "\n", "application/json");
}

void Call::error(int status, std::string_view message) {
  // error_body is set only once a route has matched, so errors before that have the plain
  // {"error": ...} form.
  reply(status, error_body ? error_body(message) : json{{"error", message}});
}

// On nullopt the 400 reply has already been written, and the handler only has to return. An empty
// body is not valid JSON and fails too.
std::optional<json> Call::jsonObjectBody() {
  if (jsonNestsDeeper(req.body)) {
    error(400, "request body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return std::nullopt;
  }
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error(400, "request body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

json LogEntry::toJson() const {
  json hs = json::array();
  // Headers become [name, value] pairs rather than an object, which could not hold a repeated
  // name.
  for (const auto& [k, v] : headers) hs.push_back({k, v});
  json j = {{"seq", seq},
            {"time", time},
            {"method", method},
            {"target", target},
            {"conn", conn},
            {"route", route},
            {"headers", hs},
            {"body", body},
            {"auth", {{"checked", auth_checked}, {"ok", auth_ok}, {"error", auth_error}, {"pubkey", pubkey}}},
            {"fault", fault},
            {"status", status}};
  if (!smtp.is_null()) j["smtp"] = smtp;
  return j;
}

// Stores a copy of e and returns the shared slot for finish(). The running request holds a
// reference too, so the slot stays valid even when the log is trimmed or cleared meanwhile.
std::shared_ptr<LogEntry> RequestLog::begin(const LogEntry& e) {
  auto slot = std::make_shared<LogEntry>(e);
  std::lock_guard lock(mu_);
  slot->seq = next_seq_++;
  entries_.push_back(slot);
  // Drops the oldest tenth in one go, so a full log does not shift all its entries on each new
  // request.
  if (entries_.size() > kMaxEntries) entries_.erase(entries_.begin(), entries_.begin() + kMaxEntries / 10);
  // The set recognises a known connection; the vector keeps the order of first appearance.
  if (conns_.insert(slot->conn).second) conn_order_.push_back(slot->conn);
  return slot;
}

void RequestLog::finish(const std::shared_ptr<LogEntry>& slot, const LogEntry& final_state) {
  std::lock_guard lock(mu_);
  // The caller's entry never learned its number, so the slot's own must survive the assignment.
  const std::uint64_t seq = slot->seq;
  *slot = final_state;
  slot->seq = seq;
}

json RequestLog::dump() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& e : entries_) out.push_back(e->toJson());
  return out;
}

// Numbering and the connection list carry on, so entries logged later still have higher numbers
// than the cleared ones.
void RequestLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

json RequestLog::connections() const {
  std::lock_guard lock(mu_);
  return {{"count", conn_order_.size()}, {"ids", conn_order_}};
}

void RequestLog::clearConnections() {
  std::lock_guard lock(mu_);
  conns_.clear();
  conn_order_.clear();
}

Server::Server() {
  // Long polls park a worker each; keep-alive limits are generous so that
  // the connection figures describe the client, not this server.
  http_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http_.set_keep_alive_max_count(1000000);
  http_.set_keep_alive_timeout(300);
  http_.set_read_timeout(30);
  http_.set_write_timeout(30);
  http_.set_payload_max_length(16 * 1024 * 1024);
  // Headers and body are written separately; with Nagle's algorithm a reply
  // on a kept-alive connection would wait for the peer's delayed ACK (40 ms).
  http_.set_tcp_nodelay(true);
  // The flag tells handle() that a real connection exists which a fault can cut; dispatch() passes
  // false.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, true); };
  // "[\s\S]*" also matches a decoded path holding a line feed; routing itself
  // happens in handle(), on the raw target.
  const std::string any = "[\\s\\S]*";
  http_.Get(any, h);
  http_.Post(any, h);
  http_.Put(any, h);
  http_.Patch(any, h);
  http_.Delete(any, h);
  http_.Options(any, h);
}

Server::~Server() = default;

// The name, "METHOD pattern", identifies the route in the log and to the fault table. It and the
// segments are built before route_spec is moved away.
void Server::route(RouteSpec route_spec, RouteHandler handler) {
  Route r;
  r.name = route_spec.method + " " + route_spec.pattern;
  r.segments = splitPath(route_spec.pattern);
  r.route_spec = std::move(route_spec);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

// Port 0 lets the system choose a free one. Returns the port in use, or a negative number on
// failure.
int Server::bind(int port) {
  if (port == 0) {
    port_ = http_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = http_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  return port_;
}

std::string Server::baseUrl() const {
  return base_url_.empty() ? "http://127.0.0.1:" + std::to_string(port_) : base_url_;
}

bool Server::dispatch(const httplib::Request& req, httplib::Response& res) { return handle(req, res, false); }

bool Server::run() { return http_.listen_after_bind(); }

void Server::onStop(std::function<void()> fn) {
  std::lock_guard lock(stop_mu_);
  stop_listeners_.push_back(std::move(fn));
}

void Server::stop() {
  // Only the first call does the work; later or concurrent ones return at once.
  if (stopping_.exchange(true)) return;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(stop_mu_);
    // The listeners are called from a copy, outside the lock, so one that calls onStop() does not
    // deadlock.
    listeners = stop_listeners_;
  }
  for (auto& l : listeners) l();
  faults_.stop();
  http_.stop();
  // Idle keep-alive connections would otherwise hold their workers until the
  // keep-alive timeout runs out.
  dropAllConnections(port_);
}

// Tries the routes in order of registration; the first with matching path and method wins. params
// is written only then, so a half-matched route leaves no captures behind. If the path fits but
// the method does not, path_known lets the caller answer 405 instead of 404.
Server::Match Server::match(std::string_view method, std::string_view path,
                            std::map<std::string, std::string>& params) const {
  Match m;
  const auto segs = splitPath(path);
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> caps;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) {
          ok = false;
          break;
        }
        // The path was split before decoding, so "a%2Fb" stays one segment and is captured as
        // "a/b". A plus sign is literal in a path.
        auto decoded = percentDecode(segs[i], false);
        if (!decoded) {
          m.bad_escape = true;
          ok = false;
          break;
        }
        caps[p.substr(1, p.size() - 2)] = *decoded;
      } else {
        ok = p == segs[i];
      }
    }
    if (!ok) continue;
    m.path_known = true;
    if (r.route_spec.method == method) {
      params = std::move(caps);
      m.route = &r;
      return m;
    }
  }
  return m;
}

namespace {

// A request's entry in the log: recorded as it arrives, so that a test sees
// it while the request runs, and again with its outcome. Control requests
// are never logged.
class LoggedRequest {
 public:
  // A default-made object has no slot, and its finish() records nothing; control requests use this
  // one.
  LoggedRequest() = default;
  LoggedRequest(RequestLog& log, const httplib::Request& req, const std::string& route_name) : log_(&log) {
    entry_.time = rfc3339(nowMicros());
    entry_.method = req.method;
    entry_.target = req.target;
    entry_.conn = req.remote_addr + ":" + std::to_string(req.remote_port);
    entry_.route = route_name;
    for (const auto& [k, v] : req.headers) {
      // Headers the library adds to the request object, not sent by the peer.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      entry_.headers.emplace_back(k, v);
    }
    entry_.body = req.body;
    slot_ = log.begin(entry_);
  }

  // Changes go to a private copy and show up in the log only with finish(), so the request can
  // edit it without the log's lock.
  LogEntry& entry() { return entry_; }

  // Records the outcome and returns whether the reply reaches the peer; a
  // dropped reply never does, so it is logged with status 0.
  bool finish(const httplib::Response& res, bool reply_sent = true) {
    if (slot_) {
      entry_.status = reply_sent ? res.status : 0;
      log_->finish(slot_, entry_);
    }
    return reply_sent;
  }

 private:
  RequestLog* log_ = nullptr;
  LogEntry entry_;
  std::shared_ptr<LogEntry> slot_;
};

// A broken escape comes first, because with it the routes could not be compared properly.
void answerUnrouted(Call& call, bool path_known, bool bad_escape) {
  if (bad_escape) {
    call.error(400, "malformed percent-encoding in path");
  } else if (path_known) {
    call.error(405, "method not allowed");
  } else {
    call.error(404, "not found");
  }
}

// The reply a "status" fault writes: its own body, or the route's error body
// with the fault's code.
void writeInjectedStatus(const Fault& fault, const RouteSpec& route_spec, httplib::Response& res) {
  res.status = fault.status;
  // A body given with the fault is sent as it is. Otherwise a JSON error is built if the route has
  // its own error form or the fault carries a code.
  if (!fault.body_given && (route_spec.error_body || fault.code)) {
    json body = route_spec.error_body ? route_spec.error_body("injected fault") : json{{"error", "injected fault"}};
    if (fault.code && body.is_object()) body["code"] = *fault.code;
    res.set_content(dumpJson(body) + "\n", "application/json");
  } else {
    res.set_content(fault.body, fault.content_type.c_str());
  }
}

// A body sent as anything but JSON to a route that reads JSON is refused
// with 415.
bool acceptsBody(const RouteSpec& route_spec, Call& call) {
  // An empty body needs no type. The prefix comparison lets parameters through, as in
  // "application/json; charset=utf-8".
  if (!route_spec.json_body || call.req.body.empty()) return true;
  const std::string ct = toLowerAscii(call.req.get_header_value("Content-Type"));
  if (ct.starts_with("application/json")) return true;
  call.error(415, "a request body must be sent as application/json");
  return false;
}

}  // namespace

// Looks for a fault set for this route and carries out what belongs before the handler. Answered
// means the reply is written, Dropped that none is to be sent, and Proceed that the request goes
// on, with after holding what remains to be done. A delay is served first, whatever the action.
Server::FaultStep Server::applyFault(const Route& route, Call& call, LogEntry& entry, bool socket, AfterRoute& after) {
  auto fault = faults_.take(route.name, route.route_spec.pattern);
  if (!fault) return FaultStep::Proceed;
  if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  entry.fault = std::string(actionName(fault->action));
  switch (fault->action) {
    case Fault::Action::Status: writeInjectedStatus(*fault, route.route_spec, call.res); return FaultStep::Answered;
    case Fault::Action::DropBefore:
      // The handler has not run, so the request has no effect here; with DropAfter it runs and
      // only the reply is lost.
      if (socket) dropConnection(call.req);
      call.res.status = 500;
      return FaultStep::Dropped;
    case Fault::Action::DropAfter: after.drop = true; break;
    case Fault::Action::Delay: break;
    case Fault::Action::Hold: faults_.hold(); break;
    default:  // "status_after" and the rewrites the route tells
      after.rewrite = std::move(fault);
      break;
  }
  return FaultStep::Proceed;
}

bool Server::authorize(const Route& route, Call& call, LogEntry& entry) {
  if (route.route_spec.access != Access::Nip98) return true;
  const httplib::Request& req = call.req;
  // The request holds views: the header values must outlive it.
  const std::string host = req.get_header_value("Host");
  const std::string authorization = req.get_header_value("Authorization");
  const Nip98Request nr{req.method, host, req.target, req.body, authorization};
  const std::int64_t now = nowSeconds();
  Nip98Result vr = verifyNip98(nr, route.route_spec.nip98, now);
  // The replay check runs only for an event that passed verification, so a rejected one does not
  // use up its id.
  if (vr.ok && !replay_.firstUse(vr.event_id, now)) {
    vr.ok = false;
    vr.error = "authorization event was already used";
  }
  entry.auth_checked = true;
  entry.auth_ok = vr.ok;
  entry.auth_error = vr.error;
  entry.pubkey = vr.pubkey;
  if (!vr.ok) {
    call.error(401, vr.error);
    return false;
  }
  // Handlers see the key only after success, whereas the log entry takes whatever the check
  // returned.
  call.pubkey = vr.pubkey;
  return true;
}

void Server::runRoute(const Route& route, Call& call) {
  try {
    route.handler(call);
  } catch (const std::exception& ex) {
    call.error(500, std::string("internal error: ") + ex.what());
  }
}

// The handler's effects stand; only its reply is changed. A rewrite the route has no function for
// leaves the reply as it is.
void Server::applyAfterRoute(const Route& route, Call& call, const AfterRoute& after) {
  if (!after.rewrite) return;
  if (after.rewrite->action == Fault::Action::StatusAfter) {
    writeInjectedStatus(*after.rewrite, route.route_spec, call.res);
  } else if (route.route_spec.rewrite_reply) {
    route.route_spec.rewrite_reply(*after.rewrite, call.res);
  }
}

bool Server::handle(const httplib::Request& req, httplib::Response& res, bool socket) {
  Call call(req, res);
  call.base_url = baseUrl();
  // The raw target is split at the first '?'; without one, qpos is npos and the whole target is
  // the path.
  const std::size_t qpos = req.target.find('?');
  call.path = req.target.substr(0, qpos);
  if (qpos != std::string::npos) call.query = req.target.substr(qpos + 1);
  const Match m = match(req.method, call.path, call.params);

  // Control requests: loopback peers only, never logged, never faulted.
  const bool control =
      call.path.starts_with("/_control/") || (m.route && m.route->route_spec.access == Access::Control);
  // The path prefix counts even without a matching route, so a remote peer gets 403 for an unknown
  // control path too, not 404.
  if (control && !isLoopback(req.remote_addr)) {
    call.error(403, "control interface is for loopback peers only");
    return true;
  }
  LoggedRequest logged = control ? LoggedRequest() : LoggedRequest(log_, req, m.route ? m.route->name : "");
  if (!m.route) {
    answerUnrouted(call, m.path_known, m.bad_escape);
    return logged.finish(res);
  }
  const Route& route = *m.route;
  call.error_body = route.route_spec.error_body;

  AfterRoute after;
  if (!control) {
    switch (applyFault(route, call, logged.entry(), socket, after)) {
      case FaultStep::Answered: return logged.finish(res);
      case FaultStep::Dropped: return logged.finish(res, false);
      case FaultStep::Proceed: break;
    }
  }
  // Faults were applied before this point, so an injected status is answered even to a request
  // that would fail authorization. The checks run in order, and the one that fails has written the
  // reply.
  if (!authorize(route, call, logged.entry()) || !acceptsBody(route.route_spec, call)) return logged.finish(res);
  runRoute(route, call);
  applyAfterRoute(route, call, after);
  if (after.drop && socket) dropConnection(req);
  // False tells the caller of dispatch() that the reply in res must count as lost.
  return logged.finish(res, !after.drop);
}

}  // namespace sandbox
