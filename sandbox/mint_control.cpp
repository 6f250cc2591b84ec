// The mint's control routes: the lying mint, settings, keysets, quotes,
// pending melts and the books, for tests to steer and inspect the mint.
#include "mint_internal.h"
#include "mint_lies.h"
#include "mint_service.h"

namespace sandbox {

namespace {

// One setting of POST /_control/mint/settings: reads its value into the next
// configuration, or refuses it; the refusal says the setting "must be"
// `expects`.
struct Setting {
  std::string_view key;
  std::string_view expects;
  // Returning false leaves `next` untouched, because each reader checks the type or range before
  // it assigns.
  bool (*read)(const json& v, MintConfig& next);
};

// The field is a template argument, so each instance is a plain function that fits Setting::read.
// JSON numbers such as -1 and 1.0 are refused, since neither parses as unsigned; 0 passes.
template <std::uint64_t MintConfig::*Member>
bool readUnsigned(const json& v, MintConfig& next) {
  if (!v.is_number_unsigned()) return false;
  next.*Member = v.get<std::uint64_t>();
  return true;
}

template <bool MintConfig::*Member>
bool readFlag(const json& v, MintConfig& next) {
  if (!v.is_boolean()) return false;
  next.*Member = v.get<bool>();
  return true;
}

bool readMeltOutcome(const json& v, MintConfig& next) {
  auto outcome = v.is_string() ? parseMeltQuoteState(v.get<std::string>()) : std::nullopt;
  if (!outcome) return false;
  next.melt_outcome = *outcome;
  return true;
}

bool readRestoreAnswer(const json& v, MintConfig& next) {
  auto answer = v.is_string() ? parseRestoreAnswer(v.get<std::string>()) : std::nullopt;
  if (!answer) return false;
  next.restore_answer = *answer;
  return true;
}

// Accepts 1 to 100000000. The type check comes first, so the range is tested on a true unsigned
// value, and within that range the later read as a signed 64-bit number loses nothing.
bool readQuoteExpiry(const json& v, MintConfig& next) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 100000000) return false;
  next.quote_expiry_seconds = v.get<std::int64_t>();
  return true;
}

// Every setting the control route changes. The input fee is not among them:
// a new input fee needs a new keyset.
constexpr Setting kSettings[] = {
    {"fee_reserve", "an unsigned integer", readUnsigned<&MintConfig::fee_reserve>},
    {"fee_charged", "an unsigned integer", readUnsigned<&MintConfig::fee_charged>},
    {"melt_outcome", "PAID, UNPAID or PENDING", readMeltOutcome},
    {"legacy_quote_sig_only", "a boolean", readFlag<&MintConfig::legacy_quote_sig_only>},
    {"wrong_preimage", "a boolean", readFlag<&MintConfig::wrong_preimage>},
    {"restore_answer", "honest, repeat or sign_all", readRestoreAnswer},
    {"dleq", "a boolean", readFlag<&MintConfig::dleq>},
    {"p2pk", "a boolean", readFlag<&MintConfig::p2pk>},
    {"quote_expiry_seconds", "a positive integer", readQuoteExpiry},
};

// Reads every member of a settings request into `next`; the refusal of the
// first that does not fit, or nullopt.
std::optional<std::string> readSettings(const json& body, MintConfig& next) {
  // Members read before a refused one have already changed `next`, so a caller must throw `next`
  // away when a refusal comes back. An empty object passes and changes nothing.
  for (const auto& [key, v] : body.items()) {
    const Setting* setting = nullptr;
    for (const Setting& s : kSettings)
      if (s.key == key) setting = &s;
    if (!setting) return "unknown setting \"" + key + "\" (a new input fee needs a new keyset)";
    if (!setting->read(v, next)) return "\"" + key + "\" must be " + std::string(setting->expects);
  }
  return std::nullopt;
}

