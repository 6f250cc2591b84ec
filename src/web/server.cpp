// The routes and their views; who gets in is access.cpp's, the connections
// http.cpp's, new mail events.cpp's and the funding waits funding.cpp's.
#include "web/server.h"

#include <regex>

#include "base/encoding.h"
#include "base/qr.h"
#include "base/time.h"
#include "cashu/bolt11.h"
#include "ops/account.h"
#include "web/assets.h"
#include "web/events.h"
#include "web/views.h"

namespace qb::web {

namespace {

// A message's HTML: nothing loads, nothing runs, no form is sent; inline
// styles only. The sandbox directive holds even if the frame is opened on
// its own; popups (links, which open in a new tab) leave the sandbox so the
// linked site works normally.
constexpr std::string_view kMailPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox";
// Differs from the policy above only in img-src, which lets remote and inline images load. Scripts
// stay blocked twice over, by default-src 'none' and by a sandbox without allow-scripts.
// frameMessage picks this one only when the request asks for images.
constexpr std::string_view kMailPolicyWithImages =
    "default-src 'none'; style-src 'unsafe-inline'; img-src http: https: data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox";

// How long a frame ticket and its HTML are kept, and how many.
constexpr auto kFrameLife = std::chrono::minutes(30);
// Bounds the memory held by message HTML: keeping a 33rd live frame drops the oldest, whose
// address then answers 401.
constexpr std::size_t kFramesKept = 32;

void text(http::Response& res, int status, std::string_view body) {
  res.status = status;
  res.content(std::string(body), "text/plain; charset=utf-8");
}

// Mail can carry bytes that are not valid UTF-8, and by default dump() throws on them. The replace
// handler puts U+FFFD in their place, so one bad message cannot fail a whole list. An indent of -1
// gives compact output.
void reply(http::Response& res, int status, const Json& body) {
  res.status = status;
  res.content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// 502 because the failure came from behind this server; faults in the request itself are answered
// with 4xx by the handlers.
void failed(http::Response& res, const Error& e) { reply(res, 502, Json{{"error", e.text()}}); }

// On false the error answer is already written into `res`, so the caller must return without
// touching it. On true nothing is written and the caller builds the answer.
template <class T>
bool answerOrFail(http::Response& res, const Result<T>& r) {
  if (!r) failed(res, r.error());
  return r.has_value();
}

// The request body as a JSON object; answers 400 otherwise.
std::optional<Json> body(const http::Request& req, http::Response& res) {
  // With exceptions off, malformed text (an empty body included) yields a discarded value instead
  // of a throw. Valid JSON that is not an object, such as `[1]`, is refused too, because the
  // handlers look fields up by key.
  auto j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    reply(res, 400, Json{{"error", "the body must be a JSON object"}});
    return std::nullopt;
  }
  return j;
}

// A missing field and one of the wrong type both read as "", so {"label": 5} is treated like no
// label. Handlers that need a value must check for the empty string or let the backend refuse it.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives 0 for a missing field, a string such as "5" or a fraction such as 5.0. An integer from
// 2^63 up to 2^64-1 turns negative in the conversion, so the callers' checks for a positive amount
// reject it as well.
std::int64_t num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Payments happen only when the page says the person confirmed this one.
bool confirmed(const Json& j, http::Response& res) {
  // Only the JSON boolean true counts; 1 and "true" are refused. On false the 400 is already
  // written.
  auto it = j.find("confirm");
  if (it != j.end() && it->is_boolean() && it->get<bool>()) return true;
  reply(res, 400, Json{{"error", "a payment needs an explicit confirmation"}});
  return false;
}

// The amount_sats of a request; answers 400 unless it is positive.
std::optional<std::uint64_t> positiveAmount(const Json& j, http::Response& res) {
  const std::int64_t amount = num(j, "amount_sats");
  // The test comes before the cast: -1 cast to unsigned would become an enormous amount.
  if (amount > 0) return static_cast<std::uint64_t>(amount);
  reply(res, 400, Json{{"error", "the amount must be a positive number of sats"}});
  return std::nullopt;
}

// 16 random bytes become 32 hex digits, which fit in a URL path without escaping. Whoever holds
// the ticket can fetch the frame, so it must not be predictable.
std::string freshTicket() {
  std::uint8_t raw[16];
  randomBytes(raw, sizeof raw);
  return hexEncode(raw, sizeof raw);
}

// Shared by showWallet and collect, so the page reads both answers the same way.
Json walletJson(const WalletView& w) {
  return Json{{"exists", w.exists},
              {"balance_sats", w.balance},
              {"collected_now_sats", w.collected},
              {"sent_unclaimed_sats", w.unclaimed},
              {"sent_locked_sats", w.locked},
              {"pending_sats", w.pending},
              {"lightning_address", w.lightningAddress},
              {"limits", limitsJson(w.limits)},
              {"warning", w.warning}};
}

}  // namespace

// Members are initialised in the order the class declares them, so opts_ is filled before access_
// reads codeLife, and ctx_ exists before funding_ receives it. Reordering the declarations would
// break this.
Server::Server(Backend& backend, ServerOptions options)
    : backend_(backend),
      opts_(std::move(options)),
      ctx_(Context::withCancel(Context::background())),
      access_(opts_.codeLife),
      funding_(backend_, ctx_) {
  // The server's own keepAlive wins over whatever the given limits say. It must be set before
  // bind(), which passes the limits to the engine.
  opts_.limits.streamKeepAlive = opts_.keepAlive;
}

// The order matters: stop() cancels the context so the watcher can finish, and the join comes
// before the engine is destroyed because the watcher broadcasts through engine_.
Server::~Server() {
  stop();
  if (watcher_.joinable()) watcher_.join();
  engine_.reset();
}

Status Server::bind() {
  // An exact text comparison, so "localhost" is refused as well.
  if (opts_.host != "127.0.0.1") return fail("web: serves on 127.0.0.1 only, not on " + opts_.host);
  if (opts_.port < 0 || opts_.port > 65535) return fail(sprintf("web: no port %d", opts_.port));
  // The callbacks read gate_ when a request arrives, not now. Requests are served only from run(),
  // so the gate can be created further down, once the port is known.
  auto engine = std::make_unique<http::Engine>(
      opts_.limits, [this](const http::Request& req) { return gate_->check(req); },
      [this](http::Request& req) { return handle(req); });
  // The engine stays in a local until binding succeeds. After a failure engine_ is still as it
  // was, and a first run() reports that nothing is bound.
  if (auto s = engine->bind(opts_.host, opts_.port); !s) return s;
  // With port 0 the system chooses, so the real number is taken from the engine; the gate and
  // origin() need that one, not the option.
  port_ = engine->port();
  gate_ = std::make_unique<Gate>(access_, port_);
  engine_ = std::move(engine);
  return {};
}

Status Server::run() {
  if (!engine_) return fail("web: not bound");
  // A stop() that came before run() counts as a normal end, and no watcher is started.
  if (ctx_.ended()) return {};
  // Runs beside the engine and turns new mail into frames for the open streams. It lasts until the
  // context ends and is joined in the destructor.
  watcher_ = std::thread([this] {
    watchMail(backend_, ctx_, opts_.pollHold, [this](std::string f) { engine_->broadcast(std::move(f)); });
  });
  engine_->run();
  return {};
}

void Server::stop() {
  // Cancelling first lets backend calls, the watcher and funding waits give up while the engine
  // closes its connections. The engine is absent if bind() never succeeded, and the destructor
  // calls this again after an explicit stop.
  ctx_.cancel();
  if (engine_) engine_->stop();
}

std::string Server::origin() const { return sprintf("http://127.0.0.1:%d", port_); }

// Browsers do not send the fragment with a request, so the code stays out of the request line; the
// page has to post it to /api/login. Needs bind() first, since port_ is -1 until then.
std::string Server::loginUrl() { return origin() + "/#code=" + access_.issueCode(); }

// Runs on a worker, after the gate has admitted the request, and several calls may overlap. The
// first row whose path and method both match handles it.
http::Response Server::handle(http::Request& req) {
  struct Route {
    const char* method;
    std::regex pattern;
    Handler handler;
  };
  // Static, so the patterns are compiled once, on the first request, and only read afterwards by
  // the workers.
  static const Route kRoutes[] = {
      {"GET", std::regex(R"(/|/app\.js|/app\.css|/favicon\.svg)"), &Server::serveAsset},
      {"POST", std::regex("/api/login"), &Server::login},
      {"GET", std::regex("/api/events"), &Server::serveEvents},
      {"GET", std::regex("/api/mailbox"), &Server::showMailbox},
      {"GET", std::regex("/api/messages"), &Server::listMessages},
      {"GET", std::regex(R"(/api/messages/([^/]+))"), &Server::showMessage},
      {"DELETE", std::regex(R"(/api/messages/([^/]+))"), &Server::deleteMessage},
      {"GET", std::regex(R"(/frame/([^/]+))"), &Server::frameMessage},
      {"GET", std::regex("/api/aliases"), &Server::listAliases},
      {"POST", std::regex("/api/aliases"), &Server::createAlias},
      {"POST", std::regex("/api/send"), &Server::sendMail},
      {"GET", std::regex(R"(/api/invoices/([^/]+))"), &Server::showInvoice},
      {"GET", std::regex("/api/qr"), &Server::drawQr},
      {"GET", std::regex("/api/wallet"), &Server::showWallet},
      {"POST", std::regex("/api/wallet/collect"), &Server::collect},
      {"POST", std::regex("/api/wallet/pay"), &Server::payInvoice},
      {"POST", std::regex("/api/wallet/send"), &Server::sendToken},
      {"POST", std::regex("/api/wallet/receive"), &Server::receiveToken},
      {"POST", std::regex("/api/wallet/limits"), &Server::setLimits},
      {"POST", std::regex("/api/wallet/fund"), &Server::startFunding},
      {"GET", std::regex(R"(/api/wallet/fund/([^/]+))"), &Server::showFunding},
  };
  http::Response res;
  // Set before routing so that 404 and 405 answers carry these headers too; a handler may replace
  // single ones, as frameMessage does.
  secureHeaders(res);
  // HEAD is routed as GET, so it needs no rows of its own.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool pathKnown = false;
  for (const Route& r : kRoutes) {
    std::smatch m;
    if (!std::regex_match(req.path, m, r.pattern)) continue;
    pathKnown = true;
    // The search goes on because one path can have several rows: DELETE /api/messages/7 first
    // meets the GET row, then its own. If no row has the method, pathKnown makes the answer 405
    // instead of 404.
    if (method != r.method) continue;
    // Entry 0 is the whole path and entry 1 the first capture, so handlers read matches[1]. The
    // path is not percent-decoded, and neither are the captures.
    req.matches.assign(m.begin(), m.end());
    (this->*r.handler)(req, res);
    return res;
  }
  text(res, pathKnown ? 405 : 404, pathKnown ? "method not allowed\n" : "not found\n");
  return res;
}

// ---------------------------------------------------------------- the page

void Server::login(const http::Request& req, http::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  // A missing code is tried as an empty string, and every refusal gets the same 401, whatever its
  // reason.
  auto session = access_.redeem(str(*j, "code"));
  if (!session) return text(res, 401, "unauthorized\n");
  reply(res, 200, Json{{"session", *session}});
}

void Server::serveAsset(const http::Request& req, http::Response& res) {
  // The page is reachable only as "/": the route table has no row for /index.html, so asking for
  // that name ends in 404 before this point.
  const Asset* a = findAsset(req.path == "/" ? "/index.html" : req.path);
  if (a == nullptr) return text(res, 404, "not found\n");
  res.content(std::string(a->body), std::string(a->type));
}

void Server::serveEvents(const http::Request&, http::Response& res) {
  res.set("Content-Type", "text/event-stream");
  // Asks a buffering proxy in between to pass each event on at once instead of collecting them.
  res.set("X-Accel-Buffering", "no");
  // The handler returns right away and frees its worker; from here on the engine feeds the
  // connection from broadcast().
  res.stream = true;
  // Tells the page the stream is open, so it fetches the list after it.
  res.body = sseFrame("ready", "{}");
}

// ---------------------------------------------------------------- inbox

void Server::showMailbox(const http::Request&, http::Response& res) {
  auto m = backend_.readMailbox(ctx_);
  if (!answerOrFail(res, m)) return;
  reply(res, 200,
        Json{{"npub", m->Npub},
             {"addresses", m->Addresses ? Json(*m->Addresses) : Json::array()},
             {"retention_days", m->RetentionDays}});
}

void Server::listMessages(const http::Request&, http::Response& res) {
  // An empty cursor, at most 100 messages and no waiting, so the request does not hold a worker in
  // a long poll. Waiting for new mail is the watcher's job.
  auto r = backend_.listMessages(ctx_, "", 100, 0);
  if (!answerOrFail(res, r)) return;
  Json out = Json::array();
  for (const auto& m : *r) out.push_back(messageJson(m, false));
  reply(res, 200, Json{{"messages", out}});
}

// ---------------------------------------------------------------- one message

std::string Server::keepFrame(std::string html) {
  std::string ticket = freshTicket();
  const auto now = std::chrono::steady_clock::now();
  // Workers open messages and serve frames at the same time, so frames_ is touched only under this
  // lock.
  std::lock_guard lock(framesMu_);
  // Expired entries go first, so a live one is evicted only if the map is still full.
  std::erase_if(frames_, [&](const auto& f) { return now - f.second.made > kFrameLife; });
  // The map is ordered by random ticket, not by age, so the oldest is found by a scan, which is
  // short with 32 entries. The loop leaves at most 31, and the insertion below brings the count
  // back to 32 at most.
  while (frames_.size() >= kFramesKept) {
    auto oldest = frames_.begin();
    for (auto it = frames_.begin(); it != frames_.end(); ++it)
      if (it->second.made < oldest->second.made) oldest = it;
    frames_.erase(oldest);
  }
  frames_[ticket] = FrameEntry{std::move(html), now};
  return ticket;
}

void Server::showMessage(const http::Request& req, http::Response& res) {
  auto m = backend_.readMessage(ctx_, req.matches[1], true);
  if (!answerOrFail(res, m)) return;
  Json j = messageJson(*m, true);
  // The HTML is moved out of the message, so this must come after messageJson has read it. The
  // page gets only an address for the HTML, and a message without HTML gets no "frame" field.
  if (!m->HTML.empty()) j["frame"] = "/frame/" + keepFrame(std::move(m->HTML));
  reply(res, 200, j);
}

void Server::deleteMessage(const http::Request& req, http::Response& res) {
  auto s = backend_.deleteMessage(ctx_, req.matches[1]);
  if (!s) return failed(res, s.error());
  // Sent only after the backend has confirmed the deletion, so that other open pages can drop the
  // message too.
  if (engine_) engine_->broadcast(sseFrame("deleted", Json{{"id", req.matches[1]}}.dump()));
  reply(res, 200, Json{{"deleted", true}});
}

void Server::frameMessage(const http::Request& req, http::Response& res) {
  std::string html;
  {
    std::lock_guard lock(framesMu_);
    auto it = frames_.find(req.matches[1]);
    // The age is checked here as well, because expired entries are swept only when another message
    // is opened.
    if (it == frames_.end() || std::chrono::steady_clock::now() - it->second.made > kFrameLife)
      return text(res, 401, "unauthorized\n");
    // Copied rather than moved, so the same ticket works again, for instance when the frame is
    // reloaded with images. The lock is released before the document is built.
    html = it->second.html;
  }
  // Images are opt-in: a missing parameter or any value other than "1" keeps them blocked.
  const bool images = req.param("images") == "1";
  // In place of the page's own policy and framing rule, not beside them.
  res.set("Content-Security-Policy", std::string(images ? kMailPolicyWithImages : kMailPolicy));
  res.set("X-Frame-Options", "SAMEORIGIN");
  res.content(mailDocument(html), "text/html; charset=utf-8");
}

// ---------------------------------------------------------------- addresses

void Server::listAliases(const http::Request&, http::Response& res) {
  auto r = backend_.listAliases(ctx_);
  if (!answerOrFail(res, r)) return;
  Json out = Json::array();
  for (const auto& a : *r) out.push_back(aliasJson(a));
  reply(res, 200, Json{{"aliases", out}});
}

void Server::createAlias(const http::Request& req, http::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  // 0 hours: an alias that does not expire, as `alias new --ttl 0` makes.
  const std::int64_t ttl = num(*j, "ttl_hours");
  // A missing or non-integer ttl_hours reads as 0 and therefore also means no expiry; only
  // negative numbers are refused.
  if (ttl < 0) return reply(res, 400, Json{{"error", "the lifetime must be 0 (no expiry) or more hours"}});
  auto a = backend_.createAlias(ctx_, ttl, str(*j, "allow_from"), str(*j, "label"));
  if (answerOrFail(res, a)) reply(res, 200, aliasJson(*a));
}

// ---------------------------------------------------------------- sending

void Server::sendMail(const http::Request& req, http::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  std::vector<std::string> to;
  // Entries that are not strings, or are empty, are skipped: ["a", "", 5] sends to "a" alone. Only
  // when nothing is left is the request refused.
  if (auto it = j->find("to"); it != j->end() && it->is_array())
    for (const auto& t : *it)
      if (t.is_string() && !t.get<std::string>().empty()) to.push_back(t.get<std::string>());
  if (to.empty()) return reply(res, 400, Json{{"error", "no recipient"}});
  auto r = backend_.send(ctx_, to, str(*j, "subject"), str(*j, "text"), str(*j, "payment_id"));
  if (!r) {
    // Tells a demand for payment from a real failure. The former becomes a 402 with the invoice
    // and a payment_id, which the page can send back with the same mail once it is paid.
    auto p = ops::paymentRequired(r.error());
    if (!p) return failed(res, r.error());
    // The amount shown is the invoice's own, never the service's word for it.
    auto inv = cashu::DecodeBolt11(p->Invoice);
    // An invoice that names no amount is refused like an unreadable one, since the person could
    // not be told what they would pay.
    if (!inv || !inv->SatsRoundedUp())
      return reply(res, 502, Json{{"error", "the service asked for payment with an invoice that cannot be read"}});
    Json out{{"invoice", inv->Text}, {"payment_id", p->PaymentID}, {"amount_sats", *inv->SatsRoundedUp()}};
    // The service's figure is added only when it disagrees: with an invoice for 21 and a claim of
    // 20, the page gets amount_sats 21 and service_amount_sats 20.
    if (static_cast<std::int64_t>(*inv->SatsRoundedUp()) != p->Amount) out["service_amount_sats"] = p->Amount;
    return reply(res, 402, out);
  }
  Json results = Json::array();
  // Both the send result and its list of recipients may be absent; either way the page gets an
  // empty array.
  if (*r && (*r)->Results)
    for (const auto& x : *(*r)->Results)
      results.push_back(Json{{"to", x.To}, {"ok", x.OK}, {"queued", x.Queued}, {"detail", x.Detail}});
  reply(res, 200, Json{{"message_id", *r ? (*r)->MessageID : ""}, {"results", results}});
}

void Server::showInvoice(const http::Request& req, http::Response& res) {
  auto s = backend_.checkInvoice(ctx_, req.matches[1]);
  if (answerOrFail(res, s)) reply(res, 200, Json{{"id", s->ID}, {"status", s->Status}, {"amount_sats", s->Amount}});
}

void Server::drawQr(const http::Request& req, http::Response& res) {
  auto code = encodeQr(req.param("text"));
  // Text that cannot be encoded is treated as a fault of the request, hence 400 and not 502.
  if (!code) return text(res, 400, code.error().text() + "\n");
  res.content(svgQr(*code), "image/svg+xml");
}

// ---------------------------------------------------------------- wallet

void Server::showWallet(const http::Request&, http::Response& res) {
  auto w = backend_.viewWallet(ctx_);
  if (answerOrFail(res, w)) reply(res, 200, walletJson(*w));
}

void Server::collect(const http::Request&, http::Response& res) {
  // A POST, unlike showWallet, because it can change the wallet: `collected_now_sats` tells what
  // this call brought in.
  auto w = backend_.collect(ctx_);
  if (answerOrFail(res, w)) reply(res, 200, walletJson(*w));
}

void Server::payInvoice(const http::Request& req, http::Response& res) {
  auto j = body(req, res);
  // The order keeps `*j` from being read when parsing failed. Whichever check fails has already
  // written its 400.
  if (!j || !confirmed(*j, res)) return;
  // The person confirmed an amount: the invoice's, or nothing is paid.
  const std::string invoice = str(*j, "invoice");
  auto inv = cashu::DecodeBolt11(invoice);
  if (!inv) return reply(res, 400, Json{{"error", inv.error().text()}});
  // Guards against paying something other than what was shown: an invoice for 1000 with a
  // confirmed 100 gets 409. An invoice without an amount is refused as well, and a missing
  // amount_sats reads as 0.
  if (!inv->SatsRoundedUp() || static_cast<std::int64_t>(*inv->SatsRoundedUp()) != num(*j, "amount_sats"))
    return reply(res, 409, Json{{"error", "the confirmed amount is not the invoice's"}});
  // Passes on the very string that was decoded and compared above, so the check applies to what is
  // paid.
  auto p = backend_.payInvoice(ctx_, invoice);
  if (answerOrFail(res, p)) reply(res, 200, Json{{"paid", p->Paid}, {"amount_sats", p->Amount}, {"fee_sats", p->Fee}});
}

void Server::sendToken(const http::Request& req, http::Response& res) {
  auto j = body(req, res);
  if (!j || !confirmed(*j, res)) return;
  auto amount = positiveAmount(*j, res);
  if (!amount) return;
  auto t = backend_.sendToken(ctx_, *amount, str(*j, "memo"));
  // The token is the money itself: the page must show it to be handed on.
  if (answerOrFail(res, t))
    reply(res, 200, Json{{"token", t->Token}, {"amount_sats", t->Amount}, {"fee_sats", t->Fee}});
}

void Server::receiveToken(const http::Request& req, http::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  // No confirmation is asked for here, unlike in the handlers that spend, because the token brings
  // money in.
  auto r = backend_.receiveToken(ctx_, str(*j, "token"));
  if (answerOrFail(res, r))
    reply(res, 200,
          Json{{"received_sats", r->Received}, {"fee_sats", r->Fee}, {"balance_sats", r->Balance}, {"memo", r->Memo}});
}

void Server::setLimits(const http::Request& req, http::Response& res) {
  auto j = body(req, res);
  // Limits bound later payments, so changing them needs the same confirmation as a payment.
  if (!j || !confirmed(*j, res)) return;
  const std::int64_t per = num(*j, "per_payment_sats"), day = num(*j, "per_day_sats");
  if (per <= 0 || day <= 0) return reply(res, 400, Json{{"error", "limits must be positive numbers of sats"}});
  // The braces fill the struct by position, and both values have the same type, so the compiler
  // would not notice if they were swapped.
  auto l = backend_.setLimits(ctx_, {static_cast<std::uint64_t>(per), static_cast<std::uint64_t>(day)});
  // Answers with the limits the backend returned, not the ones requested.
  if (answerOrFail(res, l)) reply(res, 200, limitsJson(*l));
}

void Server::startFunding(const http::Request& req, http::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  auto amount = positiveAmount(*j, res);
  if (!amount) return;
  // Gives back the invoice to be paid, while the wait for its payment is left to funding_; the
  // page follows the outcome through showFunding.
  auto shown = funding_.start(*amount);
  if (!answerOrFail(res, shown)) return;
  reply(res, 200, Json{{"quote", shown->quote}, {"invoice", shown->invoice}, {"amount_sats", *amount}});
}

void Server::showFunding(const http::Request& req, http::Response& res) {
  auto task = funding_.find(req.matches[1]);
  if (!task) return reply(res, 404, Json{{"error", "no such invoice"}});
  // A funding that failed is still answered with 200, since the lookup itself worked; the page
  // must read `state` and `error` to learn how it went.
  reply(res, 200, Json{{"state", stateName(task->state)}, {"error", task->error}, {"amount_sats", task->amount}});
}

}  // namespace qb::web
