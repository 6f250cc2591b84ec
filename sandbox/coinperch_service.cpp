/*
 * Serves a per-user settings and payments API from memory, plus control routes that play the
 * payer. One mutex guards the user map, the quote list and the two switches, and a handler keeps
 * it until its reply is written. userLocked makes a user's record the first time it is asked for a
 * key. controlPay appends quotes, made by the mint or named by the caller; quotes pages through
 * them, and quoteJson asks the mint for a state while the mutex is held, so the mint must not call
 * back into a handler here.
 */
#include "coinperch_service.h"

#include <secp256k1_extrakeys.h>

#include <charconv>

#include "primitives.h"

namespace sandbox {

namespace {

json envelope(const json& data, std::string_view message = "ok") {
  return {{"error", false}, {"message", message}, {"data", data}};
}

// Takes the whole text or nothing: "12a" stops before the end and is refused, as are an empty
// string and a number beyond 64 bits. A leading minus is read, so callers check the sign
// themselves; a leading plus or space is refused.
std::optional<std::int64_t> decimal(const std::string& s) {
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// A user named by npub, "npub...@host" or 64 hex digits; empty when none.
std::string pubkeyOf(std::string to) {
  // Only the part before "@" counts; the host is dropped without being compared to anything.
  if (auto at = to.find('@'); at != std::string::npos) to.resize(at);
  if (to.starts_with("npub1")) return hexFromNpub(to);
  to = toLowerAscii(to);
  auto raw = fromHex(to);
  // The length is checked first because the parser reads exactly 32 bytes. It then refuses 32-byte
  // values that are no x coordinate on the curve, so well-formed hex alone is not enough.
  if (!raw || raw->size() != 32) return {};
  secp256k1_xonly_pubkey x;
  return secp256k1_xonly_pubkey_parse(secpContext(), &x, raw->data()) ? to : std::string();
}

}  // namespace

CoinperchService::CoinperchService(Server& server, MintService& mint) : server_(server), mint_(mint) {}

void CoinperchService::registerRoutes() {
  // Turns a member function into a route handler. The handler keeps the bare this pointer, so the
  // service must outlive the server's use of its routes.
  auto bind = [this](void (CoinperchService::*fn)(Call&)) { return [this, fn](Call& c) { (this->*fn)(c); }; };
  auto add = [&](const char* method, const char* path, void (CoinperchService::*fn)(Call&)) {
    RouteSpec route_spec{method, std::string(kBase) + path, Access::Nip98};
    route_spec.nip98.url_includes_query = false;
    route_spec.error_body = [](std::string_view m) { return json{{"error", true}, {"message", m}, {"data", nullptr}}; };
    server_.route(std::move(route_spec), bind(fn));
  };
  add("GET", "/api/v2/user/info", &CoinperchService::info);
  add("PATCH", "/api/v2/user/mint", &CoinperchService::setMint);
  add("PATCH", "/api/v2/user/lock", &CoinperchService::setLock);
  add("GET", "/api/v2/wallet/quotes", &CoinperchService::quotes);

  server_.route({"POST", "/_control/coinperch/pay", Access::Control}, bind(&CoinperchService::controlPay));
  server_.route({"GET", "/_control/coinperch/users", Access::Control}, bind(&CoinperchService::controlUsers));
  server_.route({"POST", "/_control/coinperch/settings", Access::Control}, bind(&CoinperchService::controlSettings));
}

// Call with mu_ held; the reference points into users_ and is for use under that same lock.
// base_url matters only for a new key: a later request with another base URL leaves the stored
// mint as it is.
CoinperchService::User& CoinperchService::userLocked(const std::string& pubkey, const std::string& base_url) {
  auto [it, fresh] = users_.try_emplace(pubkey);
  if (fresh) {
    it->second.pubkey = pubkey;
    it->second.mint_url = base_url + std::string(MintService::kBase);
  }
  return it->second;
}

json CoinperchService::userJson(const User& u) const {
  return {{"pubkey", u.pubkey}, {"mintUrl", u.mint_url}, {"lockQuote", u.lock}, {"name", u.name}};
}

// A state given with the payment wins and never changes. Otherwise the mint is asked on each call,
// and an id it has no state for, such as one from another mint, is listed as paid.
json CoinperchService::quoteJson(const Quote& q) const {
  // The state follows the mint: "PAID" until the wallet mints it, then "ISSUED".
  return {{"mintUrl", q.mint_url},
          {"quoteId", q.quote_id},
          {"amount", q.amount},
          {"state", q.state.empty() ? stateText(mint_.quoteState(q.quote_id).value_or(MintQuoteState::Paid)) : q.state},
          {"locked", q.locked},
          {"paidAt", q.paid_at}};
}

void CoinperchService::info(Call& c) {
  std::lock_guard lock(mu_);
  c.reply(200, envelope({{"user", userJson(userLocked(c.pubkey, c.base_url))}}));
}

void CoinperchService::setMint(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  auto url = body->find("mint_url");
  // Only the scheme is checked, in lower case. This comes before userLocked, so a refused request
  // creates no user.
  if (url == body->end() || !url->is_string() ||
      !(url->get<std::string>().starts_with("http://") || url->get<std::string>().starts_with("https://"))) {
    return c.error(400, "mint_url must be an http or https URL");
  }
  std::lock_guard lock(mu_);
  User& u = userLocked(c.pubkey, c.base_url);
  // With apply_mint_ off the reply is still 200 with "mint updated", but its user object shows the
  // old URL, which is how a client can notice.
  if (apply_mint_) u.mint_url = url->get<std::string>();
  c.reply(200, envelope({{"user", userJson(u)}}, "mint updated"));
}

void CoinperchService::setLock(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  auto on = body->find("lockQuotes");
  if (on == body->end() || !on->is_boolean()) return c.error(400, "lockQuotes must be a boolean");
  std::lock_guard lock(mu_);
  User& u = userLocked(c.pubkey, c.base_url);
  if (apply_lock_) u.lock = on->get<bool>();
  c.reply(200, envelope({{"user", userJson(u)}}, "lock updated"));
}

void CoinperchService::quotes(Call& c) {
  std::int64_t limit = 50, offset = 0, since = 0;
  const std::pair<const char*, std::int64_t*> params[] = {{"limit", &limit}, {"offset", &offset}, {"since", &since}};
  for (auto [name, target] : params) {
    auto text = c.queryParam(name);
    if (!text) continue;
    auto n = decimal(*text);
    if (!n) return c.error(400, std::string(name) + " must be an integer");
    *target = *n;
  }
  if (limit < 1) return c.error(400, "limit must be at least 1");
  if (offset < 0) return c.error(400, "offset must not be negative");
  // A limit above 100 is lowered, not refused: 500 gives a page of 100.
  limit = std::min<std::int64_t>(limit, 100);

  std::lock_guard lock(mu_);
  // Called for its side effect: a user who has only listed quotes also gets a record and shows up
  // in controlUsers.
  userLocked(c.pubkey, c.base_url);
  json page = json::array();
  std::int64_t index = 0;
  for (const auto& q : quotes_) {
    // A since of zero or below filters nothing; otherwise a quote paid exactly at since is
    // included.
    if (q.owner != c.pubkey || (since > 0 && q.paid_at < since)) continue;
    // index counts only this user's matching quotes. With five matches, offset 1 and limit 2,
    // indexes 0 to 4 are possible: 0 is skipped, 1 and 2 fill the page, and 3 ends the loop.
    if (index++ < offset) continue;
    if (static_cast<std::int64_t>(page.size()) == limit) break;
    page.push_back(quoteJson(q));
  }
  c.reply(200, envelope({{"quotes", page}}));
}

void CoinperchService::controlPay(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  auto to = body->find("to");
  auto amount = body->find("amount");
  const std::string pubkey = to != body->end() && to->is_string() ? pubkeyOf(to->get<std::string>()) : "";
  if (pubkey.empty()) return c.error(400, "\"to\" must be an npub, an npub address or a hex public key");
  // The JSON type must be unsigned, so -5, 2.0 and "5" are refused along with 0.
  if (amount == body->end() || !amount->is_number_unsigned() || amount->get<std::uint64_t>() == 0) {
    return c.error(400, "\"amount\" must be a positive integer");
  }
  std::lock_guard lock(mu_);
  User& u = userLocked(pubkey, c.base_url);
  Quote q;
  q.owner = pubkey;
  // The mint URL is copied at payment time, so a later setMint does not move quotes already
  // listed.
  q.mint_url = u.mint_url;
  if (auto m = body->find("mint_url"); m != body->end() && m->is_string()) q.mint_url = m->get<std::string>();
  if (auto st = body->find("state"); st != body->end()) {
    if (!st->is_string()) return c.error(400, "\"state\" must be a string");
    q.state = st->get<std::string>();
  }
  // A named quote is listed without the mint being asked to make one. It is never marked locked,
  // whatever the user's setting, and the same id may be listed repeatedly.
  if (auto id = body->find("quote_id"); id != body->end()) {
    // A quote made elsewhere (another mint, or listed once more).
    if (!id->is_string() || id->get<std::string>().empty()) return c.error(400, "\"quote_id\" must be a quote id");
    q.quote_id = id->get<std::string>();
    q.amount = amount->get<std::uint64_t>();
    q.locked = false;
    q.paid_at = nowSeconds();
    quotes_.push_back(q);
    return c.reply(200, {{"quote", quoteJson(q)}, {"pubkey", pubkey}, {"npub", npubFromHex(pubkey)}});
  }
  std::optional<Key32> lock_key;
  // The lock setting is read at the moment of payment; switching it later leaves earlier quotes as
  // they were.
  if (u.lock) {
    Key32 k;
    auto raw = fromHex(pubkey);
    std::copy(raw->begin(), raw->end(), k.begin());
    lock_key = k;
  }
  const MintQuoteView v = mint_.createQuote(amount->get<std::uint64_t>(), lock_key, true);
  q.quote_id = v.id;
  q.amount = v.amount;
  q.locked = v.locked;
  q.paid_at = v.paid_at;
  quotes_.push_back(q);
  c.reply(200, {{"quote", quoteJson(q)}, {"pubkey", pubkey}, {"npub", npubFromHex(pubkey)}});
}

void CoinperchService::controlUsers(Call& c) {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& [pk, u] : users_) {
    json j = userJson(u);
    j["npub"] = npubFromHex(pk);
    std::size_t n = 0;
    for (const auto& q : quotes_) n += q.owner == pk;
    j["quotes"] = n;
    list.push_back(j);
  }
  c.reply(200, {{"users", list}});
}

void CoinperchService::controlSettings(Call& c) {
  auto body = c.jsonObjectBody();
  if (!body) return;
  std::lock_guard lock(mu_);
  // Every key is checked before either switch is set, so one bad entry leaves both unchanged. An
  // empty object changes nothing and reads the current values back.
  for (const auto& [key, v] : body->items()) {
    if ((key != "apply_mint" && key != "apply_lock") || !v.is_boolean()) {
      return c.error(400, "settings are \"apply_mint\" and \"apply_lock\", booleans");
    }
  }
  if (auto v = body->find("apply_mint"); v != body->end()) apply_mint_ = v->get<bool>();
  if (auto v = body->find("apply_lock"); v != body->end()) apply_lock_ = v->get<bool>();
  c.reply(200, {{"apply_mint", apply_mint_}, {"apply_lock", apply_lock_}});
}

}  // namespace sandbox
