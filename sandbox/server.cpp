#include "server.h"

#include <chrono>
#include <thread>

#include "primitives.h"

namespace sandbox {

namespace {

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
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

}  // namespace

std::string dumpJson(const json& j) {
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
  reply(status, error_body ? error_body(message) : json{{"error", message}});
}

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
  for (const auto& [k, v] : headers) hs.push_back({k, v});
  return {{"seq", seq},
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
}

std::shared_ptr<LogEntry> RequestLog::begin(const LogEntry& e) {
  auto slot = std::make_shared<LogEntry>(e);
  std::lock_guard lock(mu_);
  slot->seq = next_seq_++;
  entries_.push_back(slot);
  if (entries_.size() > kMaxEntries) entries_.erase(entries_.begin(), entries_.begin() + kMaxEntries / 10);
  if (conns_.insert(slot->conn).second) conn_order_.push_back(slot->conn);
  return slot;
}

void RequestLog::finish(const std::shared_ptr<LogEntry>& slot, const LogEntry& final_state) {
  std::lock_guard lock(mu_);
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

void Server::route(RouteSpec route_spec, RouteHandler handler) {
  Route r;
  r.name = route_spec.method + " " + route_spec.pattern;
  r.segments = splitPath(route_spec.pattern);
  r.route_spec = std::move(route_spec);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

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
  if (stopping_.exchange(true)) return;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(stop_mu_);
    listeners = stop_listeners_;
  }
  for (auto& l : listeners) l();
  faults_.stop();
  http_.stop();
  // Idle keep-alive connections would otherwise hold their workers until the
  // keep-alive timeout runs out.
  dropAllConnections(port_);
}

const Server::Route* Server::match(std::string_view method, std::string_view path,
                                   std::map<std::string, std::string>& params, bool& path_known,
                                   bool& bad_escape) const {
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
        auto decoded = percentDecode(segs[i], false);
        if (!decoded) {
          bad_escape = true;
          ok = false;
          break;
        }
        caps[p.substr(1, p.size() - 2)] = *decoded;
      } else {
        ok = p == segs[i];
      }
    }
    if (!ok) continue;
    path_known = true;
    if (r.route_spec.method == method) {
      params = std::move(caps);
      return &r;
    }
  }
  return nullptr;
}

bool Server::handle(const httplib::Request& req, httplib::Response& res, bool socket) {
  Call call(req, res);
  call.base_url = baseUrl();
  const std::string& target = req.target;
  const std::size_t qpos = target.find('?');
  call.path = target.substr(0, qpos);
  if (qpos != std::string::npos) call.query = target.substr(qpos + 1);

  bool path_known = false, bad_escape = false;
  const Route* route = match(req.method, call.path, call.params, path_known, bad_escape);
  const bool control = call.path.starts_with("/_control/") || (route && route->route_spec.access == Access::Control);
  if (control && !isLoopback(req.remote_addr)) {
    call.error(403, "control interface is for loopback peers only");
    return true;
  }

  LogEntry entry;
  std::shared_ptr<LogEntry> slot;
  if (!control) {
    entry.time = rfc3339(nowMicros());
    entry.method = req.method;
    entry.target = target;
    entry.conn = req.remote_addr + ":" + std::to_string(req.remote_port);
    entry.route = route ? route->name : "";
    for (const auto& [k, v] : req.headers) {
      // Headers the library adds to the request object, not sent by the peer.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      entry.headers.emplace_back(k, v);
    }
    entry.body = req.body;
    slot = log_.begin(entry);
  }
  // A dropped reply never reaches the peer, so it is logged with status 0.
  auto finish = [&](bool reply_sent = true) {
    if (slot) {
      entry.status = reply_sent ? res.status : 0;
      log_.finish(slot, entry);
    }
  };

  if (!route) {
    if (bad_escape) {
      call.error(400, "malformed percent-encoding in path");
    } else if (path_known) {
      call.error(405, "method not allowed");
    } else {
      call.error(404, "not found");
    }
    finish();
    return true;
  }

  call.error_body = route->route_spec.error_body;
  bool drop_after = false;
  bool truncate = false;
  bool unkey_change = false;
  std::optional<Fault> after;  // a status or a lie written over the route's own reply
  // The reply a "status" fault writes.
  auto injectStatus = [&](const Fault& fault) {
    res.status = fault.status;
    if (!fault.body_given && (route->route_spec.error_body || fault.code)) {
      json body = route->route_spec.error_body ? route->route_spec.error_body("injected fault")
                                               : json{{"error", "injected fault"}};
      if (fault.code && body.is_object()) body["code"] = *fault.code;
      res.set_content(dumpJson(body) + "\n", "application/json");
    } else {
      res.set_content(fault.body, fault.content_type.c_str());
    }
  };
  if (!control) {
    if (auto fault = faults_.take(route->name, route->route_spec.pattern)) {
      if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      entry.fault = fault->toJson()["action"].get<std::string>();
      switch (fault->action) {
        case Fault::Action::Status:
          injectStatus(*fault);
          finish();
          return true;
        case Fault::Action::DropBefore:
          if (socket) dropConnection(req);
          res.status = 500;
          finish(false);
          return false;
        case Fault::Action::DropAfter: drop_after = true; break;
        case Fault::Action::Delay: break;
        case Fault::Action::Hold: faults_.hold(); break;
        case Fault::Action::TruncateSignatures: truncate = true; break;
        case Fault::Action::UnkeyedChange: unkey_change = true; break;
        default:  // StatusAfter and the lies
          after = *fault;
          break;
      }
    }
  }

  if (route->route_spec.access == Access::Nip98) {
    const std::string host = req.get_header_value("Host");
    const std::string authorization = req.get_header_value("Authorization");
    const Nip98Request nr{req.method, host, target, req.body, authorization};
    const std::int64_t now = nowSeconds();
    Nip98Result vr = verifyNip98(nr, route->route_spec.nip98, now);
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
      finish();
      return true;
    }
    call.pubkey = vr.pubkey;
  }

  if (route->route_spec.json_body && !req.body.empty()) {
    const std::string ct = toLowerAscii(req.get_header_value("Content-Type"));
    if (!ct.starts_with("application/json")) {
      call.error(415, "a request body must be sent as application/json");
      finish();
      return true;
    }
  }

  try {
    route->handler(call);
  } catch (const std::exception& ex) {
    call.error(500, std::string("internal error: ") + ex.what());
  }

  if (truncate) truncateSignatures(res);
  if (unkey_change) unkeyChange(res);
  if (after && after->action == Fault::Action::StatusAfter) injectStatus(*after);
  else if (after) tellLie(*after, res);
  if (drop_after && socket) dropConnection(req);
  finish(!drop_after);
  return !drop_after;
}

}  // namespace sandbox
