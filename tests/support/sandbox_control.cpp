/*
 * Turns each test-control operation into a request on a "/_control" path and its reply into a
 * Status or Result. Every request goes through control, which InProcessSandbox implements by
 * direct dispatch, so these methods do not depend on how the sandbox is reached. Replies are
 * judged by expectOk or jsonOf, and a refusal becomes an error carrying the status and body.
 * Faults that hold requests are used in order: addFault, awaitHeld once the requests are under
 * way, then releaseHeld.
 */
#include "support/sandbox_control.h"

#include <chrono>
#include <thread>

namespace qb::test {

// Only 200 counts as success; another 2xx status is an error too. The word in `what` tells a
// failing test which operation was refused.
Status SandboxControl::expectOk(const Reply& r, const char* what) const {
  if (r.status == 200) return ok();
  return fail(std::string("sandbox control ") + what + ": status " + std::to_string(r.status) + " " + r.body);
}

Result<std::string> SandboxControl::inject(const nlohmann::json& message) const {
  Reply r = control("POST", "/_control/inject", message);
  if (auto s = expectOk(r, "inject"); !s) return std::unexpected(s.error());
  // Checked step by step, because a 200 reply may still lack a string id, and get<std::string>
  // would throw on another type.
  if (!r.json.is_object() || !r.json.contains("id") || !r.json["id"].is_string()) return fail("inject: no id in reply");
  return r.json["id"].get<std::string>();
}

Status SandboxControl::payInvoice(const std::string& payment_id) const {
  return expectOk(control("POST", "/_control/invoices/pay", {{"id", payment_id}}), "pay");
}

Result<nlohmann::json> SandboxControl::requests() const {
  Reply r = control("GET", "/_control/requests");
  if (auto s = expectOk(r, "requests"); !s) return std::unexpected(s.error());
  return r.json["requests"];
}

Status SandboxControl::clearRequests() const {
  return expectOk(control("DELETE", "/_control/requests"), "clear requests");
}

Result<int> SandboxControl::connections() const {
  Reply r = control("GET", "/_control/connections");
  if (auto s = expectOk(r, "connections"); !s) return std::unexpected(s.error());
  return r.json["count"].get<int>();
}

Status SandboxControl::clearConnections() const {
  return expectOk(control("DELETE", "/_control/connections"), "clear connections");
}

Status SandboxControl::addFault(const nlohmann::json& fault) const {
  return expectOk(control("POST", "/_control/faults", fault), "add fault");
}

Status SandboxControl::clearFaults() const { return expectOk(control("DELETE", "/_control/faults"), "clear faults"); }

// Waits until at least n requests are held, so a test can act while they are known to be pending.
// The requests must come from other threads, as this one is busy polling. With n of 0 the first
// good reply is enough.
Status SandboxControl::awaitHeld(int n) const {
  // The steady clock keeps the ten-second limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Reply r = control("GET", "/_control/faults");
    if (auto s = expectOk(r, "faults"); !s) return s;
    const int held = r.json.value("held", 0);
    // The count is tested before the deadline, so a target reached in the last poll still
    // succeeds.
    if (held >= n) return ok();
    if (std::chrono::steady_clock::now() > deadline)
      return fail("sandbox control: " + std::to_string(held) + " requests held, not " + std::to_string(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<int> SandboxControl::releaseHeld() const {
  // An empty object is sent as the body "{}", whereas a null value would mean no body at all.
  Reply r = control("POST", "/_control/faults/release", nlohmann::json::object());
  if (auto s = expectOk(r, "release"); !s) return std::unexpected(s.error());
  // -1 marks a reply without the count, which differs from 0, where nothing was released.
  return r.json.value("released", -1);
}

Status SandboxControl::lie(const std::string& name, const nlohmann::json& options) const {
  nlohmann::json body = options;
  // Written after the copy, so `name` wins over a "lie" member in the options. Null options turn
  // into an object here.
  body["lie"] = name;
  return expectOk(control("POST", "/_control/mint/lies", body), "lie");
}

namespace {

// Like expectOk, but hands on the parsed reply. A 200 whose body was not JSON may arrive as null,
// so callers should check the shape before reading members.
Result<nlohmann::json> jsonOf(const SandboxControl::Reply& r, const char* what) {
  if (r.status != 200) {
    return fail(std::string("sandbox control ") + what + ": status " + std::to_string(r.status) + " " + r.body);
  }
  return r.json;
}

}  // namespace

Result<nlohmann::json> SandboxControl::setMint(const nlohmann::json& settings) const {
  return jsonOf(control("POST", "/_control/mint/settings", settings), "mint settings");
}

Result<nlohmann::json> SandboxControl::newKeyset(const nlohmann::json& options) const {
  return jsonOf(control("POST", "/_control/mint/keysets", options), "new keyset");
}

Result<nlohmann::json> SandboxControl::changeKeyset(const std::string& id, const nlohmann::json& changes) const {
  // The id is put into the path as it is, without percent-encoding; the same holds for the quote
  // ids below.
  return jsonOf(control("POST", "/_control/mint/keysets/" + id, changes), "change keyset");
}

Result<nlohmann::json> SandboxControl::mintSettings() const {
  return jsonOf(control("GET", "/_control/mint/settings"), "mint settings");
}

Result<nlohmann::json> SandboxControl::createMintQuote(std::uint64_t amount, const std::string& lock_pubkey,
                                                       bool paid) const {
  nlohmann::json body = {{"amount", amount}, {"paid", paid}};
  // An empty key leaves the member out, so the request asks for an unlocked quote instead of
  // naming an empty key.
  if (!lock_pubkey.empty()) body["pubkey"] = lock_pubkey;
  return jsonOf(control("POST", "/_control/mint/quotes", body), "mint quote");
}

Status SandboxControl::expireQuote(const std::string& quote_id) const {
  return expectOk(control("POST", "/_control/mint/quotes/" + quote_id + "/expire", nlohmann::json::object()),
                  "expire quote");
}

// The outcome is passed on unchecked; the sandbox decides which words it accepts, and a refusal
// comes back as an error.
Result<nlohmann::json> SandboxControl::settleMelt(const std::string& quote_id, const std::string& outcome) const {
  return jsonOf(control("POST", "/_control/mint/melts/" + quote_id + "/settle", {{"outcome", outcome}}), "settle melt");
}

Result<nlohmann::json> SandboxControl::mintLedger() const {
  return jsonOf(control("GET", "/_control/mint/ledger"), "mint ledger");
}

Result<nlohmann::json> SandboxControl::mintProofs() const {
  return jsonOf(control("GET", "/_control/mint/proofs"), "mint proofs");
}

Result<nlohmann::json> SandboxControl::payLightningAddress(const std::string& to, std::uint64_t amount,
                                                           const std::string& mint_url) const {
  nlohmann::json body = {{"to", to}, {"amount", amount}};
  if (!mint_url.empty()) body["mint_url"] = mint_url;
  auto r = jsonOf(control("POST", "/_control/coinperch/pay", body), "pay");
  // Errors pass through unchanged; on success only the "quote" member is returned, not the whole
  // reply.
  if (!r) return r;
  return (*r)["quote"];
}

Status SandboxControl::setCoinperch(const nlohmann::json& settings) const {
  return expectOk(control("POST", "/_control/coinperch/settings", settings), "coinperch settings");
}

}  // namespace qb::test
