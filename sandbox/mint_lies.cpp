/*
 * Turns the name of a lie into the faults that make the mint tell it, and applies such faults to
 * replies. lieFaults looks the name up in a fixed table, describes a fault for each of its routes
 * as JSON and lets Fault::fromJson build it. rewriteMintReply parses a reply body, has rewrite
 * alter it by the fault's action, and writes it back. The two halves meet only in the Fault, with
 * its action and optional value. Lies that replace the status are described here, but rewrite does
 * nothing for them.
 */
#include "mint_lies.h"

#include "mint_states.h"

namespace sandbox {

namespace {

struct LieRoute {
  const char* route;  // method and path after the mint's base path
  Fault::Action action;
};
struct Lie {
  const char* name;
  std::vector<LieRoute> routes;
};

// The routes whose replies can carry signatures, so that a lie about signatures is told on each of
// them.
std::vector<LieRoute> signatureRoutes(Fault::Action a) {
  return {{"POST /v1/mint/bolt11", a},
          {"POST /v1/swap", a},
          {"POST /v1/melt/bolt11", a},
          {"GET /v1/melt/quote/bolt11/{id}", a},
          {"POST /v1/restore", a}};
}

const std::vector<Lie>& lies() {
  using A = Fault::Action;
  // Built on the first call and never changed, so the pointer lieFaults keeps into it stays valid.
  static const std::vector<Lie> table = {
      {"melt_quote_amount",
       {{"POST /v1/melt/quote/bolt11", A::InflateAmount}, {"GET /v1/melt/quote/bolt11/{id}", A::InflateAmount}}},
      {"mint_quote_unit",
       {{"POST /v1/mint/quote/bolt11", A::WrongUnit}, {"GET /v1/mint/quote/bolt11/{id}", A::WrongUnit}}},
      {"melt_quote_unit",
       {{"POST /v1/melt/quote/bolt11", A::WrongUnit}, {"GET /v1/melt/quote/bolt11/{id}", A::WrongUnit}}},
      {"signature_amount", signatureRoutes(A::SignatureAmount)},
      {"signature_keyset", signatureRoutes(A::SignatureKeyset)},
      {"dleq_wrong", signatureRoutes(A::WrongDleq)},
      {"dleq_missing", signatureRoutes(A::DropDleq)},
      {"melt_5xx", {{"POST /v1/melt/bolt11", A::StatusAfter}}},
      {"paid_unissued", {{"GET /v1/mint/quote/bolt11/{id}", A::ReportPaid}, {"POST /v1/mint/bolt11", A::Status}}},
      {"states_unnamed", {{"POST /v1/checkstate", A::DropStates}}},
      {"states_twice", {{"POST /v1/checkstate", A::RepeatStates}}},
      {"states_unasked", {{"POST /v1/checkstate", A::ExtraState}}},
  };
  return table;
}

// The control interface's description of one fault of a lie.
json lieFaultJson(const LieRoute& r, const json& request, const std::string& base) {
  const std::string_view pattern = r.route;
  // Splits at the space to slip the base in: with base /mint, "POST /v1/swap" becomes "POST
  // /mint/v1/swap".
  const std::size_t space = pattern.find(' ');
  json f = {{"route", std::string(pattern.substr(0, space + 1)) + base + std::string(pattern.substr(space + 1))}};
  for (const char* key : {"times", "skip"})
    if (request.contains(key)) f[key] = request[key];
  f["action"] = actionName(r.action);
  if (r.action == Fault::Action::StatusAfter) {
    f["status"] = 500;
    f["body"] = {{"detail", "lightning backend unavailable"}, {"code", 0}};
  } else if (r.action == Fault::Action::Status) {
    // Refused for issue: by default the code a mint gives an expired quote.
    f["status"] = 400;
    f["body"] = {{"detail", "quote cannot be issued"},
                 {"code", request.contains("value") ? request["value"] : json(20007)}};
  } else if (r.action != Fault::Action::ReportPaid && r.action != Fault::Action::WrongDleq &&
             r.action != Fault::Action::DropDleq && r.action != Fault::Action::DropStates &&
             r.action != Fault::Action::RepeatStates && r.action != Fault::Action::ExtraState &&
             request.contains("value")) {
    // Reached by the table's actions that take a value: InflateAmount, WrongUnit, SignatureAmount
    // and SignatureKeyset. For the actions excluded above, a value in the request is dropped.
    f["value"] = request["value"];
  }
  return f;
}

// The signature lists a mint answers: swap and mint ("signatures"), melt
// change ("change"), and the older restore name ("promises").
std::vector<json*> signatureLists(json& j) {
  // The pointers lead into `j`, so they hold only while its members stay in place. Empty lists are
  // left out, which lets callers use front() unchecked.
  std::vector<json*> out;
  for (const char* key : {"signatures", "change", "promises"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_array() && !it->empty()) out.push_back(&*it);
  }
  return out;
}

// The last hex digit of a text changed to another hex digit.
std::string otherLastDigit(std::string s) {
  // A 0 becomes 1 and anything else becomes 0, so the result differs whatever the digit was and
  // stays hex.
  if (!s.empty()) s.back() = s.back() == '0' ? '1' : '0';
  return s;
}

// The lies about the first signature: its amount, its keyset, its DLEQ.
void lieAboutFirstSignature(const Fault& f, json& j) {
  using A = Fault::Action;
  for (auto* list : signatureLists(j)) {
    auto& sig = list->front();
    if (!sig.is_object()) continue;
    if (f.action == A::SignatureAmount) {
      sig["amount"] = f.value.is_null() ? std::uint64_t{1} << 62 : f.value.get<std::uint64_t>();
      // A restore answer names the output's amount too: the lie is told in both.
      if (auto o = j.find("outputs"); o != j.end() && o->is_array() && !o->empty() && o->front().is_object())
        o->front()["amount"] = sig["amount"];
    } else if (f.action == A::SignatureKeyset) {
      if (!f.value.is_null()) sig["id"] = f.value;
      else if (sig.contains("id") && sig["id"].is_string()) sig["id"] = otherLastDigit(sig["id"].get<std::string>());
    } else if (auto d = sig.find("dleq");
               d != sig.end() && d->is_object() && d->contains("s") && (*d)["s"].is_string()) {
      (*d)["s"] = otherLastDigit((*d)["s"].get<std::string>());
    }
  }
}

// Rewrites the reply as the fault says; false when it changes nothing.
bool rewrite(const Fault& f, json& j) {
  using A = Fault::Action;
  // Returning false leaves the body byte for byte as it was. Some cases return true even when the
  // member is missing; the reply is then only serialized anew.
  switch (f.action) {
    case A::TruncateSignatures: {
      auto sigs = j.find("signatures");
      if (sigs == j.end() || !sigs->is_array() || sigs->empty()) return false;
      sigs->erase(sigs->size() - 1);
      return true;
    }
    case A::UnkeyedChange: {
      auto change = j.find("change");
      if (change == j.end() || !change->is_array() || change->empty()) return false;
      // 3 is no power of two, and Cashu keysets by custom have keys for powers of two.
      for (auto& c : *change)
        if (c.is_object()) c["amount"] = 3;
      return true;
    }
    case A::InflateAmount:
      // An amount of 100 becomes 140 by default; a missing amount is not invented.
      if (auto a = j.find("amount"); a != j.end() && a->is_number_unsigned())
        *a = a->get<std::uint64_t>() + (f.value.is_null() ? 40 : f.value.get<std::uint64_t>());
      return true;
    case A::WrongUnit: j["unit"] = f.value.is_null() ? "usd" : f.value.get<std::string>(); return true;
    case A::ReportPaid:
      if (j.contains("state")) j["state"] = stateText(MintQuoteState::Paid);
      return true;
    case A::SignatureAmount:
    case A::SignatureKeyset:
    case A::WrongDleq: lieAboutFirstSignature(f, j); return true;
    case A::DropDleq:
      for (auto* list : signatureLists(j))
        for (auto& sig : *list)
          if (sig.is_object()) sig.erase("dleq");
      return true;
    case A::DropStates:
      if (auto s = j.find("states"); s != j.end() && s->is_array()) *s = json::array();
      return true;
    case A::RepeatStates: {
      auto s = j.find("states");
      if (s == j.end() || !s->is_array() || s->empty()) return false;
      // Copied first, because push_back on the list being walked would invalidate the iterators.
      // The true entries stay in front: [A SPENT] becomes [A SPENT, A UNSPENT].
      json again = *s;
      for (auto& e : again)
        if (e.is_object()) {
          e["state"] = "UNSPENT";
          e["witness"] = nullptr;
          s->push_back(e);
        }
      return true;
    }
    case A::ExtraState: {
      auto s = j.find("states");
      // An empty list is accepted, unlike in RepeatStates, since the added entry does not depend
      // on one already there.
      if (s == j.end() || !s->is_array()) return false;
      // The generator point: a valid Y no proof of anyone's hashes to.
      s->push_back({{"Y", "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
                    {"state", "UNSPENT"},
                    {"witness", nullptr}});
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::vector<std::string> lieNames() {
  std::vector<std::string> names;
  for (const auto& lie : lies()) names.emplace_back(lie.name);
  return names;
}

std::optional<std::vector<Fault>> lieFaults(const json& request, const std::string& base, std::string& error) {
  const auto name = request.find("lie");
  const Lie* lie = nullptr;
  // A missing or non-string "lie" matches no entry and ends in the same error as an unknown name.
  for (const auto& l : lies())
    if (name != request.end() && name->is_string() && *name == l.name) lie = &l;
  if (!lie) {
    error = "\"lie\" must name one of GET /_control" + base + "/lies";
    return std::nullopt;
  }
  std::vector<Fault> faults;
  // Stops at the first fault that fromJson refuses and drops those built before it, so a caller
  // gets the whole lie or nothing.
  for (const auto& r : lie->routes) {
    auto fault = Fault::fromJson(lieFaultJson(r, request, base), error);
    if (!fault) return std::nullopt;
    faults.push_back(*fault);
  }
  return faults;
}

void rewriteMintReply(const Fault& fault, httplib::Response& res) {
  // Parses with exceptions off: a body that is not JSON yields a discarded value, which is no
  // object, so the reply goes out unchanged.
  auto j = json::parse(res.body, nullptr, false);
  if (!j.is_object()) return;
  if (rewrite(fault, j)) res.body = j.dump() + "\n";
}

}  // namespace sandbox