// What POST /_control/mint/keysets asks for.
struct KeysetRequest {
  std::optional<std::uint64_t> input_fee_ppk;  // default: the mint's current one
  std::optional<std::int64_t> final_expiry;
  bool keep_others_active = false, active = true, first = false;
  std::string unit = "sat", id_version = "01";
};

// Absent members keep the defaults of KeysetRequest, and names it does not look for are passed
// over, unlike in readSettings. When the result is nullopt, `error` holds the reason.
std::optional<KeysetRequest> readKeysetRequest(const json& body, std::string& error) {
  auto refuse = [&error](std::string why) {
    error = std::move(why);
    return std::nullopt;
  };
  KeysetRequest r;
  if (auto f = body.find("input_fee_ppk"); f != body.end()) {
    if (!f->is_number_unsigned()) return refuse("\"input_fee_ppk\" must be an unsigned integer");
    r.input_fee_ppk = f->get<std::uint64_t>();
  }
  // An explicit null counts as absent and leaves final_expiry unset. Signed integers pass, so a
  // time in the past can be given.
  if (auto e = body.find("final_expiry"); e != body.end() && !e->is_null()) {
    if (!e->is_number_integer()) return refuse("\"final_expiry\" must be an integer");
    r.final_expiry = e->get<std::int64_t>();
  }
  const std::pair<const char*, bool*> flags[] = {
      {"keep_others_active", &r.keep_others_active}, {"active", &r.active}, {"first", &r.first}};
  for (auto [name, flag] : flags) {
    if (auto k = body.find(name); k != body.end()) {
      if (!k->is_boolean()) return refuse(std::string("\"") + name + "\" must be a boolean");
      *flag = k->get<bool>();
    }
  }
  if (auto u = body.find("unit"); u != body.end()) {
    if (!u->is_string() || u->get<std::string>().empty()) return refuse("\"unit\" must be a unit name");
    r.unit = u->get<std::string>();
  }
  if (auto v = body.find("id_version"); v != body.end()) {
    if (*v != "00" && *v != "01") return refuse("\"id_version\" must be \"00\" or \"01\"");
    r.id_version = v->get<std::string>();
  }
  return r;
}

}  // namespace

void MintService::controlLies(Call& c) { c.reply(200, {{"lies", lieNames()}}); }

// Turns the named lie into its faults first and adds them to the server's list only when lieFaults
// built them all; a bad request gets a 400 and adds nothing.
void MintService::controlTellLie(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  std::string err;
  auto faults = lieFaults(*body, base_, err);
  if (!faults) return c.error(400, err);
  // All or none: a lie told on some of its routes only would be another lie.
  json added = json::array();
  for (const auto& f : *faults) {
    server_.faults().add(f);
    added.push_back(f.toJson());
  }
  c.reply(200, {{"lie", (*body)["lie"]}, {"faults", added}});
}

void MintService::controlSettings(Call& c) {
  std::lock_guard lock(mu_);
  c.reply(200, settingsJson());
}

// Edits a copy and installs it whole, so a refused request leaves the mint as it was: with
// {"dleq": false, "p2pk": 1} the p2pk value is refused and dleq keeps its old value too.
void MintService::controlChangeSettings(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  MintConfig next;
  {
    std::lock_guard lock(mu_);
    next = cfg_;
  }
  if (auto refusal = readSettings(*body, next)) return c.error(400, *refusal);
  std::lock_guard lock(mu_);
  // Must run before cfg_ is replaced, or old and new would compare equal. A changed restore answer
  // starts with nothing kept in repeated_restore_.
  if (next.restore_answer != cfg_.restore_answer) repeated_restore_.reset();
  cfg_ = next;
  c.reply(200, settingsJson());
}

