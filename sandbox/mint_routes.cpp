// The mint's public routes, one handler each, and the table that registers
// them with the control routes (mint_control.cpp).
#include "mint_internal.h"
#include "mint_lies.h"
#include "mint_service.h"

namespace sandbox {

namespace {

// A state change that pays no invoice, in the form changeLocked() runs.
template <class Service, class Fn>
auto payingNothing(Service* service, Fn change) {
  // The list of invoices to pay is left unnamed and untouched, so changeLocked() finds it empty
  // and marks nothing paid after the change.
  return [service, change](const json& body, json& answer, std::vector<std::string>&) {
    return (service->*change)(body, answer);
  };
}

}  // namespace

// Both tables pair a verb and a path with a member function, and the two loops below differ only
// in the path prefix, the access level and what is set on the route. A new endpoint needs just a
// row in the right table.
void MintService::registerRoutes() {
  using Handler = void (MintService::*)(Call&);
  struct Entry {
    const char* method;
    const char* path;  // after the base path
    Handler handler;
  };
  static constexpr Entry kPublic[] = {
      {"GET", "/v1/info", &MintService::info},
      {"GET", "/v1/keysets", &MintService::listKeysets},
      {"GET", "/v1/keys", &MintService::listKeys},
      {"GET", "/v1/keys/{id}", &MintService::keysOf},
      {"POST", "/v1/mint/quote/bolt11", &MintService::requestMintQuote},
      {"GET", "/v1/mint/quote/bolt11/{id}", &MintService::showMintQuote},
      {"POST", "/v1/mint/bolt11", &MintService::mint},
      {"POST", "/v1/swap", &MintService::swap},
      {"POST", "/v1/melt/quote/bolt11", &MintService::requestMeltQuote},
      {"GET", "/v1/melt/quote/bolt11/{id}", &MintService::showMeltQuote},
      {"POST", "/v1/melt/bolt11", &MintService::melt},
      {"POST", "/v1/checkstate", &MintService::checkState},
      {"POST", "/v1/restore", &MintService::restore},
  };
  // Under "/_control" + the base path.
  static constexpr Entry kControl[] = {
      {"GET", "/lies", &MintService::controlLies},
      {"POST", "/lies", &MintService::controlTellLie},
      {"GET", "/settings", &MintService::controlSettings},
      {"POST", "/settings", &MintService::controlChangeSettings},
      {"POST", "/keysets", &MintService::controlAddKeyset},
      {"POST", "/keysets/{id}", &MintService::controlChangeKeyset},
      {"GET", "/quotes", &MintService::controlQuotes},
      {"POST", "/quotes", &MintService::controlAddQuote},
      {"POST", "/quotes/{id}/expire", &MintService::controlExpireQuote},
      {"POST", "/melts/{id}/settle", &MintService::controlSettleMelt},
      {"GET", "/ledger", &MintService::controlLedger},
      {"GET", "/proofs", &MintService::controlProofs},
  };
  // Turns a member function pointer into a callable that the server can hold. It captures this, so
  // the service has to stay alive for as long as the server may call its routes.
  auto bind = [this](Handler fn) { return [this, fn](Call& c) { (this->*fn)(c); }; };
  for (const Entry& e : kPublic) {
    RouteSpec route_spec{e.method, base_ + e.path, Access::Public};
    // Gives a bare error text the same shape as refuse() does, "detail" with "code", so that a
    // wallet can read both in one way; 0 is also the code that the handlers use where no special
    // one applies.
    route_spec.error_body = [](std::string_view m) { return json{{"detail", m}, {"code", 0}}; };
    // Set only on the public routes: the entries of the control table get no rewriter, so a lie
    // does not change what the control interface reports.
    route_spec.rewrite_reply = rewriteMintReply;
    server_.route(std::move(route_spec), bind(e.handler));
  }
  // With a base path of "/m", for example, the entry "/lies" is registered as "/_control/m/lies".
  for (const Entry& e : kControl)
    server_.route({e.method, "/_control" + base_ + e.path, Access::Control}, bind(e.handler));
}

void MintService::refuse(Call& c, const Refusal& r) { c.reply(400, {{"detail", r.detail}, {"code", r.code}}); }

// Runs a change with mu_ held and answers with its result: a refusal becomes a 400, anything else
// a 200 with the JSON that the change filled in. The change itself must not take mu_.
void MintService::changeLocked(Call& c, const Change& change) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  json answer;
  Answer r;
  std::vector<std::string> pay;
  {
    // The lock covers the change alone. onInvoicePaid(), which the invoice book calls back, takes
    // mu_ itself, so marking invoices paid while still holding it could deadlock.
    std::lock_guard lock(mu_);
    r = change(*body, answer, pay);
  }
  // Comes before the reply, so a client that has its answer will not find the invoice still
  // unpaid. A refused melt leaves the list empty, since meltLocked() fills it only after its last
  // check.
  for (const auto& id : pay) invoices_.markPaid(id);
  if (r) return refuse(c, *r);
  c.reply(200, answer);
}

