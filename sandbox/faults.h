// Fault injection for any route of any service in the sandbox: the next
// request(s) to a route can fail with a chosen answer, lose the connection
// before or after the route ran, be held back for a while, or be held until
// the test lets it go. Tests use it to
// see how the client behaves when a service misbehaves at a precise point.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct Fault {
  enum class Action {
    Status,      // answer `status` with `body` instead of running the route
    DropBefore,  // close the connection without running the route
    DropAfter,   // run the route (its effects happen), then close: the reply is lost
    Delay,       // only the delay, then run the route normally
    // Wait until the control interface releases held requests (or the
    // faults are cleared, or the server stops), then run the route: a test
    // acts while the request is certainly inside the service.
    Hold,
    // Run the route, then drop the last entry of the reply's "signatures"
    // list: a mint that signed everything but answers short.
    TruncateSignatures,
    // Run the route, then give every entry of the reply's "change" list an
    // amount the mint has no key for (3): a paid melt whose change cannot be
    // unblinded as answered, though the mint keeps the real signatures.
    UnkeyedChange,
    // The lying mint: the route runs in full (its books stay honest), then
    // its reply says something else. `value` chooses the lie's detail.
    StatusAfter,      // the reply becomes `status` with `body`, as "status" writes it
    InflateAmount,    // the reply's "amount" grows by `value` (40)
    WrongUnit,        // the reply's "unit" becomes `value` ("usd")
    ReportPaid,       // the reply's "state" becomes "PAID"
    SignatureAmount,  // the first signature names the amount `value` (2^62)
    SignatureKeyset,  // the first signature names the keyset `value` (its own with the last digit changed)
    WrongDleq,        // the first signature's DLEQ "s" has its last digit changed
    DropDleq,         // every signature loses its DLEQ
    DropStates,       // the reply's "states" list is empty: the mint names no proof's state
    RepeatStates,     // every entry of "states" is named again after the list, saying "UNSPENT"
    ExtraState,       // "states" gains an entry for a proof nobody asked about, saying "UNSPENT"
  };
  // A route name ("POST /v1/send"), a route pattern for any method
  // ("/v1/messages/{id}"), or "*" for every routed request.
  std::string route;
  Action action = Action::Status;
  int status = 500;
  std::string body = R"({"error":"injected fault"})";
  // No "body" given: the route's own error body is written instead (a mint
  // answers {"detail", "code"}, the Lightning-address service its envelope),
  // with "code" set when the fault names one.
  bool body_given = false;
  std::optional<int> code;
  std::string content_type = "application/json";
  int delay_ms = 0;  // applied before the action, whatever it is
  int times = 1;     // how many requests it hits before it is used up
  int skip = 0;      // matching requests let through untouched before the first hit
  // The lie's detail (see the actions above); null: the default.
  nlohmann::ordered_json value;

  nlohmann::ordered_json toJson() const;
  // From the control interface's JSON: {"route", "action": "status" |
  // "drop_before" | "drop_after" | "delay" | "hold" | "truncate_signatures" |
  // "unkeyed_change" | "status_after" | "inflate_amount" | "wrong_unit" |
  // "report_paid" | "signature_amount" | "signature_keyset" | "wrong_dleq" |
  // "drop_dleq" | "drop_states", "status", "body", "code", "content_type", "delay_ms",
  // "times", "skip", "value"}. "body" may be a string or any JSON value.
  static std::optional<Fault> fromJson(const nlohmann::ordered_json& j, std::string& error);
};

// The action's name in the control interface ("status", "drop_dleq", ...).
std::string_view actionName(Fault::Action a);

class FaultInjector {
 public:
  // Clearing also lets every held request go on.
  void add(Fault f);
  void clear();
  nlohmann::ordered_json list() const;
  // The fault that applies to this request, if any, counted as used once.
  std::optional<Fault> take(std::string_view route_name, std::string_view route_pattern);
  // The fault for a stage that is no HTTP route (the SMTP door's stages, the
  // delivery step): only a fault naming it exactly, never "*".
  std::optional<Fault> takeStage(std::string_view stage);

  // Blocks the calling request until release(), clear() or stop().
  void hold();
  // Lets every request held now go on; returns how many there were.
  int release();
  // Requests waiting in hold() now.
  int held() const;
  // Releases every held request and makes later holds return at once.
  void stop();

 private:
  std::optional<Fault> takeFirst(const std::function<bool(const Fault&)>& matches);

  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::condition_variable released_;
  int held_ = 0;
  std::uint64_t releases_ = 0;  // a held request waits for this to change
  bool stopped_ = false;
};

// Shuts down the TCP connection this request arrived on, so that nothing the
// server writes afterwards reaches the peer. The descriptor stays open for
// the server library to close as usual. Returns false if it was not found.
bool dropConnection(const httplib::Request& req);

// Shuts down every accepted connection to the given local port; used at exit
// so idle keep-alive connections do not hold the worker threads.
void dropAllConnections(int local_port);

}  // namespace sandbox
