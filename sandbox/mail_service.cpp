/*
 * Answers the HTTP requests of a mail sandbox whose mailboxes, aliases, messages and sends live in
 * memory under one mutex. Handlers that take a body check it first and lock mu_ afterwards; those
 * for an account find its box by the caller's public key. Injected mail and mail sent to the
 * sandbox's own domain meet in deliverLocked, which checks the recipient, seals the content to the
 * mailbox key, stores it and wakes the long polls. Priced requests pass through requirePayment,
 * which redeems an invoice of the shared book or answers 402 with one to pay. Functions whose
 * names end in Locked expect their caller to hold mu_.
 */
#include "mail_service.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "mail_text.h"
#include "primitives.h"
#include "seal.h"

namespace sandbox {

namespace {

// The LL makes the product 64 bits wide; 86,400,000,000 does not fit in 32.
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;

// Optional members of a request body: absent or null leaves `out` alone, a
// member of another type is an error.
bool readString(const json& j, const char* key, std::string& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = std::string("\"") + key + "\" must be a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool readInt(const json& j, const char* key, std::int64_t& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // A number written as 1.0 is a float to the JSON library and is refused here.
  if (!it->is_number_integer()) {
    err = std::string("\"") + key + "\" must be an integer";
    return false;
  }
  out = it->get<std::int64_t>();
  return true;
}

// Query integers: plain decimal digits only.
std::optional<std::int64_t> parseCount(const std::string& s) {
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it can't use, so the end pointer is compared as well:
  // "10x" parses as 10 but fails, as do an empty string, a leading space and a value too large for
  // 64 bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// Upper-case letters fail here, so the name has to be lowered first, as createMailbox does. A dot
// at either end is refused, while '-' and '_' may stand anywhere.
bool validName(const std::string& n) {
  if (n.empty() || n.size() > 32) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
  }
  return n.front() != '.' && n.back() != '.';
}

// Needs at least one inner dot, so "localhost" is refused while "sandbox.test" passes. Expects
// lower-case input.
bool validDomain(const std::string& d) {
  if (d.empty() || d.find('.') == std::string::npos || d.front() == '.' || d.back() == '.') return false;
  for (char c : d) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

// Splits at commas, trims blanks, lowers the case and drops empty items: "a.com, B.org,," gives
// "a.com" and "b.org". The storage tier option uses it too, for its DAYS:SATS pairs.
std::vector<std::string> splitDomains(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string d = list.substr(start, comma - start);
    d.erase(0, d.find_first_not_of(" \t"));
    // For an item of blanks only, the erase above has already emptied it; find_last_not_of then
    // gives npos, and npos + 1 wraps to 0, which is a valid position for erase.
    d.erase(d.find_last_not_of(" \t") + 1);
    if (!d.empty()) out.push_back(toLowerAscii(d));
    start = comma + 1;
  }
  return out;
}

// Accepts the listed domain itself and its subdomains. The dot put in front matters: with
// "shop.com" allowed, "mail.shop.com" passes and "myshop.com" does not.
bool domainAllowed(const std::string& domain, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (domain == a || (domain.size() > a.size() && domain.ends_with("." + a))) return true;
  }
  return false;
}

// The charset has exactly 32 characters, leaving out l, o, 0 and 1, so the low five bits of a
// random byte pick one without bias: byte 227 gives index 3, which is 'd'. Ten characters carry 50
// random bits. Callers still have to check for a clash.
std::string shortId(std::string_view prefix) {
  static constexpr char charset[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::uint8_t raw[10];
  randomBytes(raw, sizeof raw);
  std::string out(prefix);
  for (std::uint8_t b : raw) out.push_back(charset[b & 31]);
  return out;
}

// The body of a 402 answer. The detail is present only when the caller offered a payment_id that
// was refused, and says why.
json paymentRequired(const Invoice& inv, const std::string& detail) {
  json j = {
      {"error", "payment required"}, {"payment_id", inv.id}, {"invoice", inv.bolt11}, {"amount_sats", inv.amount_sats}};
  if (!detail.empty()) j["detail"] = detail;
  return j;
}

}  // namespace

// The option callbacks keep references into cfg, so cfg must outlive the parsing of the table. A
// callback that fails sets err and leaves its setting as it was.
void addMailOptions(OptionTable& t, MailConfig& cfg) {
  t.add("domain", "NAME", "mail domain of the sandbox mailboxes (default sandbox.test)",
        [&cfg](std::string_view v, std::string& err) {
          if (!validDomain(toLowerAscii(v))) {
            err = "not a domain name";
            return false;
          }
          cfg.domain = toLowerAscii(v);
          return true;
        });
  t.add("create-pow", "BITS", "proof of work required to create a mailbox (default 8)",
        OptionTable::integer(cfg.create_pow, 0, 32));
  t.add("price-send", "SATS", "price of sending to a new recipient (default 21; 0 = free)",
        OptionTable::unsignedInteger(cfg.price_send_new_recipient));
  t.add("storage-tiers", "DAYS:SATS,...", "storage tiers and their price per 30 days (default 90:500,365:1500)",
        [&cfg](std::string_view v, std::string& err) {
          // The tiers are gathered in a local map and moved into cfg only after every pair has
          // parsed, so a bad list changes nothing.
          std::map<std::string, std::uint64_t> tiers;
          for (const auto& item : splitDomains(std::string(v))) {
            auto colon = item.find(':');
            auto days = colon == std::string::npos ? std::nullopt : parseCount(item.substr(0, colon));
            auto price = colon == std::string::npos ? std::nullopt : parseCount(item.substr(colon + 1));
            if (!days || !price || *days == 0) {
              err = "expected DAYS:SATS pairs separated by commas";
              return false;
            }
            // The key is written back from the parsed number, so "090:500" is stored as "90" and
            // buyStorage, which builds its key the same way, finds it. When a day count repeats,
            // the last price wins.
            tiers[std::to_string(*days)] = static_cast<std::uint64_t>(*price);
          }
          cfg.storage_tiers = std::move(tiers);
          return true;
        });
  t.add("retention-days", "DAYS", "default retention of a mailbox (default 30)",
        OptionTable::integer(cfg.retention_days, 1, 100000));
  t.add("send-per-day", "N", "sends a mailbox may make per 24 hours (default 50)",
        OptionTable::integer(cfg.send_per_day, 0, 1000000));
  t.add("bounce-limit", "N", "reported bounce limit (default 10)", OptionTable::integer(cfg.bounce_limit, 0, 1000000));
  t.add("max-wait", "SECONDS", "longest hold of a long poll (default 120)",
        OptionTable::integer(cfg.max_wait_seconds, 0, 3600));
}

MailService::MailService(MailConfig cfg, Server& server, InvoiceBook& invoices)
    : cfg_(std::move(cfg)), server_(server), invoices_(invoices) {
  // Wakes the held long polls so that they notice the stop. As a poll holds mu_ from its check of
  // stopping() until it waits, taking the lock here keeps the notify from falling between the two
  // and being missed.
  server_.onStop([this] {
    std::lock_guard lock(mu_);
    arrived_.notify_all();
  });
}

void MailService::registerRoutes() {
  // Turns a member function into the callable a route takes. It captures this, so the service must
  // outlive the server's use of its routes.
  auto bind = [this](void (MailService::*fn)(Call&)) { return [this, fn](Call& c) { (this->*fn)(c); }; };
  Server& s = server_;
  s.route({"GET", "/.well-known/quillbox", Access::Public}, [this](Call& c) { c.reply(200, discovery(c.base_url)); });

  RouteSpec create{"POST", "/v1/mailbox", Access::Nip98};
  // The proof of work is read from the configuration once, when the routes are registered.
  create.nip98.min_pow = cfg_.create_pow;
  s.route(create, bind(&MailService::createMailbox));
  s.route({"GET", "/v1/mailbox"}, bind(&MailService::getMailbox));
  s.route({"PUT", "/v1/lightning"}, bind(&MailService::setLightning));
  s.route({"POST", "/v1/aliases"}, bind(&MailService::createAlias));
  s.route({"GET", "/v1/aliases"}, bind(&MailService::listAliases));
  s.route({"GET", "/v1/outbox"}, bind(&MailService::getOutbox));
  s.route({"GET", "/v1/storage"}, bind(&MailService::getStorage));
  s.route({"POST", "/v1/storage"}, bind(&MailService::buyStorage));
  s.route({"GET", "/v1/messages"}, bind(&MailService::listMessages));
  s.route({"GET", "/v1/messages/{id}"}, bind(&MailService::getMessage));
  s.route({"DELETE", "/v1/messages/{id}"}, bind(&MailService::deleteMessage));
  s.route({"POST", "/v1/send"}, bind(&MailService::send));
  s.route({"GET", "/v1/invoices/{id}"}, bind(&MailService::getInvoice));

  s.route({"POST", "/_control/inject", Access::Control}, bind(&MailService::controlInject));
  s.route({"GET", "/_control/mailboxes", Access::Control}, bind(&MailService::controlMailboxes));
  s.route({"POST", "/_control/aliases/expire", Access::Control}, bind(&MailService::controlExpireAlias));
}

json MailService::discovery(const std::string&) const {
  // Made an object at the start, so that a service without tiers reports {} and not null.
  json storage = json::object();
  for (const auto& [days, price] : cfg_.storage_tiers) storage[days] = price;
  return {{"service", "quillbox-sandbox"},
          {"domain", cfg_.domain},
          {"create_pow", cfg_.create_pow},
          {"receive", true},
          {"send", true},
          {"send_per_day", cfg_.send_per_day},
          {"send_policy", "new recipients are paid"},
          {"encrypted", true},
          {"retention_days", cfg_.retention_days},
          {"payments",
           {{"currency", "sat"},
            {"method", "lightning"},
            {"pricing", {{"send_new_recipient", cfg_.price_send_new_recipient}, {"storage_per_month", storage}}}}},
          {"docs", "https://" + cfg_.domain + "/docs"}};
}

// The paid retention counts only while its end lies in the future; after that the configured
// default applies again without any cleanup. With a default of 30 and a paid tier of 90, the
// answer drops from 90 to 30 at that moment.
int MailService::retentionDays(const Box& b, std::int64_t now_us) const {
  if (b.retention_until_us && *b.retention_until_us > now_us && b.paid_retention_days > 0) return b.paid_retention_days;
  return cfg_.retention_days;
}

json MailService::mailboxJson(const Box& b) const {
  json j = {{"npub", b.npub},
            {"addresses", json::array({b.address})},
            {"created_at", rfc3339(b.created_at_us)},
            {"retention_days", retentionDays(b, nowMicros())}};
  // The mailbox's own address doubles as its lightning address; forwards_to is the target set
  // through setLightning.
  if (b.lightning) j["lightning"] = {{"forwards_to", *b.lightning}, {"addresses", json::array({b.address})}};
  return j;
}

json MailService::aliasJson(const AliasRecord& a) const {
  return {{"address", a.address},
          {"label", a.label},
          {"allow_from", a.allow_from},
          {"expires_at", a.expires_at_us ? json(rfc3339(*a.expires_at_us)) : json(nullptr)},
          {"created_at", rfc3339(a.created_at_us)}};
}

// Call with mu_ held, and keep it held while using the pointer. On nullptr the 404 has already
// been sent, so the caller must return without another reply.
MailService::Box* MailService::boxFor(Call& call) {
  auto it = boxes_.find(call.pubkey);
  if (it == boxes_.end()) {
    call.error(404, "no mailbox for this key");
    return nullptr;
  }
  return &it->second;
}

void MailService::createMailbox(Call& call) {
  std::string name;
  // The body is optional here: without one the name stays empty and is derived from the key below.
  if (!call.req.body.empty()) {
    auto body = call.jsonObjectBody();
    if (!body) return;
    std::string err;
    if (!readString(*body, "name", name, err)) return call.error(400, err);
  }
  name = toLowerAscii(name);
  if (!name.empty() && !validName(name)) {
    return call.error(400, "invalid name: use 1 to 32 of a-z, 0-9, '.', '-', '_'");
  }
  // The checks for an existing mailbox and a taken name share one lock with the inserts, so two
  // requests at once can't both claim the same name.
  std::lock_guard lock(mu_);
  if (boxes_.contains(call.pubkey)) return call.error(409, "mailbox already exists");
  Box b;
  b.pubkey = call.pubkey;
  b.npub = npubFromHex(call.pubkey);
  // Without a chosen name the local part is the first 16 characters of the npub, which are "npub1"
  // and 11 more.
  const std::string local = name.empty() ? b.npub.substr(0, 16) : name;
  b.address = local + "@" + cfg_.domain;
  // address_owner_ holds alias addresses as well, so a new mailbox can't take the address of an
  // alias. The two reserved names get the same 409 as a taken one.
  if (address_owner_.contains(b.address) || local == "postmaster" || local == "abuse") {
    return call.error(409, "name already taken");
  }
  b.created_at_us = nowMicros();
  address_owner_[b.address] = b.pubkey;
  // std::move is only a cast, so b.pubkey is still intact when it is used as the key. After this
  // line b has been moved from, and the reply has to read the stored copy.
  auto& stored = boxes_[b.pubkey] = std::move(b);
  call.reply(201, mailboxJson(stored));
}

void MailService::getMailbox(Call& call) {
  std::lock_guard lock(mu_);
  if (Box* b = boxFor(call)) call.reply(200, mailboxJson(*b));
}

void MailService::setLightning(Call& call) {
  auto body = call.jsonObjectBody();
  if (!body) return;
  std::string address, err;
  if (!readString(*body, "address", address, err)) return call.error(400, err);
  if (!address.empty() && !looksLikeAddress(address)) return call.error(400, "invalid lightning address");
  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  // A missing, null or empty address ends up here and clears the forwarding.
  if (address.empty()) {
    b->lightning.reset();
  } else {
    b->lightning = address;
  }
  call.reply(200, mailboxJson(*b));
}

void MailService::createAlias(Call& call) {
  auto body = call.jsonObjectBody();
  if (!body) return;
  AliasRecord a;
  std::int64_t ttl_hours = 24;
  std::string err;
  if (!readString(*body, "allow_from", a.allow_from, err) || !readString(*body, "label", a.label, err) ||
      !readInt(*body, "ttl_hours", ttl_hours, err)) {
    return call.error(400, err);
  }
  // The bound also keeps the later conversion to microseconds small: 8784 hours are about 3.2e13,
  // far within 64 bits.
  if (ttl_hours < 0 || ttl_hours > 24 * 366) return call.error(400, "ttl_hours must be from 0 (no expiry) to 8784");
  // The list is only checked here. The alias keeps the text as it was given, and aliasRefusal
  // splits it again for each delivery.
  for (const auto& d : splitDomains(a.allow_from)) {
    if (!validDomain(d)) return call.error(400, "invalid domain in allow_from: " + d);
  }
  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  a.created_at_us = nowMicros();
  if (ttl_hours > 0) a.expires_at_us = a.created_at_us + ttl_hours * 3600LL * 1000000;
  // Draws again until the address is used by no mailbox or alias, which the lock keeps true until
  // it is entered below.
  do {
    a.address = shortId("a") + "@" + cfg_.domain;
  } while (address_owner_.contains(a.address));
  // An alias lives in two places: address_owner_ leads a delivery to the mailbox, and the box's
  // own list holds the expiry and sender rules that are then applied. Both entries are needed, as
  // an address without its list entry would be accepted without rules.
  address_owner_[a.address] = b->pubkey;
  b->aliases.push_back(a);
  call.reply(201, aliasJson(a));
}

void MailService::listAliases(Call& call) {
  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  json list = json::array();
  for (const auto& a : b->aliases) list.push_back(aliasJson(a));
  call.reply(200, {{"aliases", list}});
}

void MailService::getOutbox(Call& call) {
  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  const std::int64_t now = nowSeconds();
  // Keeps a rolling window of 24 hours: a bounce exactly 86400 seconds old still counts, one
  // second later it is gone. Pruning here is enough to make the count below right.
  std::erase_if(b->bounces, [&](std::int64_t t) { return now - t > 86400; });
  json pending = json::array();
  for (const auto& o : b->outbox) {
    pending.push_back({{"id", o.id},
                       {"message_id", o.message_id},
                       {"to", o.to},
                       {"subject", o.subject},
                       {"attempts", o.attempts},
                       {"next_attempt_at", rfc3339(o.next_attempt_at_us)},
                       {"last_error", o.last_error},
                       {"queued_at", rfc3339(o.queued_at_us)}});
  }
  call.reply(200, {{"pending", pending}, {"bounces_24h", b->bounces.size()}, {"bounce_limit", cfg_.bounce_limit}});
}

void MailService::getStorage(Call& call) {
  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  const std::int64_t now = nowMicros();
  json tiers = json::object();
  for (const auto& [days, price] : cfg_.storage_tiers) tiers[days] = price;
  json j = {{"retention_days", retentionDays(*b, now)}, {"default_days", cfg_.retention_days}};
  // An end that has passed is left out, in step with retentionDays, which reports the default by
  // then.
  if (b->retention_until_us && *b->retention_until_us > now) j["retention_until"] = rfc3339(*b->retention_until_us);
  if (!tiers.empty()) j["tiers_sats_per_30_days"] = tiers;
  call.reply(200, j);
}

// Returns true when the request may go on: either it is free and `paid` stays empty, or the
// invoice has been redeemed and `paid` holds it. On false the 402 is already sent. The book's lock
// is taken inside mu_ here; the book calls its listeners without its lock, so the order is not
// reversed by them.
bool MailService::requirePayment(Call& call, const Box& box, std::uint64_t amount, const std::string& purpose,
                                 const std::string& payment_id, std::optional<Invoice>& paid) {
  if (amount == 0) return true;
  std::string detail;
  if (!payment_id.empty()) {
    auto r = invoices_.redeem(payment_id, box.pubkey, purpose, amount);
    if (r == InvoiceBook::Redeem::Ok) {
      paid = invoices_.lookup(payment_id);
      return true;
    }
    detail = std::string(redeemText(r));
    // Still waiting for the payer: show the same invoice again rather than a new one.
    if (r == InvoiceBook::Redeem::Unpaid) {
      auto inv = invoices_.lookup(payment_id);
      // redeem reports Unpaid before it looks at the amount, so the amount is compared here. An
      // unpaid invoice of 21 is not shown again for a request that now costs 42; a new one is made
      // instead.
      if (inv && inv->amount_sats >= amount) {
        call.reply(402, paymentRequired(*inv, detail));
        return false;
      }
    }
  }
  // Reached without a payment_id, after a refused one, or when the unpaid one is too small. The
  // purpose and the mailbox key written into the invoice are what redeem compares later.
  Invoice inv = invoices_.create(amount, purpose, box.pubkey);
  call.reply(402, paymentRequired(inv, detail));
  return false;
}

void MailService::buyStorage(Call& call) {
  auto body = call.jsonObjectBody();
  if (!body) return;
  std::int64_t days = 0, months = 1;
  std::string payment_id, err;
  if (!readInt(*body, "days", days, err) || !readInt(*body, "months", months, err) ||
      !readString(*body, "payment_id", payment_id, err)) {
    return call.error(400, err);
  }
  auto tier = cfg_.storage_tiers.find(std::to_string(days));
  if (tier == cfg_.storage_tiers.end())
    return call.error(400, "unknown storage tier: " + std::to_string(days) + " days");
  if (months < 1 || months > 36) return call.error(400, "months must be from 1 to 36");
  const std::uint64_t amount = tier->second * static_cast<std::uint64_t>(months);
  // Ties the payment to both the tier and the length. Two months of the 90-day tier at 500 give
  // "storage:90x2" for 1000 sats, and an invoice for "storage:90x1" is refused for it.
  const std::string purpose = "storage:" + tier->first + "x" + std::to_string(months);

  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  std::optional<Invoice> paid;
  if (!requirePayment(call, *b, amount, purpose, payment_id, paid)) return;
  const std::int64_t now = nowMicros();
  // Time already paid for is kept: with 20 days left, one more month ends 50 days from now. A
  // lapsed or missing end starts from now.
  const std::int64_t from = b->retention_until_us && *b->retention_until_us > now ? *b->retention_until_us : now;
  b->retention_until_us = from + months * 30 * kMicrosPerDay;
  // The tier bought last applies to the whole remaining time, including days bought under another
  // tier. No step after the payment can refuse the request, so the invoice is not released
  // anywhere here.
  b->paid_retention_days = static_cast<int>(days);
  json j = {{"retention_days", retentionDays(*b, now)},
            {"retention_until", rfc3339(*b->retention_until_us)},
            {"paid_sats", paid ? paid->amount_sats : 0},
            {"payment_id", paid ? paid->id : ""}};
  call.reply(200, j);
}

void MailService::getInvoice(Call& call) {
  // The book has its own lock and no mailbox is touched, so mu_ is not needed.
  auto inv = invoices_.lookup(call.params["id"]);
  // Other accounts' invoices (and the mint's) do not exist for this caller.
  if (!inv || inv->owner != call.pubkey) return call.error(404, "invoice not found");
  call.reply(200, {{"id", inv->id}, {"status", inv->status()}, {"amount_sats", inv->amount_sats}});
}

void MailService::listMessages(Call& call) {
  std::string after = call.queryParam("after").value_or("");
  std::optional<std::int64_t> limit, wait;
  if (auto l = call.queryParam("limit")) {
    limit = parseCount(*l);
    if (!limit) return call.error(400, "limit must be a non-negative integer");
  }
  if (auto w = call.queryParam("wait")) {
    wait = parseCount(*w);
    if (!wait) return call.error(400, "wait must be a non-negative integer");
  }
  // Caps the hold at the configured maximum: a wait of 600 with a maximum of 120 holds for 120
  // seconds. Without a wait the hold is 0 and the deadline is already reached at the first check.
  const std::int64_t hold = std::min<std::int64_t>(wait.value_or(0), cfg_.max_wait_seconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hold);

  std::unique_lock lock(mu_);
  if (!boxFor(call)) return;
  std::uint64_t after_seq = 0;
  if (!after.empty()) {
    Box& b = boxes_[call.pubkey];
    // seq_of keeps the ids of deleted messages, so a client can go on from a message it has since
    // deleted.
    auto it = b.seq_of.find(after);
    if (it == b.seq_of.end()) return call.error(404, "message not found");
    after_seq = it->second;
  }
  json list = json::array();
  for (;;) {
    Box& b = boxes_[call.pubkey];
    // Messages are appended with rising sequence numbers, so walking from the back gives the
    // newest first and may stop at the first one that is not newer. With 4, 7 and 9 stored and
    // after_seq 4, the list is 9, 7.
    for (auto it = b.messages.rbegin(); it != b.messages.rend() && it->seq > after_seq; ++it) {
      // A limit of 0 means no limit. As the walk starts at the newest, a limit drops the older
      // messages: 9, 7 with a limit of 1 leaves 9.
      if (limit && *limit > 0 && static_cast<std::int64_t>(list.size()) >= *limit) break;
      list.push_back({{"id", it->id},
                      {"received_at", it->received_at},
                      {"size", it->size},
                      {"sealed", it->sealed},
                      {"sealed_body", it->sealed_body}});
    }
    if (!list.empty() || server_.stopping() || std::chrono::steady_clock::now() >= deadline) break;
    // The wait lets go of mu_ so that deliveries can get in. It also ends for mail to other
    // mailboxes and for spurious wakeups, so the loop reads the box again each time; the list is
    // still empty whenever this line is reached.
    arrived_.wait_until(lock, deadline);
  }
  // Messages that were found are still handed out during a stop; only an empty answer becomes a
  // 503, so the client can tell it from a poll that ran out.
  if (server_.stopping() && list.empty()) return call.error(503, "shutting down");
  call.reply(200, {{"messages", list}});
}

void MailService::getMessage(Call& call) {
  const std::string html = call.queryParam("html").value_or("");
  // Both forms of the body were sealed at delivery, so this only picks one. Any value other than
  // "1" or "true" gives the form without HTML.
  const bool want_html = html == "1" || html == "true";
  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  const std::string& id = call.params["id"];
  for (const auto& m : b->messages) {
    if (m.id == id) {
      return call.reply(200, {{"id", m.id},
                              {"received_at", m.received_at},
                              {"size", m.size},
                              {"sealed", m.sealed},
                              {"sealed_body", want_html ? m.sealed_body_html : m.sealed_body}});
    }
  }
  call.error(404, "message not found");
}

void MailService::deleteMessage(Call& call) {
  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  const std::string& id = call.params["id"];
  auto it = std::find_if(b->messages.begin(), b->messages.end(), [&](const auto& m) { return m.id == id; });
  if (it == b->messages.end()) return call.error(404, "message not found");
  // The id stays in seq_of on purpose of two other methods: listMessages still accepts it as
  // `after`, and deliverLocked still refuses it for a new message.
  b->messages.erase(it);
  call.reply(200, {{"ok", true}});
}

// For callers that don't hold mu_. The send path holds it already and goes to deliverLocked
// directly.
DeliveryResult MailService::deliver(const IncomingMail& mail) {
  std::lock_guard lock(mu_);
  return deliverLocked(mail);
}

namespace {

DeliveryResult refusedDelivery(int status, std::string error) {
  DeliveryResult r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

// The authentication results a message carries: a pass unless the mail says
// otherwise, and the warnings a reader sees for them.
json authResults(const IncomingMail& mail, std::vector<std::string>& warnings) {
  // Members given by the mail replace the defaults one by one: {"spf":"fail"} changes spf, adds
  // the warning "SPF result: fail" and leaves dkim and aligned as passes.
  json auth = {{"spf", "pass"}, {"dkim", json::array({"pass"})}, {"aligned", true}};
  if (mail.auth.is_object()) {
    for (const auto& [k, v] : mail.auth.items()) auth[k] = v;
  }
  if (auth["spf"].is_string() && auth["spf"].get<std::string>() != "pass") {
    warnings.push_back("SPF result: " + auth["spf"].get<std::string>());
  }
  // Only the JSON value false matches; a string "false" adds no warning. Warnings derived here
  // come before those the mail brings along.
  if (auth["aligned"] == false) warnings.push_back("sender domain is not aligned with the From header");
  warnings.insert(warnings.end(), mail.warnings.begin(), mail.warnings.end());
  return auth;
}

}  // namespace

// Expects a lower-case address. Primary and alias addresses are found in the map; failing that,
// the boxes are searched for a hex public key or npub. An empty result means that no mailbox
// matches.
std::string MailService::ownerOfLocked(const std::string& to) const {
  if (auto it = address_owner_.find(to); it != address_owner_.end()) return it->second;
  std::string owner;
  for (const auto& [pk, box] : boxes_) {
    if (to == pk || to == box.npub) owner = pk;
  }
  return owner;
}

// Gives the reason for a refusal, or nullopt when the mail may pass, which includes mail to an
// address that is not an alias of this box.
std::optional<std::string> MailService::aliasRefusal(const Box& box, const std::string& delivered_to,
                                                     const IncomingMail& mail, std::int64_t now_us) {
  const AliasRecord* alias = nullptr;
  for (const auto& a : box.aliases) {
    if (a.address == delivered_to) alias = &a;
  }
  if (!alias) return std::nullopt;
  // The alias is already expired at the very instant of its end, which lets controlExpireAlias
  // work by setting that end to now.
  if (alias->expires_at_us && *alias->expires_at_us <= now_us) return "alias expired";
  const auto allowed = splitDomains(alias->allow_from);
  // The envelope sender decides, and the From address stands in when it is empty. With an empty
  // allow_from, any sender domain passes.
  const std::string sender_domain = domainOf(bareAddress(mail.mail_from.empty() ? mail.from : mail.mail_from));
  if (!allowed.empty() && !domainAllowed(sender_domain, allowed)) {
    return "sender domain not allowed by this alias: " + sender_domain;
  }
  return std::nullopt;
}

// Seals three parts separately: the header, the body without HTML and the body with it. That way a
// list can leave out the HTML, and no later step needs the plain mail. The caller has to fill in
// id and seq.
MailService::StoredMessage MailService::sealMessage(const Sealer& sealer, const IncomingMail& mail,
                                                    const std::string& delivered_to, std::int64_t now_us) {
  std::vector<std::string> warnings;
  const json auth = authResults(mail, warnings);
  // This text, taken from the HTML when there is no plain part, serves only the search for codes;
  // the sealed bodies carry the mail's own text, even if empty.
  const std::string body_text = mail.text.empty() ? htmlToText(mail.html) : mail.text;
  const std::string date = mail.date.empty() ? rfc5322Date(now_us / 1000000) : mail.date;
  json header = {{"to", delivered_to},
                 {"mail_from", mail.mail_from},
                 {"from", mail.from},
                 {"subject", mail.subject},
                 {"date", date},
                 {"auth", auth},
                 {"codes", findCodes(mail.subject, body_text)},
                 {"warnings", warnings}};
  json links = json::array();
  for (const auto& l : findLinks(mail.text, mail.html)) links.push_back({{"url", l.url}, {"action", l.action}});
  json body = {{"text", mail.text}, {"links", links}};
  json body_html = {{"text", mail.text}, {"html", mail.html}, {"links", links}};

  StoredMessage m;
  m.received_at = rfc3339(now_us);
  // Put together only to measure it: the reported size is that of the plain message, headers and
  // both bodies included, not that of the sealed data.
  const std::string raw = "From: " + mail.from + "\r\nTo: " + delivered_to + "\r\nSubject: " + mail.subject +
                          "\r\nDate: " + date + "\r\n\r\n" + mail.text + mail.html;
  m.size = static_cast<std::int64_t>(raw.size());
  m.sealed = sealer.seal(dumpJson(header));
  m.sealed_body = sealer.seal(dumpJson(body));
  m.sealed_body_html = sealer.seal(dumpJson(body_html));
  return m;
}

// Asks the question of a delivery without storing anything, by running the same check on a mail
// that has just a recipient and an envelope sender. The answer holds only for the moment, as an
// alias may expire before the mail comes.
DeliveryResult MailService::checkRecipient(const std::string& to, const std::string& mail_from) {
  IncomingMail probe;
  probe.to = to;
  probe.mail_from = mail_from;
  std::lock_guard lock(mu_);
  Box* box = nullptr;
  std::string delivered_to;
  return checkLocked(probe, box, delivered_to);
}

// Finds the box and applies the alias rules. Use the two output arguments only when the result is
// a success: on a 404 they are untouched, while on a 403 they are already set.
DeliveryResult MailService::checkLocked(const IncomingMail& mail, Box*& box, std::string& delivered_to) {
  const std::string to = toLowerAscii(bareAddress(mail.to));
  const std::string owner = ownerOfLocked(to);
  if (owner.empty()) return refusedDelivery(404, "no such mailbox: " + to);
  box = &boxes_[owner];
  // A recipient given as a public key or npub has no '@', so the mail is recorded under the
  // mailbox's primary address.
  delivered_to = to.find('@') == std::string::npos ? box->address : to;
  if (auto why = aliasRefusal(*box, delivered_to, mail, nowMicros())) return refusedDelivery(403, *why);
  // The status is left at its default, which deliverLocked and relayLocked compare with 200.
  DeliveryResult r;
  r.address = delivered_to;
  r.npub = box->npub;
  return r;
}

// Every refusal comes before the first change, so a refused mail leaves neither a message nor a
// used id behind.
DeliveryResult MailService::deliverLocked(const IncomingMail& mail) {
  Box* found = nullptr;
  std::string delivered_to;
  if (DeliveryResult checked = checkLocked(mail, found, delivered_to); checked.status != 200) return checked;
  Box& box = *found;
  const std::int64_t now = nowMicros();
  const std::string id = mail.id.empty() ? shortId("m") : mail.id;
  // Ids are unique within one mailbox, not across all of them, and a deleted message still
  // occupies its id.
  if (box.seq_of.contains(id)) return refusedDelivery(409, "message id already used in this mailbox");
  auto sealer = Sealer::forRecipient(box.pubkey);
  if (!sealer) return refusedDelivery(500, "mailbox key is not a valid point");

  StoredMessage m = sealMessage(*sealer, mail, delivered_to, now);
  m.id = id;
  // One counter serves all mailboxes, so the numbers in a box rise but may have gaps. Appending in
  // this order is what listMessages relies on to stop early.
  m.seq = next_seq_++;
  box.seq_of[id] = m.seq;
  box.messages.push_back(std::move(m));
  // Wakes every held poll, as the condition is shared; each looks in its own box and goes back to
  // waiting if nothing is there.
  arrived_.notify_all();

  DeliveryResult r;
  r.id = id;
  r.address = delivered_to;
  r.npub = box.npub;
  return r;
}

namespace {

// What POST /v1/send asks for.
struct SendRequest {
  std::string subject, text, from_name, reply_to, in_reply_to, payment_id;
  std::vector<std::string> recipients;  // as given, without repeats (case aside)
};

// The request read and checked; the 400 answer's text otherwise.
std::optional<std::string> readSendRequest(const json& body, SendRequest& out) {
  std::string err;
  // The chain stops at the first member of a wrong type, so err names that one.
  if (!readString(body, "subject", out.subject, err) || !readString(body, "text", out.text, err) ||
      !readString(body, "from_name", out.from_name, err) || !readString(body, "reply_to", out.reply_to, err) ||
      !readString(body, "in_reply_to", out.in_reply_to, err) || !readString(body, "payment_id", out.payment_id, err)) {
    return err;
  }
  std::set<std::string> seen;
  if (auto to = body.find("to"); to != body.end() && !to->is_null()) {
    if (!to->is_array()) return "\"to\" must be a list of addresses";
    for (const auto& r : *to) {
      if (!r.is_string() || !looksLikeAddress(r.get<std::string>())) {
        return "invalid recipient: " + (r.is_string() ? r.get<std::string>() : r.dump());
      }
      if (seen.insert(toLowerAscii(r.get<std::string>())).second) out.recipients.push_back(r.get<std::string>());
    }
  }
  if (out.recipients.empty()) return "no recipients";
  // Counted after the repeats are gone, so 25 entries with 5 repeats are accepted.
  if (out.recipients.size() > 20) return "at most 20 recipients per message";
  if (!out.reply_to.empty() && !looksLikeAddress(out.reply_to)) return "invalid reply_to address";
  return std::nullopt;
}

}  // namespace

// The recipient's domain alone picks the outcome: the sandbox's own domain is delivered for real,
// ".invalid" fails, defer.test and its subdomains are queued, and any other domain is reported as
// accepted without being sent. The caller holds mu_ and acts on the accepted flag, which is not
// the same as "ok" in the result.
MailService::Relayed MailService::relayLocked(Box& sender, const std::string& to, const Outgoing& msg) {
  const std::string domain = domainOf(to);
  json res = {{"to", to}};
  if (domain == cfg_.domain) {
    IncomingMail mail;
    mail.to = to;
    mail.from = msg.from_header;
    mail.mail_from = msg.sender_address;
    mail.subject = msg.subject;
    mail.text = msg.text;
    mail.auth = {{"spf", "pass"}, {"dkim", json::array({"pass (d=" + cfg_.domain + ")"})}, {"aligned", true}};
    DeliveryResult d = deliverLocked(mail);
    res["ok"] = d.status == 200;
    res["mx"] = "mx." + cfg_.domain;
    // A refusal by the recipient's side, such as an expired alias, is reported like an SMTP
    // rejection: "550 5.1.1 alias expired". It counts as not accepted, so send records a bounce.
    res["detail"] = d.status == 200 ? "250 2.0.0 delivered as " + d.id : "550 5.1.1 " + d.error;
    res["tls"] = true;
    return {res, d.status == 200};
  }
  if (domain.ends_with(".invalid")) {
    res["ok"] = false;
    res["detail"] = "no MX record for " + domain;
    res["tls"] = false;
    return {res, false};
  }
  if (domain == "defer.test" || domain.ends_with(".defer.test")) {
    res["ok"] = false;
    res["mx"] = "mx." + domain;
    res["detail"] = "451 4.7.1 greylisted, try again later";
    res["tls"] = true;
    res["temporary"] = true;
    res["queued"] = true;
    const std::int64_t now = nowMicros();
    // Recorded as tried once, with the next attempt 900,000,000 microseconds, or 15 minutes, from
    // now. getOutbox lists these entries.
    sender.outbox.push_back({shortId("q"), msg.message_id, to, msg.subject, "451 4.7.1 greylisted, try again later", 1,
                             now + 15 * 60 * 1000000LL, now});
    // A deferred mail has "ok" false but counts as accepted, so it keeps the payment used, makes
    // the recipient known and adds no bounce.
    return {res, true};
  }
  res["ok"] = true;
  res["mx"] = "mx." + domain;
  res["detail"] = "250 2.0.0 accepted by the sandbox relay (not delivered further)";
  res["tls"] = true;
  return {res, true};
}

// The order matters: the request is checked first, then the daily limit, then the payment, so that
// a request refused for the first two reasons does not use up an invoice. mu_ stays held from the
// limit check to the final bookkeeping, so two sends of one mailbox can't both take its last place
// for the day.
void MailService::send(Call& call) {
  auto body = call.jsonObjectBody();
  if (!body) return;
  SendRequest req;
  if (auto err = readSendRequest(*body, req)) return call.error(400, *err);

  std::lock_guard lock(mu_);
  Box* b = boxFor(call);
  if (!b) return;
  const std::int64_t now_s = nowSeconds();
  std::erase_if(b->sends, [&](std::int64_t t) { return now_s - t > 86400; });
  // Each entry is one successful request, however many recipients it had. With a limit of 50 the
  // 51st within 24 hours is refused, and a limit of 0 refuses them all.
  if (static_cast<int>(b->sends.size()) >= cfg_.send_per_day) return call.error(429, "daily send limit reached");

  // Counts the recipients that cost something: those this mailbox has not reached before, apart
  // from its own address. known_recipients holds lowered addresses, hence the lowering here.
  std::uint64_t fresh = 0;
  for (const auto& r : req.recipients) {
    const std::string lower = toLowerAscii(r);
    if (!b->known_recipients.contains(lower) && lower != b->address) ++fresh;
  }
  std::optional<Invoice> paid;
  // Two new recipients at 21 sats cost 42; with none the amount is 0 and no invoice is needed. The
  // purpose is just "send", so a paid invoice that was not used fits any later send it is large
  // enough for.
  if (!requirePayment(call, *b, fresh * cfg_.price_send_new_recipient, "send", req.payment_id, paid)) return;

  const Outgoing msg{shortId("s"),
                     req.from_name.empty() ? b->address : "\"" + req.from_name + "\" <" + b->address + ">", b->address,
                     req.subject, req.text};
  json results = json::array();
  std::vector<std::string> accepted;
  // Deliveries may add to the map of boxes; its nodes do not move, so `b` stays valid.
  for (const auto& r : req.recipients) {
    Relayed relayed = relayLocked(*b, r, msg);
    results.push_back(std::move(relayed.result));
    if (relayed.accepted) {
      accepted.push_back(r);
    } else {
      // One entry for each failed recipient, kept even when the whole request fails.
      b->bounces.push_back(now_s);
    }
  }

  json out = {{"message_id", msg.message_id}, {"from", msg.sender_address}, {"results", results}};
  if (accepted.empty()) {
    // Nothing went out: the payment, if any, stays available for a retry.
    if (paid) invoices_.release(paid->id);
    out["error"] = "delivery failed for every recipient";
    return call.reply(502, out);
  }
  for (const auto& r : accepted) b->known_recipients.insert(toLowerAscii(r));
  // Reached only when at least one recipient was accepted, so a request that failed for all of
  // them doesn't count towards the daily limit.
  b->sends.push_back(now_s);
  if (paid) {
    out["paid_sats"] = paid->amount_sats;
    out["payment_id"] = paid->id;
  }
  call.reply(200, out);
}

void MailService::controlInject(Call& call) {
  auto body = call.jsonObjectBody();
  if (!body) return;
  IncomingMail mail;
  std::string err;
  if (!readString(*body, "to", mail.to, err) || !readString(*body, "from", mail.from, err) ||
      !readString(*body, "mail_from", mail.mail_from, err) || !readString(*body, "subject", mail.subject, err) ||
      !readString(*body, "text", mail.text, err) || !readString(*body, "html", mail.html, err) ||
      !readString(*body, "date", mail.date, err) || !readString(*body, "id", mail.id, err)) {
    return call.error(400, err);
  }
  if (mail.to.empty()) return call.error(400, "\"to\" is required");
  // Gives the alias rules and the sealed header an envelope sender even if the request names only
  // a From address.
  if (mail.mail_from.empty()) mail.mail_from = bareAddress(mail.from);
  // Unlike the other optional members, a null "auth" is an error: null is not an object.
  if (auto a = body->find("auth"); a != body->end()) {
    if (!a->is_object()) return call.error(400, "\"auth\" must be an object");
    mail.auth = *a;
  }
  if (auto w = body->find("warnings"); w != body->end() && !w->is_null()) {
    if (!w->is_array()) return call.error(400, "\"warnings\" must be a list of strings");
    for (const auto& x : *w) {
      if (!x.is_string()) return call.error(400, "\"warnings\" must be a list of strings");
      mail.warnings.push_back(x.get<std::string>());
    }
  }
  bool drop_after = false;
  // Comes after the checks, so a malformed request gets its 400 whatever fault is set, and before
  // the delivery, so a fault that answers by itself leaves nothing stored.
  if (!injectFault(call, drop_after)) return;
  DeliveryResult r = deliver(mail);
  // The delivery has already run: the mail may be stored although the client gets no proper reply.
  // A retry with the same id then meets the 409 of deliverLocked.
  if (drop_after) {
    dropConnection(call.req);
    return call.error(500, "reply dropped");
  }
  if (r.status != 200) return call.error(r.status, r.error);
  call.reply(200, {{"id", r.id}, {"address", r.address}, {"npub", r.npub}});
}

// False means that the request has been answered and the caller must stop; true lets it go on,
// with drop_after telling it to lose the reply after the delivery.
bool MailService::injectFault(Call& call, bool& drop_after) {
  auto fault = server_.faults().takeStage(kDeliverStage);
  if (!fault) return true;
  // The delay comes before whatever action follows, and runs without mu_, so other requests are
  // not held up by it.
  if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  switch (fault->action) {
    case Fault::Action::Status: {
      json body = {{"error", "injected fault"}};
      if (fault->code) body["code"] = *fault->code;
      call.reply(fault->status, body);
      return false;
    }
    case Fault::Action::DropBefore:
      dropConnection(call.req);
      call.error(500, "reply dropped");
      return false;
    case Fault::Action::DropAfter: drop_after = true; return true;
    case Fault::Action::Hold: server_.faults().hold(); return true;
    default: return true;  // "delay"; the rewrites have nothing to rewrite here
  }
}

// Searches the aliases of all mailboxes, as this control route names no account.
void MailService::controlExpireAlias(Call& call) {
  auto body = call.jsonObjectBody();
  if (!body) return;
  std::string address, err;
  if (!readString(*body, "address", address, err)) return call.error(400, err);
  address = toLowerAscii(address);
  std::lock_guard lock(mu_);
  for (auto& [pk, b] : boxes_) {
    for (auto& a : b.aliases) {
      if (a.address != address) continue;
      // Works for an alias without an expiry too. The next delivery is refused, since aliasRefusal
      // treats an end equal to the current time as passed.
      a.expires_at_us = nowMicros();
      return call.reply(200, aliasJson(a));
    }
  }
  call.error(404, "no such alias");
}

// Lists state without changing it. The aliases include expired ones, which stay in their box, and
// the message count leaves out deleted messages.
void MailService::controlMailboxes(Call& call) {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& [pk, b] : boxes_) {
    json aliases = json::array();
    for (const auto& a : b.aliases) aliases.push_back(a.address);
    list.push_back({{"pubkey", pk},
                    {"npub", b.npub},
                    {"address", b.address},
                    {"aliases", aliases},
                    {"messages", b.messages.size()},
                    {"lightning", b.lightning ? json(*b.lightning) : json(nullptr)}});
  }
  call.reply(200, {{"mailboxes", list}});
}

}  // namespace sandbox