void MintService::info(Call& c) {
  std::lock_guard lock(mu_);
  c.reply(200, infoJson());
}

void MintService::listKeysets(Call& c) {
  std::lock_guard lock(mu_);
  c.reply(200, {{"keysets", keysetsJson()}});
}

void MintService::listKeys(Call& c) {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& ks : keysets_) {
    // Only keysets that can sign now are shown here; the keys of an inactive or unlisted one can
    // still be fetched by id through keysOf().
    if (ks.active && ks.listed) list.push_back(ks.entryJson());
  }
  c.reply(200, {{"keysets", list}});
}

void MintService::keysOf(Call& c) {
  std::lock_guard lock(mu_);
  // Looks through every keyset, inactive and unlisted ones included, so a wallet can still get the
  // keys for ecash it already holds.
  const Keyset* ks = keyset(c.params["id"]);
  if (!ks) return refuse(c, {12001, "keyset is not known"});
  c.reply(200, {{"keysets", json::array({ks->entryJson()})}});
}

void MintService::requestMintQuote(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  auto amount = unsignedMember(*body, "amount");
  const std::string* unit = stringMember(*body, "unit");
  if (!amount || *amount == 0) return refuse(c, {0, "\"amount\" must be a positive integer"});
  if (!unit || *unit != "sat") return refuse(c, {11005, "unit in request is not supported"});
  std::optional<Key32> lock;
  std::string lock_text;
  // A missing "pubkey" and a null one both mean a quote without a lock. A value of another type
  // leaves lock empty and is refused just like a bad key.
  if (auto pk = body->find("pubkey"); pk != body->end() && !pk->is_null()) {
    if (pk->is_string()) lock = xonlyKey(pk->get<std::string>());
    if (!lock) return refuse(c, {0, "\"pubkey\" is not a public key"});
    // The key is kept as it was sent, beside the parsed x-only form, so that the quote's JSON can
    // echo the wallet's own text.
    lock_text = pk->get<std::string>();
  }
  std::string description;
  if (auto d = body->find("description"); d != body->end() && !d->is_null()) {
    if (!d->is_string()) return refuse(c, {0, "\"description\" must be a string"});
    description = d->get<std::string>();
  }
  std::lock_guard guard(mu_);
  // newMintQuoteLocked() returns a reference into mint_quotes_, so the JSON has to be built while
  // the guard is still held.
  c.reply(200, mintQuoteJson(newMintQuoteLocked(randomHex(16), *amount, lock, lock_text, description)));
}

void MintService::showMintQuote(Call& c) {
  std::lock_guard lock(mu_);
  auto it = mint_quotes_.find(c.params["id"]);
  if (it == mint_quotes_.end()) return refuse(c, {0, "quote not found"});
  c.reply(200, mintQuoteJson(it->second));
}

void MintService::mint(Call& c) { changeLocked(c, payingNothing(this, &MintService::mintLocked)); }

void MintService::swap(Call& c) { changeLocked(c, payingNothing(this, &MintService::swapLocked)); }

