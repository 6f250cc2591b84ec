/*
 * Keeps an ordered list of faults, hands them out to matching requests, and can block requests or
 * cut their connections. fromJson checks a fault before add queues it; take and takeStage share
 * takeFirst, which counts skips and uses and removes a fault once used up. The list and the hold
 * counters share one mutex, and waiting requests sleep on a condition variable until release or
 * stop. The connection functions use no injector state: they find sockets by walking the process's
 * own descriptors.
 */
#include "faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace sandbox {

namespace {

// Read in both directions, by actionName and by fromJson. An action without a row here would be
// listed with an empty name and could not be requested.
constexpr std::pair<Fault::Action, std::string_view> kActionNames[] = {
    {Fault::Action::Status, "status"},
    {Fault::Action::DropBefore, "drop_before"},
    {Fault::Action::DropAfter, "drop_after"},
    {Fault::Action::Delay, "delay"},
    {Fault::Action::Hold, "hold"},
    {Fault::Action::TruncateSignatures, "truncate_signatures"},
    {Fault::Action::UnkeyedChange, "unkeyed_change"},
    {Fault::Action::StatusAfter, "status_after"},
    {Fault::Action::InflateAmount, "inflate_amount"},
    {Fault::Action::WrongUnit, "wrong_unit"},
    {Fault::Action::ReportPaid, "report_paid"},
    {Fault::Action::SignatureAmount, "signature_amount"},
    {Fault::Action::SignatureKeyset, "signature_keyset"},
    {Fault::Action::WrongDleq, "wrong_dleq"},
    {Fault::Action::DropDleq, "drop_dleq"},
    {Fault::Action::DropStates, "drop_states"},
    {Fault::Action::RepeatStates, "repeat_states"},
    {Fault::Action::ExtraState, "extra_state"},
};

struct Endpoint {
  std::string addr;
  int port = -1;
};

// Ports are converted to host order so they compare directly with the library's numbers. Other
// address families, such as Unix sockets, give nothing and are passed over by the walk.
std::optional<Endpoint> endpointOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return Endpoint{buf, ntohs(in->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return Endpoint{buf, ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

// Calls fn(fd, local, peer) for every connected TCP socket of this process.
template <class Fn>
void forEachConnectedSocket(Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are numbers from start to end, which leaves out "." and "..".
    if (end != e->d_name && *end == '\0') fds.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  for (int fd : fds) {
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    // These two calls are the filter: the first fails for descriptors that are not sockets, the
    // second for sockets without a peer, such as a listening one.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    auto l = endpointOf(local);
    auto p = endpointOf(peer);
    // A true result from fn ends the walk; false goes on to the next socket.
    if (l && p && fn(fd, *l, *p)) return;
  }
}

}  // namespace

std::string_view actionName(Fault::Action action) {
  for (auto [a, n] : kActionNames) {
    if (a == action) return n;
  }
  return "";
}

// body holds a default text even when none was given, so body_given decides whether it is shown or
// null.
nlohmann::ordered_json Fault::toJson() const {
  const std::string_view action_name = actionName(action);
  nlohmann::ordered_json j = {{"route", route},
                              {"action", action_name},
                              {"status", status},
                              {"body", body_given ? nlohmann::ordered_json(body) : nullptr},
                              {"code", code ? nlohmann::ordered_json(*code) : nullptr},
                              {"content_type", content_type},
                              {"delay_ms", delay_ms},
                              {"times", times},
                              {"skip", skip},
                              {"value", value}};
  return j;
}

// On failure returns nothing and puts the reason in error. The route and action are read first
// because the later checks of code and value depend on them.
std::optional<Fault> Fault::fromJson(const nlohmann::ordered_json& j, std::string& error) {
  if (!j.is_object()) {
    error = "fault must be a JSON object";
    return std::nullopt;
  }
  Fault f;
  auto route = j.find("route");
  if (route == j.end() || !route->is_string() || route->get<std::string>().empty()) {
    error = "fault needs a \"route\"";
    return std::nullopt;
  }
  f.route = route->get<std::string>();
  // A missing action keeps the default, Status; one that is present but not a known string is an
  // error.
  if (auto a = j.find("action"); a != j.end()) {
    bool known = false;
    if (a->is_string()) {
      for (auto [act, name] : kActionNames) {
        if (name == a->get<std::string>()) {
          f.action = act;
          known = true;
        }
      }
    }
    if (!known) {
      error = "unknown fault action";
      return std::nullopt;
    }
  }
  auto intField = [&](const char* key, int& out, int min) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    // Compared as long long before narrowing, so with the cap of 1000000000 the value fits an int.
    // An absent key keeps the field's default.
    if (!it->is_number_integer() || it->get<long long>() < min || it->get<long long>() > 1000000000) {
      error = std::string("\"") + key + "\" must be an integer of at least " + std::to_string(min);
      return false;
    }
    out = it->get<int>();
    return true;
  };
  if (!intField("status", f.status, 100) || !intField("delay_ms", f.delay_ms, 0) || !intField("times", f.times, 1) ||
      !intField("skip", f.skip, 0)) {
    return std::nullopt;
  }
  // intField has set the lower bound of 100; this closes the range at 599.
  if (f.status > 599) {
    error = "\"status\" must be an HTTP status";
    return std::nullopt;
  }
  if (auto b = j.find("body"); b != j.end() && !b->is_null()) {
    // A string is sent as it stands, without quotes; any other value becomes its JSON text. A null
    // counts as no body.
    f.body = b->is_string() ? b->get<std::string>() : b->dump();
    f.body_given = true;
  }
  if (auto c = j.find("code"); c != j.end() && !c->is_null()) {
    if (!c->is_number_integer()) {
      error = "\"code\" must be an integer";
      return std::nullopt;
    }
    f.code = c->get<int>();
    // At the SMTP door's stages and the delivery step the code is the reply code.
    const bool smtp_stage = f.route.starts_with("SMTP ") || f.route == "deliver";
    if (smtp_stage && (*f.code < 400 || *f.code > 599)) {
      error = "\"code\" of an SMTP stage must be a 4xx or 5xx reply code";
      return std::nullopt;
    }
  }
  if (auto ct = j.find("content_type"); ct != j.end() && ct->is_string()) f.content_type = ct->get<std::string>();
  if (auto v = j.find("value"); v != j.end() && !v->is_null()) {
    // Two actions take an unsigned number and two take a text; the rest accept no value. So 40
    // suits "inflate_amount", while -40, or any non-null value with "delay", is refused.
    const bool number = f.action == Action::InflateAmount || f.action == Action::SignatureAmount;
    const bool text = f.action == Action::WrongUnit || f.action == Action::SignatureKeyset;
    if ((number && !v->is_number_unsigned()) || (text && !v->is_string()) || (!number && !text)) {
      error = "\"value\" does not fit the action (an unsigned amount, a text, or none)";
      return std::nullopt;
    }
    f.value = *v;
  }
  return f;
}

void FaultInjector::add(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void FaultInjector::clear() {
  {
    // The inner scope gives the mutex back before release() takes it again; it is not recursive,
    // so holding it across that call would deadlock.
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  release();
}

nlohmann::ordered_json FaultInjector::list() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& f : faults_) out.push_back(f.toJson());
  return out;
}

std::optional<Fault> FaultInjector::take(std::string_view route_name, std::string_view route_pattern) {
  return takeFirst([&](const Fault& f) { return f.route == "*" || f.route == route_name || f.route == route_pattern; });
}

std::optional<Fault> FaultInjector::takeStage(std::string_view stage) {
  return takeFirst([&](const Fault& f) { return f.route == stage; });
}

// Earlier faults win. With skip 1 and times 2, the first matching request passes, the second and
// third are hit, and the fault is then gone. A request can use up a skip of several faults before
// one hits it, but faults after the hit are not counted. matches runs under mu_ and must not call
// the injector.
std::optional<Fault> FaultInjector::takeFirst(const std::function<bool(const Fault&)>& matches) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!matches(*it)) continue;
    if (it->skip > 0) {
      // This request passes; a later fault for the same route may still hit it.
      --it->skip;
      continue;
    }
    // Copied before the count goes down, since erase would destroy the entry; the returned fault
    // still shows times as it was before this use.
    Fault f = *it;
    if (--it->times <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void FaultInjector::hold() {
  std::unique_lock lock(mu_);
  // Waiting on a changed counter rather than a flag ties each request to the next release. One
  // that enters at 4 leaves when it becomes 5; one that enters afterwards sees 5 and waits for 6.
  const std::uint64_t seen = releases_;
  ++held_;
  released_.wait(lock, [&] { return releases_ != seen || stopped_; });
  --held_;
}

int FaultInjector::release() {
  std::lock_guard lock(mu_);
  ++releases_;
  released_.notify_all();
  // Woken requests need mu_ to lower held_, so this still counts those just let go.
  return held_;
}

int FaultInjector::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void FaultInjector::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  released_.notify_all();
}

bool dropConnection(const httplib::Request& req) {
  bool dropped = false;
  forEachConnectedSocket([&](int fd, const Endpoint& local, const Endpoint& peer) {
    // All connections of a server share its local port, so the peer's port and address are needed
    // to pick out this one.
    if (local.port == req.local_port && peer.port == req.remote_port && peer.addr == req.remote_addr) {
      ::shutdown(fd, SHUT_RDWR);
      dropped = true;
      return true;
    }
    return false;
  });
  return dropped;
}

void dropAllConnections(int local_port) {
  forEachConnectedSocket([&](int fd, const Endpoint& local, const Endpoint&) {
    // Matching the local port leaves alone this process's outgoing connections to the same port,
    // where it is the peer's.
    if (local.port == local_port) ::shutdown(fd, SHUT_RDWR);
    return false;
  });
}

}  // namespace sandbox
