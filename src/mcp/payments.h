// Who lets a payment through: the person, asked through the client, or the
// unattended limit; and the session's budget, which no payment passes.
//
// Before 2026-07-28 the question travels as "elicitation/create" while the
// tool call waits. From 2026-07-28 the call is answered "input_required"
// with a requestState that this server sealed (HMAC-SHA-256 under a key made
// at start that never leaves the process): it names the tool, a digest of
// the call's arguments and one of the question (so of the decoded invoice),
// an expiry and a nonce. The call made again with the person's answer is
// let through only when all of them match, once: the nonce is spent before
// anything is paid, so one confirmation never pays twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "mcp/server.h"
#include "ops/confirm.h"

namespace qb::mcp {

inline constexpr std::string_view kByPerson = "person";
inline constexpr std::string_view kByUnattendedLimit = "unattended limit";
// The key of the one question in an input_required answer.
inline constexpr std::string_view kConfirmKey = "confirm_payment";

struct PaymentPolicy {
  // A payment that costs at most this, fees included, is made without asking.
  std::uint64_t unattendedLimit = 0;
  // The most the whole session may spend, fees included; none when unset.
  std::optional<std::uint64_t> budget;
  // How long a sealed question stays good.
  std::chrono::seconds stateLifetime{300};
  // Unix seconds; null: the system clock.
  std::function<std::int64_t()> now;
};

// What a sealed requestState says.
struct SealedState {
  std::string tool;
  std::string argsDigest;
  std::string questionDigest;
  std::int64_t expires = 0;
  std::string nonce;
  Json extra;  // what the call made again needs back, e.g. the invoice it met
};

// Seals and opens requestState texts. open() checks the seal only.
class StateSealer {
 public:
  StateSealer();                          // a fresh random key
  explicit StateSealer(std::string key);  // tests
  std::string seal(const SealedState& s) const;
  Result<SealedState> open(std::string_view state) const;

 private:
  std::string key_;
};

// SHA-256 (hex) of arguments in a form that does not depend on key order.
std::string argumentsDigest(const Json& arguments);

// A payment let through.
struct Authorisation {
  std::string by;         // kByPerson or kByUnattendedLimit
  std::uint64_t cap = 0;  // the most the wallet may take for it
  bool reserved = false;  // counted against the budget until settled
};

class PaymentGate {
 public:
  explicit PaymentGate(PaymentPolicy policy);

  // Either the payment may go ahead now, or the call's answer: an error
  // (declined, dismissed, no way to ask, over budget, a bad state) or, in
  // 2026-07-28, the input_required answer. Nothing is paid in the second case.
  using Decision = std::variant<Authorisation, ToolResult>;
  Decision authorise(const CallContext& cc, std::string_view tool, const Json& arguments, const ops::PaymentQuestion& q,
                     const Json& extra = nullptr);

  // What an authorised payment took; nullopt when that is not known (it then
  // counts in full against the budget).
  void settle(const Authorisation& a, std::optional<std::uint64_t> spent);

  // The "extra" of the call's sealed state when it carries one whose seal
  // holds; authorise() checks the rest.
  std::optional<Json> sealedExtra(const CallContext& cc) const;

  bool hasBudget() const { return policy_.budget.has_value(); }
  std::uint64_t budgetLeft() const;

 private:
  std::int64_t now() const;
  std::optional<ToolResult> checkBudget(const ops::PaymentQuestion& q) const;  // under mu_
  Decision askInline(const CallContext& cc, const ops::PaymentQuestion& q);
  Decision askAcrossCalls(const CallContext& cc, std::string_view tool, const Json& arguments,
                          const ops::PaymentQuestion& q, const Json& extra);
  Decision letThrough(std::string_view by, const ops::PaymentQuestion& q);

  PaymentPolicy policy_;
  StateSealer sealer_;
  mutable std::mutex mu_;
  std::uint64_t spent_ = 0, reserved_ = 0;
  std::map<std::string, std::int64_t> usedNonces_;  // nonce -> its state's expiry
};

// The person's answer as the tool's outcome: an Authorisation-worthy yes, or
// the error text for no. Shared by both eras.
std::optional<std::string> refusalOf(const Json& answer);

}  // namespace qb::mcp