// A melt quote only records a promise, so it pays nothing, but it adds to melt_quotes_ and
// therefore runs under the lock like the other changes.
void MintService::requestMeltQuote(Call& c) { changeLocked(c, payingNothing(this, &MintService::meltQuoteLocked)); }

void MintService::showMeltQuote(Call& c) {
  std::lock_guard lock(mu_);
  auto it = melt_quotes_.find(c.params["id"]);
  if (it == melt_quotes_.end()) return refuse(c, {0, "quote not found"});
  c.reply(200, meltQuoteJson(it->second));
}

// Unlike the three handlers that use payingNothing(), this one passes the list on, because a melt
// that ends in PAID puts its invoice there.
void MintService::melt(Call& c) {
  changeLocked(c, [this](const json& body, json& answer, std::vector<std::string>& pay) {
    return meltLocked(body, answer, pay);
  });
}

void MintService::checkState(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  auto ys = body->find("Ys");
  if (ys == body->end() || !ys->is_array()) return refuse(c, {0, "\"Ys\" must be a list"});
  std::lock_guard lock(mu_);
  json states = json::array();
  for (const auto& y : *ys) {
    if (!y.is_string()) return refuse(c, {0, "every Y must be a string"});
    // proofs_ is keyed by the text that pointHex() gives, so Y is lower-cased for the lookup while
    // the reply repeats it as sent. A Y without an entry counts as unspent, even if it is no point
    // at all, because the mint records proofs only once they are used.
    auto it = proofs_.find(toLowerAscii(y.get<std::string>()));
    states.push_back({{"Y", y},
                      {"state", stateText(it == proofs_.end() ? ProofState::Unspent : it->second.state)},
                      {"witness", nullptr}});
  }
  c.reply(200, {{"states", states}});
}

// Looks up earlier signatures for the outputs sent. An output without one is left out of both
// lists, so the wallet has to match by "B_" and not by position in its request.
void MintService::restore(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  auto outputs = body->find("outputs");
  if (outputs == body->end() || !outputs->is_array()) return refuse(c, {0, "\"outputs\" must be a list"});
  std::lock_guard lock(mu_);
  // In Repeat mode the first answer is given again to each later request, whatever outputs it
  // names.
  if (cfg_.restore_answer == RestoreAnswer::Repeat && repeated_restore_) return c.reply(200, *repeated_restore_);
  json outs = json::array(), sigs = json::array();
  for (const auto& o : *outputs) {
    const std::string* b = o.is_object() ? stringMember(o, "B_") : nullptr;
    if (!b) return refuse(c, {0, "every output needs \"B_\""});
    auto p = parsePoint(*b);
    if (!p) continue;  // never signed
    // The lookup uses the parsed point and not the text sent, so another spelling of the same
    // point finds the same signature.
    auto it = signed_.find(pointHex(*p));
    if (it == signed_.end() && cfg_.restore_answer == RestoreAnswer::SignAll) {
      // In SignAll mode an output that was never signed gets a signature for 1 sat from the first
      // active sat keyset. sign() adds that sat to the issued total with nothing paid in, so a
      // ledger that balanced before stops being conserved.
      const Keyset* active = nullptr;
      for (const auto& ks : keysets_)
        if (ks.active && ks.unit == "sat" && !active) active = &ks;
      if (!active) continue;
      sign(Output{active->id, 1, *b, pointHex(*p), *p}, 1);
      it = signed_.find(pointHex(*p));
    }
    if (it == signed_.end()) continue;
    // The amount is the one that was signed, not the one in the request. This matters for melt
    // change, where the blank output had no amount of its own. Both lists grow together, so entry
    // i of one belongs to entry i of the other.
    outs.push_back({{"amount", it->second.amount}, {"id", it->second.keyset_id}, {"B_", *b}});
    sigs.push_back(signatureJson(it->second));
  }
  json answer = {{"outputs", outs}, {"signatures", sigs}};
  if (cfg_.restore_answer == RestoreAnswer::Repeat) repeated_restore_ = answer;
  c.reply(200, answer);
}

}  // namespace sandbox