void MintService::controlAddKeyset(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  std::string err;
  auto r = readKeysetRequest(*body, err);
  if (!r) return c.error(400, err);
  std::uint64_t fee;
  {
    std::lock_guard lock(mu_);
    fee = r->input_fee_ppk.value_or(cfg_.input_fee_ppk);
  }
  // Made with mu_ free; the lock is taken again only to put the finished keyset into the list and
  // to answer.
  Keyset ks = makeKeyset(fee, r->final_expiry, r->active, r->unit);
  // Only the form of the id: a version-00 id is 16 hex digits.
  if (r->id_version == "00") ks.id = "00" + ks.id.substr(2, 14);
  std::lock_guard lock(mu_);
  // An active newcomer turns off the older keysets, whatever their unit, unless keep_others_active
  // is set; an inactive one leaves them alone. This has to come before the insertion, or the loop
  // would turn off the new keyset as well.
  if (r->active && !r->keep_others_active) {
    for (auto& old : keysets_) old.active = false;
  }
  // The mint's current fee, which is also the default for the next keyset, follows active sat
  // keysets only.
  if (r->active && r->unit == "sat") cfg_.input_fee_ppk = fee;
  const std::string id = ks.id;
  if (r->first) {
    keysets_.push_front(std::move(ks));
  } else {
    keysets_.push_back(std::move(ks));
  }
  for (const auto& entry : keysetsJson())
    if (entry["id"] == id) return c.reply(200, entry);
}

// Changes a copy member by member and writes it back only after the last one has passed, so
// {"active": false, "listed": 1} changes nothing. A known name with the wrong type falls through
// to the same 400 as an unknown name.
void MintService::controlChangeKeyset(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  std::lock_guard lock(mu_);
  Keyset* ks = nullptr;
  for (auto& k : keysets_)
    if (k.id == c.params["id"]) ks = &k;
  if (!ks) return c.error(404, "no such keyset");
  Keyset next = *ks;
  for (const auto& [key, v] : body->items()) {
    if (key == "active" && v.is_boolean()) {
      next.active = v.get<bool>();
    } else if (key == "listed" && v.is_boolean()) {
      next.listed = v.get<bool>();
    } else if (key == "mismatched_keys" && v.is_boolean()) {
      next.mismatched_keys = v.get<bool>();
    } else if (key == "input_fee_ppk" && v.is_number_unsigned()) {
      next.input_fee_ppk = v.get<std::uint64_t>();
    } else {
      return c.error(400,
                     "give \"active\", \"listed\", \"mismatched_keys\" (booleans) or \"input_fee_ppk\" (an "
                     "unsigned integer)");
    }
  }
  // The id stays: a mint whose list no longer matches its keys.
  ks->active = next.active;
  ks->listed = next.listed;
  ks->mismatched_keys = next.mismatched_keys;
  ks->input_fee_ppk = next.input_fee_ppk;
  c.reply(200, {{"id", ks->id},
                {"unit", ks->unit},
                {"active", ks->active},
                {"listed", ks->listed},
                {"input_fee_ppk", ks->input_fee_ppk}});
}

void MintService::controlQuotes(Call& c) {
  std::lock_guard lock(mu_);
  json mints = json::array(), melts = json::array();
  for (const auto& [id, q] : mint_quotes_) mints.push_back(mintQuoteJson(q));
  for (const auto& [id, q] : melt_quotes_) melts.push_back(meltQuoteJson(q));
  c.reply(200, {{"mint_quotes", mints}, {"melt_quotes", melts}});
}

// Adds a mint quote in three steps: create it under the lock, mark its invoice paid with the lock
// released (unless "paid" is false), then lock again to answer with the quote as the payment left
// it.
void MintService::controlAddQuote(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  auto amount = unsignedMember(*body, "amount");
  if (!amount || *amount == 0) return c.error(400, "\"amount\" must be a positive integer");
  std::optional<Key32> lock;
  std::string lock_text;
  if (const std::string* pk = stringMember(*body, "pubkey")) {
    lock = xonlyKey(*pk);
    if (!lock) return c.error(400, "\"pubkey\" is not a public key");
    lock_text = *pk;
  }
  bool paid = true;
  if (auto p = body->find("paid"); p != body->end()) {
    if (!p->is_boolean()) return c.error(400, "\"paid\" must be a boolean");
    paid = p->get<bool>();
  }
  std::string id = randomHex(16);
  if (const std::string* chosen = stringMember(*body, "id")) id = *chosen;
  std::string invoice_id;
  {
    std::lock_guard guard(mu_);
    // Check and insertion share one lock, so two requests cannot both take the same id.
    if (id.empty() || mint_quotes_.count(id)) return c.error(409, "quote id is empty or taken");
    invoice_id = newMintQuoteLocked(id, *amount, lock, lock_text).invoice_id;
  }
  if (paid) invoices_.markPaid(invoice_id);
  std::lock_guard guard(mu_);
  c.reply(200, mintQuoteJson(mint_quotes_.at(id)));
}

