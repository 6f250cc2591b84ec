/*
 * Decides whether a payment may go ahead: within the session's budget, and either small enough to
 * need no question or confirmed by the person. The question is answered inside the same call where
 * the protocol revision allows it; otherwise the first call returns a sealed state, and a second
 * call must bring it back with the answer. Both routes end in one last budget check that reserves
 * the payment's maximum. The caller then pays and reports the outcome to settle, which turns the
 * reservation into spending. The running totals and the used nonces are shared between calls under
 * one mutex.
 */
#include "mcp/payments.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"

namespace qb::mcp {

namespace {

constexpr std::string_view kNothingPaid = "; nothing was paid";

ToolResult refused(std::string text) { return ToolResult{"quillbox: " + std::move(text), std::nullopt, true}; }

std::string sats(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " sat" : " sats"); }

std::string hex(const Hash32& h) { return hexEncode(h.data(), h.size()); }

// Runs through the whole text without stopping at the first difference, so the time taken does not
// tell how much of a MAC or digest matched.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// The form the person fills in: one yes-or-no, off unless they turn it on.
Json questionParams(const ops::PaymentQuestion& q, std::string_view revision) {
  Json schema{{"type", "object"},
              {"properties",
               {{"confirm",
                 {{"type", "boolean"},
                  {"title", "Pay"},
                  {"description", "Pay at most " + sats(q.MaxTotal) + " as described"},
                  {"default", false}}}}},
              {"required", Json::array({"confirm"})}};
  Json p;
  // The mode field came with the revision that added URL mode.
  if (revision >= "2025-11-25") p["mode"] = "form";
  p["message"] = ops::QuestionText(q);
  p["requestedSchema"] = std::move(schema);
  return p;
}

}  // namespace

// Returns nothing for a yes and the reason for anything else. An answer that is not an object gets
// an empty action and falls through to the last refusal, so an unknown reply never pays.
std::optional<std::string> refusalOf(const Json& answer) {
  const std::string action = answer.is_object() ? answer.value("action", std::string()) : std::string();
  if (action == "accept") {
    // Only a yes that was ticked is one: a form sent back with the box
    // unticked (or a client that fills in defaults) pays nothing.
    const Json* content = answer.contains("content") ? &answer["content"] : nullptr;
    if (content != nullptr && content->is_object() && content->value("confirm", false) == true) return std::nullopt;
    return "the person did not tick \"Pay\"" + std::string(kNothingPaid);
  }
  if (action == "decline") return "the person declined the payment" + std::string(kNothingPaid);
  if (action == "cancel") return "the person dismissed the question without answering" + std::string(kNothingPaid);
  return "the client's answer to the question was not understood" + std::string(kNothingPaid);
}

// ---------------------------------------------------------------- sealing

StateSealer::StateSealer() {
  // The key is random for each sealer made this way, so a state sealed before a restart no longer
  // opens after it. The stack copy is wiped once the member holds the key.
  std::uint8_t k[32];
  randomBytes(k, sizeof k);
  key_.assign(reinterpret_cast<const char*>(k), sizeof k);
  wipe(k, sizeof k);
}

StateSealer::StateSealer(std::string key) : key_(std::move(key)) {}

// The MAC covers the base64 text rather than the JSON, so open can check it before decoding
// anything. Base64 has no dot, which leaves the dot free as the separator.
std::string StateSealer::seal(const SealedState& s) const {
  Json body{{"v", 1},           {"tool", s.tool},   {"args", s.argsDigest}, {"question", s.questionDigest},
            {"exp", s.expires}, {"nonce", s.nonce}, {"extra", s.extra}};
  std::string text = base64Encode(body.dump());
  return text + "." + hex(hmacSha256(key_, text));
}

Result<SealedState> StateSealer::open(std::string_view state) const {
  auto dot = state.rfind('.');
  if (dot == std::string_view::npos) return fail("not a state of this server");
  std::string_view text = state.substr(0, dot), mac = state.substr(dot + 1);
  if (!sameText(mac, hex(hmacSha256(key_, text)))) return fail("not a state of this server, or changed");
  auto raw = base64Decode(text);
  if (!raw) return fail("not a state of this server");
  // With exceptions turned off, a parse failure yields a discarded value, which the object test on
  // the next line refuses.
  Json body = Json::parse(std::string(raw->begin(), raw->end()), nullptr, false);
  if (!body.is_object() || body.value("v", 0) != 1) return fail("not a state of this server");
  SealedState s;
  s.tool = body.value("tool", "");
  s.argsDigest = body.value("args", "");
  s.questionDigest = body.value("question", "");
  s.expires = body.value("exp", std::int64_t{0});
  s.nonce = body.value("nonce", "");
  s.extra = body.contains("extra") ? body["extra"] : Json();
  return s;
}