// Looks among the mint quotes first, so an id present in both maps expires the mint quote alone.
void MintService::controlExpireQuote(Call& c) {
  std::lock_guard lock(mu_);
  const std::string& id = c.params["id"];
  if (auto it = mint_quotes_.find(id); it != mint_quotes_.end()) {
    // One second back: at time 1000 the expiry becomes 999, which is past under a < check and
    // under a <= check.
    it->second.expiry = nowSeconds() - 1;
    return c.reply(200, mintQuoteJson(it->second));
  }
  if (auto it = melt_quotes_.find(id); it != melt_quotes_.end()) {
    it->second.expiry = nowSeconds() - 1;
    return c.reply(200, meltQuoteJson(it->second));
  }
  c.error(404, "no such quote");
}

// Ends a pending melt the way the request chooses: PAID goes through settlePaid, UNPAID undoes
// what the melt had taken. Invoices to pay are collected in `pay` under the lock and marked paid
// after it is released; the answer is built before that, under the lock.
void MintService::controlSettleMelt(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  const std::string* outcome_text = stringMember(*body, "outcome");
  const auto outcome = outcome_text ? parseMeltQuoteState(*outcome_text) : std::nullopt;
  // PENDING parses as a state but would settle nothing, so it is refused together with unknown
  // names.
  if (!outcome || outcome == MeltQuoteState::Pending) return c.error(400, "\"outcome\" must be PAID or UNPAID");
  std::vector<std::string> pay;
  json answer;
  {
    std::lock_guard lock(mu_);
    auto it = melt_quotes_.find(c.params["id"]);
    if (it == melt_quotes_.end()) return c.error(404, "no such melt quote");
    MeltQuote& q = it->second;
    // Keeps a melt from being settled twice, which would take input_sum off the pending total a
    // second time.
    if (q.state != MeltQuoteState::Pending) {
      return c.error(409, "melt quote is " + std::string(stateText(q.state)) + ", not PENDING");
    }
    ledger_.pending -= q.input_sum;
    if (outcome == MeltQuoteState::Paid) {
      settlePaid(q, pay);
    } else {
      // The inputs leave proofs_ and the blank outputs leave reserved_, so the mint no longer
      // holds either against a later request. The loops must come before the clears, which empty
      // the lists they walk.
      for (const auto& y : q.input_ys) proofs_.erase(y);
      for (const auto& b : q.blanks) reserved_.erase(b.b_key);
      q.input_ys.clear();
      q.blanks.clear();
      q.state = MeltQuoteState::Unpaid;
      invoice_melts_.erase(q.invoice_id);
    }
    answer = meltQuoteJson(q);
  }
  for (const auto& id : pay) invoices_.markPaid(id);
  c.reply(200, answer);
}

void MintService::controlLedger(Call& c) {
  std::lock_guard lock(mu_);
  c.reply(200, ledger_.toJson());
}

// Lists the proofs in proofs_ with their Y and state; of the signed outputs only the number is
// given.
void MintService::controlProofs(Call& c) {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& [y, p] : proofs_) {
    list.push_back({{"Y", y},
                    {"state", stateText(p.state)},
                    {"amount", p.amount},
                    {"id", p.keyset_id},
                    {"melt_quote", p.melt_quote}});
  }
  c.reply(200, {{"proofs", list}, {"signed_outputs", signed_.size()}});
}

}  // namespace sandbox