std::string argumentsDigest(const Json& arguments) {
  // nlohmann::json (unordered) keeps its keys sorted: the same arguments in
  // any order give the same text.
  nlohmann::json sorted = nlohmann::json::parse(arguments.dump());
  return hex(sha256(sorted.dump()));
}

// ---------------------------------------------------------------- the gate

PaymentGate::PaymentGate(PaymentPolicy policy) : policy_(std::move(policy)) {}

std::int64_t PaymentGate::now() const {
  if (policy_.now) return policy_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Without a budget the answer is the largest 64-bit value, standing for no limit. Reserved sums
// count as used, so payments still under way lower what is left.
std::uint64_t PaymentGate::budgetLeft() const {
  std::lock_guard g(mu_);
  if (!policy_.budget) return UINT64_MAX;
  const std::uint64_t used = spent_ + reserved_;
  return used >= *policy_.budget ? 0 : *policy_.budget - used;
}

// Takes no lock itself: the caller must hold the mutex. With a budget of 1000, 300 spent and 200
// reserved, 500 remain, so a payment of up to 500 passes and one of 501 is refused. The test
// against the budget before subtracting keeps the unsigned difference from wrapping.
std::optional<ToolResult> PaymentGate::checkBudget(const ops::PaymentQuestion& q) const {
  if (!policy_.budget) return std::nullopt;
  const std::uint64_t used = spent_ + reserved_;
  const std::uint64_t left = used >= *policy_.budget ? 0 : *policy_.budget - used;
  if (q.MaxTotal <= left) return std::nullopt;
  return refused("over the session's budget: this payment may take up to " + sats(q.MaxTotal) + " with its fees, and " +
                 sats(left) + " of the " + sats(*policy_.budget) + " allowed (--budget) remain" +
                 std::string(kNothingPaid));
}

PaymentGate::Decision PaymentGate::authorise(const CallContext& cc, std::string_view tool, const Json& arguments,
                                             const ops::PaymentQuestion& q, const Json& extra) {
  {
    // Not worth a question when it could not be paid anyway.
    std::lock_guard g(mu_);
    if (auto over = checkBudget(q)) return *over;
  }
  // The limit is inclusive and is compared with the total including fees: at a limit of 100, a
  // payment of 100 goes through and one of 101 is asked about. The lock is already released here,
  // since letThrough takes it again and a person may be slow to answer.
  if (q.MaxTotal <= policy_.unattendedLimit) return letThrough(kByUnattendedLimit, q);
  if (cc.revision == kStatelessRevision) return askAcrossCalls(cc, tool, arguments, q, extra);
  return askInline(cc, q);
}

namespace {

ToolResult cannotAsk(const ops::PaymentQuestion& q, std::uint64_t limit) {
  return refused("this payment of up to " + sats(q.MaxTotal) +
                 " with its fees needs the person's confirmation, and this client cannot ask them (it declared no "
                 "elicitation capability)" +
                 std::string(kNothingPaid) + ". Payments of up to " + sats(limit) +
                 " in all are made without a question (--unattended-limit).");
}

}  // namespace

PaymentGate::Decision PaymentGate::askInline(const CallContext& cc, const ops::PaymentQuestion& q) {
  if (!cc.canElicit || !cc.elicit) return cannotAsk(q, policy_.unattendedLimit);
  auto answer = cc.elicit(questionParams(q, cc.revision));
  if (!answer) return refused("the payment was not confirmed: " + answer.error().text() + std::string(kNothingPaid));
  if (auto no = refusalOf(*answer)) return refused(*no);
  return letThrough(kByPerson, q);
}

PaymentGate::Decision PaymentGate::askAcrossCalls(const CallContext& cc, std::string_view tool, const Json& arguments,
                                                  const ops::PaymentQuestion& q, const Json& extra) {
  const std::string args = argumentsDigest(arguments), question = ops::QuestionDigest(q);
  // Only a call with neither a state nor answers counts as the first one. Answers sent without a
  // state go on to the checks below, where the empty state fails to open.
  if (cc.requestState.empty() && cc.inputResponses.is_null()) {
    if (!cc.canElicit) return cannotAsk(q, policy_.unattendedLimit);
    std::uint8_t n[16];
    randomBytes(n, sizeof n);
    // The state ties the coming answer to this tool, these arguments and this question, so the
    // second call can be checked without the server remembering the first. The nonce lets it be
    // used once.
    SealedState s{std::string(tool),      args, question, now() + policy_.stateLifetime.count(),
                  hexEncode(n, sizeof n), extra};
    Json inputRequests{
        {std::string(kConfirmKey), {{"method", "elicitation/create"}, {"params", questionParams(q, cc.revision)}}}};
    ToolResult r{"The payment needs the person's confirmation.", std::nullopt, false};
    r.inputRequired = Json{{"inputRequests", std::move(inputRequests)}, {"requestState", sealer_.seal(s)}};
    return r;
  }

  const std::string bad = "the confirmation cannot be used: ";
  auto s = sealer_.open(cc.requestState);
  if (!s) return refused(bad + s.error().text() + std::string(kNothingPaid));
  if (s->tool != tool || !sameText(s->argsDigest, args))
    return refused(bad + "it was given for another call (another tool or other arguments)" + std::string(kNothingPaid));
  // The question is built anew for the second call, so a changed digest means the person agreed to
  // something else.
  if (!sameText(s->questionDigest, question))
    return refused(bad + "the payment is no longer the one the person was asked about" + std::string(kNothingPaid));
  const std::int64_t t = now();
  if (t >= s->expires)
    return refused(bad + "it has expired; call again without it to ask anew" + std::string(kNothingPaid));
  {
    std::lock_guard g(mu_);
    // Nonces whose states have expired can be dropped, because the expiry test above already
    // refuses those states. This keeps the set from growing without end.
    for (auto it = usedNonces_.begin(); it != usedNonces_.end();) it = it->second <= t ? usedNonces_.erase(it) : ++it;
    // Spent here, before anything is paid: a second call with the same
    // answer finds it gone, whatever became of the first.
    if (!usedNonces_.emplace(s->nonce, s->expires).second)
      return refused(bad + "it was used already" + std::string(kNothingPaid));
  }
  const Json* answer = cc.inputResponses.is_object() && cc.inputResponses.contains(std::string(kConfirmKey))
                           ? &cc.inputResponses[std::string(kConfirmKey)]
                           : nullptr;
  if (answer == nullptr) return refused("the call carries no answer to the question" + std::string(kNothingPaid));
  // The nonce is spent by now, so after a refusal the same state cannot be sent again with a yes.
  if (auto no = refusalOf(*answer)) return refused(*no);
  return letThrough(kByPerson, q);
}

// The check and the reservation happen under one lock, so two calls at once cannot both take the
// last of the budget.
PaymentGate::Decision PaymentGate::letThrough(std::string_view by, const ops::PaymentQuestion& q) {
  std::lock_guard g(mu_);
  // Checked again: other calls may have spent while the person thought.
  if (auto over = checkBudget(q)) return *over;
  Authorisation a{std::string(by), q.MaxTotal, false};
  if (policy_.budget) {
    reserved_ += q.MaxTotal;
    a.reserved = true;
  }
  return a;
}

// Must follow each payment that was let through, or its reservation keeps the budget down. With a
// cap of 105 and 101 spent, 105 leaves the reserved sum and 101 joins the spent one, giving 4
// back. When the amount is unknown, the full cap counts as spent.
void PaymentGate::settle(const Authorisation& a, std::optional<std::uint64_t> spent) {
  std::lock_guard g(mu_);
  if (!a.reserved) return;
  reserved_ -= a.cap;
  spent_ += spent.value_or(a.cap);
}

// Reads what the first call stored, before authorise runs. Only the seal is checked here; expiry,
// tool, arguments and nonce are left to authorise, so a value returned here is no permission to
// pay.
std::optional<Json> PaymentGate::sealedExtra(const CallContext& cc) const {
  if (cc.revision != kStatelessRevision || cc.requestState.empty()) return std::nullopt;
  auto s = sealer_.open(cc.requestState);
  if (!s || s->extra.is_null()) return std::nullopt;
  return s->extra;
}

}  // namespace qb::mcp
