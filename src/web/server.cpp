#include "web/server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/qr.h"
#include "web/assets.h"

namespace qb::web {

namespace {

using Json = nlohmann::ordered_json;

// The page may run its own scripts and styles and talk to its own origin;
// mail is shown only in frames of this origin (whose answers carry the
// stricter policy below), images only from here (QR codes) or data: URLs.
constexpr std::string_view kAppPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// A message's HTML: nothing loads, nothing runs, no form is sent; inline
// styles only. The sandbox directive holds even if the frame is opened on
// its own; popups (links, which open in a new tab) leave the sandbox so the
// linked site works normally.
constexpr std::string_view kMailPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox";
constexpr std::string_view kMailPolicyWithImages =
    "default-src 'none'; style-src 'unsafe-inline'; img-src http: https: data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox";

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of one cookie in a Cookie header; empty when it is not there.
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view part = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
  }
  return "";
}

void text(httplib::Response& res, int status, std::string_view body) {
  res.status = status;
  res.set_content(std::string(body), "text/plain; charset=utf-8");
}

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void failed(httplib::Response& res, const Error& e) { reply(res, 502, Json{{"error", e.text()}}); }

template <class T>
bool answerOrFail(httplib::Response& res, const Result<T>& r) {
  if (!r) failed(res, r.error());
  return r.has_value();
}

// The request body as a JSON object; answers 400 otherwise.
std::optional<Json> body(const httplib::Request& req, httplib::Response& res) {
  auto j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    reply(res, 400, Json{{"error", "the body must be a JSON object"}});
    return std::nullopt;
  }
  return j;
}

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::int64_t num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Payments happen only when the page says the person confirmed this one.
bool confirmed(const Json& j, httplib::Response& res) {
  auto it = j.find("confirm");
  if (it != j.end() && it->is_boolean() && it->get<bool>()) return true;
  reply(res, 400, Json{{"error", "a payment needs an explicit confirmation"}});
  return false;
}

// The amount_sats of a request; answers 400 unless it is positive.
std::optional<std::uint64_t> positiveAmount(const Json& j, httplib::Response& res) {
  const std::int64_t amount = num(j, "amount_sats");
  if (amount > 0) return static_cast<std::uint64_t>(amount);
  reply(res, 400, Json{{"error", "the amount must be a positive number of sats"}});
  return std::nullopt;
}

// What the page needs to pay before a send goes out, when the service
// refused it with a 402 that names an invoice.
std::optional<Json> paymentRequired(const Error& e) {
  const auto* api = e.find<mail::APIError>();
  if (api == nullptr || api->Status != 402) return std::nullopt;
  auto b = Json::parse(api->Body, nullptr, false);
  if (!b.is_object() || str(b, "invoice").empty()) return std::nullopt;
  return Json{
      {"invoice", str(b, "invoice")}, {"payment_id", str(b, "payment_id")}, {"amount_sats", num(b, "amount_sats")}};
}

Json list(const mail::StringList& l) { return l ? Json(*l) : Json::array(); }

// What the page sees of a message: a chosen list of fields, so nothing
// sealed, and no HTML (that is only served into a sandboxed frame).
Json messageJson(const mail::Message& m, bool full) {
  Json links = Json::array();
  // The link the command line and the agents take comes first.
  for (const auto* l : ops::linksInOrder(m)) links.push_back(Json{{"url", l->URL}, {"action", l->Action}});
  Json j{{"id", m.ID},
         {"from", m.From},
         {"mail_from", m.MailFrom},
         {"to", m.To},
         {"subject", m.Subject},
         {"date", m.Date},
         {"received_at", m.ReceivedAt.isZero() ? "" : m.ReceivedAt.format()},
         {"auth", Json{{"spf", m.Auth.SPF}, {"dkim", list(m.Auth.DKIM)}, {"aligned", m.Auth.Aligned}}},
         {"codes", list(m.Codes)},
         {"links", links},
         {"warnings", list(m.Warnings)},
         {"size", m.Size}};
  if (full) {
    j["text"] = m.Text;
    j["has_html"] = !m.HTML.empty();
  }
  return j;
}

Json aliasJson(const mail::Alias& a) {
  return Json{{"address", a.Address},
              {"label", a.Label},
              {"allow_from", a.AllowFrom},
              {"expires_at", a.ExpiresAt ? a.ExpiresAt->format() : ""}};
}

Json limitsJson(const wallet::Limits& l) {
  return Json{{"per_payment_sats", l.PerPayment}, {"per_day_sats", l.PerDay}};
}

// The HTML of a message as a document of its own: links open in a new tab
// and send no referrer.
std::string mailDocument(const std::string& html) {
  return "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<base target=\"_blank\">" +
         html;
}

}  // namespace

std::string sseFrame(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += '\n';
  for (;;) {
    auto nl = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + (data.substr(nl, 2) == "\r\n" ? 2 : 1));
  }
  out += '\n';
  return out;
}

void EventHub::publish(std::string frame) {
  {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
    ++next_;
    if (frames_.size() > kKept) frames_.pop_front();
  }
  cv_.notify_all();
}

std::vector<std::string> EventHub::after(std::uint64_t& last, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return stopped_ || next_ - 1 > last; });
  std::vector<std::string> out;
  if (stopped_) return out;
  const std::uint64_t first = next_ - frames_.size();  // the number of frames_.front()
  for (std::uint64_t n = std::max(last + 1, first); n < next_; ++n) out.push_back(frames_[n - first]);
  last = next_ - 1;
  return out;
}

std::uint64_t EventHub::newest() const {
  std::lock_guard lock(mu_);
  return next_ - 1;
}

void EventHub::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool EventHub::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

Server::Server(Backend& backend, ServerOptions options)
    : backend_(backend),
      opts_(std::move(options)),
      http_(std::make_unique<httplib::Server>()),
      ctx_(Context::withCancel(Context::background())) {
  if (opts_.token.empty()) {
    std::uint8_t raw[24];
    randomBytes(raw, sizeof raw);
    opts_.token = hexEncode(raw, sizeof raw);
  }
  // Each open event stream holds a thread; leave room for the page's requests.
  http_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  routes();
}

Server::~Server() {
  stop();
  if (watcher_.joinable()) watcher_.join();
  for (auto& t : fundThreads_) t.join();
}

Status Server::bind() {
  if (opts_.host != "127.0.0.1") return fail("web: serves on 127.0.0.1 only, not on " + opts_.host);
  if (opts_.port < 0 || opts_.port > 65535) return fail(sprintf("web: no port %d", opts_.port));
  if (opts_.port == 0) {
    port_ = http_->bind_to_any_port(opts_.host);
  } else if (http_->bind_to_port(opts_.host, opts_.port)) {
    port_ = opts_.port;
  }
  if (port_ <= 0) return fail(sprintf("web: cannot listen on %s port %d", opts_.host.c_str(), opts_.port));
  return {};
}

Status Server::run() {
  if (port_ <= 0) return fail("web: not bound");
  watcher_ = std::thread([this] { watch(); });
  if (!http_->listen_after_bind() && !ctx_.ended()) return fail("web: serving failed");
  return {};
}

void Server::stop() {
  ctx_.cancel();
  hub_.stop();
  http_->stop();
}

std::string Server::origin() const { return sprintf("http://127.0.0.1:%d", port_); }

std::string Server::url() const { return origin() + "/?token=" + opts_.token; }

bool Server::admit(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Content-Security-Policy", std::string(kAppPolicy));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cross-Origin-Opener-Policy", "same-origin");
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");

  // A page of another site that points a name of its own at 127.0.0.1 still
  // sends that name here.
  const std::string host = req.get_header_value("Host");
  const std::string port = std::to_string(port_);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    text(res, 403, "wrong host\n");
    return false;
  }

  // Cookies are not told apart by port: each server has its own name.
  const std::string cookie = "qb_token_" + port;
  const std::string auth = req.get_header_value("Authorization");
  const bool byHeader = auth.starts_with("Bearer ") && sameText(auth.substr(7), opts_.token);
  const bool byCookie = sameText(cookieValue(req.get_header_value("Cookie"), cookie), opts_.token);
  if (!byHeader && !byCookie) {
    if (req.method == "GET" && req.path == "/" && sameText(req.get_param_value("token"), opts_.token)) {
      // The token leaves the address bar (and the history) at once.
      res.set_header("Set-Cookie", cookie + "=" + opts_.token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return false;
    }
    text(res, 401, "unauthorized\n");
    return false;
  }

  if (req.method != "GET" && req.method != "HEAD") {
    // A browser names the page that sent a change; a script with the token
    // in its header needs none.
    const std::string origin = req.get_header_value("Origin");
    const bool own = origin == "http://" + host;
    if (!(own || (origin.empty() && byHeader))) {
      text(res, 403, "cross-origin request refused\n");
      return false;
    }
  }
  return true;
}

void Server::routes() {
  enum class Verb { Get, Post, Delete };
  struct Route {
    Verb verb;
    const char* pattern;
    Handler handler;
  };
  // httplib tries the routes of a verb in this order; the first match wins.
  static constexpr Route kRoutes[] = {
      {Verb::Get, R"(/|/app\.js|/app\.css|/favicon\.svg)", &Server::serveAsset},
      {Verb::Get, "/api/events", &Server::serveEvents},
      {Verb::Get, "/api/mailbox", &Server::showMailbox},
      {Verb::Get, "/api/messages", &Server::listMessages},
      {Verb::Get, R"(/api/messages/([^/]+))", &Server::showMessage},
      {Verb::Delete, R"(/api/messages/([^/]+))", &Server::deleteMessage},
      {Verb::Get, R"(/frame/([^/]+))", &Server::frameMessage},
      {Verb::Get, "/api/aliases", &Server::listAliases},
      {Verb::Post, "/api/aliases", &Server::createAlias},
      {Verb::Post, "/api/send", &Server::sendMail},
      {Verb::Get, R"(/api/invoices/([^/]+))", &Server::showInvoice},
      {Verb::Get, "/api/qr", &Server::drawQr},
      {Verb::Get, "/api/wallet", &Server::showWallet},
      {Verb::Post, "/api/wallet/pay", &Server::payInvoice},
      {Verb::Post, "/api/wallet/send", &Server::sendToken},
      {Verb::Post, "/api/wallet/receive", &Server::receiveToken},
      {Verb::Post, "/api/wallet/limits", &Server::setLimits},
      {Verb::Post, "/api/wallet/fund", &Server::startFunding},
      {Verb::Get, R"(/api/wallet/fund/([^/]+))", &Server::showFunding},
  };
  for (const Route& r : kRoutes) {
    auto call = [this, h = r.handler](const httplib::Request& req, httplib::Response& res) { (this->*h)(req, res); };
    switch (r.verb) {
      case Verb::Get: http_->Get(r.pattern, call); break;
      case Verb::Post: http_->Post(r.pattern, call); break;
      case Verb::Delete: http_->Delete(r.pattern, call); break;
    }
  }
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(sprintf("%d\n", res.status), "text/plain; charset=utf-8");
  });
}

// ---------------------------------------------------------------- the page

void Server::serveAsset(const httplib::Request& req, httplib::Response& res) {
  const Asset* a = findAsset(req.path == "/" ? "/index.html" : req.path);
  if (a == nullptr) return text(res, 404, "not found\n");
  res.set_content(std::string(a->body), std::string(a->type));
}

// ---------------------------------------------------------------- inbox

void Server::showMailbox(const httplib::Request&, httplib::Response& res) {
  auto m = backend_.readMailbox(ctx_);
  if (!answerOrFail(res, m)) return;
  reply(res, 200, Json{{"npub", m->Npub}, {"addresses", list(m->Addresses)}, {"retention_days", m->RetentionDays}});
}

void Server::listMessages(const httplib::Request&, httplib::Response& res) {
  auto r = backend_.listMessages(ctx_, "", 100, 0);
  if (!answerOrFail(res, r)) return;
  Json out = Json::array();
  for (const auto& m : *r) out.push_back(messageJson(m, false));
  reply(res, 200, Json{{"messages", out}});
}

// ---------------------------------------------------------------- one message

void Server::showMessage(const httplib::Request& req, httplib::Response& res) {
  auto m = backend_.readMessage(ctx_, req.matches[1].str(), true);
  if (answerOrFail(res, m)) reply(res, 200, messageJson(*m, true));
}

void Server::deleteMessage(const httplib::Request& req, httplib::Response& res) {
  auto s = backend_.deleteMessage(ctx_, req.matches[1].str());
  if (!s) return failed(res, s.error());
  hub_.publish(sseFrame("deleted", Json{{"id", req.matches[1].str()}}.dump()));
  reply(res, 200, Json{{"deleted", true}});
}

void Server::frameMessage(const httplib::Request& req, httplib::Response& res) {
  auto m = backend_.readMessage(ctx_, req.matches[1].str(), true);
  if (!m) return text(res, 502, m.error().text() + "\n");
  const bool images = req.get_param_value("images") == "1";
  // In place of the page's own policy and framing rule, not beside them.
  res.headers.erase("Content-Security-Policy");
  res.headers.erase("X-Frame-Options");
  res.set_header("Content-Security-Policy", std::string(images ? kMailPolicyWithImages : kMailPolicy));
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  res.set_content(mailDocument(m->HTML), "text/html; charset=utf-8");
}

// ---------------------------------------------------------------- addresses

void Server::listAliases(const httplib::Request&, httplib::Response& res) {
  auto r = backend_.listAliases(ctx_);
  if (!answerOrFail(res, r)) return;
  Json out = Json::array();
  for (const auto& a : *r) out.push_back(aliasJson(a));
  reply(res, 200, Json{{"aliases", out}});
}

void Server::createAlias(const httplib::Request& req, httplib::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  auto a = backend_.createAlias(ctx_, num(*j, "ttl_hours"), str(*j, "allow_from"), str(*j, "label"));
  if (answerOrFail(res, a)) reply(res, 200, aliasJson(*a));
}

// ---------------------------------------------------------------- sending

void Server::sendMail(const httplib::Request& req, httplib::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  std::vector<std::string> to;
  if (auto it = j->find("to"); it != j->end() && it->is_array())
    for (const auto& t : *it)
      if (t.is_string() && !t.get<std::string>().empty()) to.push_back(t.get<std::string>());
  if (to.empty()) return reply(res, 400, Json{{"error", "no recipient"}});
  auto r = backend_.send(ctx_, to, str(*j, "subject"), str(*j, "text"), str(*j, "payment_id"));
  if (r.error) {
    if (auto invoice = paymentRequired(*r.error)) return reply(res, 402, *invoice);
    return failed(res, *r.error);
  }
  Json results = Json::array();
  if (r.result && r.result->Results)
    for (const auto& x : *r.result->Results)
      results.push_back(Json{{"to", x.To}, {"ok", x.OK}, {"queued", x.Queued}, {"detail", x.Detail}});
  reply(res, 200, Json{{"message_id", r.result ? r.result->MessageID : ""}, {"results", results}});
}

void Server::showInvoice(const httplib::Request& req, httplib::Response& res) {
  auto s = backend_.checkInvoice(ctx_, req.matches[1].str());
  if (answerOrFail(res, s)) reply(res, 200, Json{{"id", s->ID}, {"status", s->Status}, {"amount_sats", s->Amount}});
}

void Server::drawQr(const httplib::Request& req, httplib::Response& res) {
  auto code = encodeQr(req.get_param_value("text"));
  if (!code) return text(res, 400, code.error().text() + "\n");
  res.set_content(svgQr(*code), "image/svg+xml");
}

// ---------------------------------------------------------------- wallet

void Server::showWallet(const httplib::Request&, httplib::Response& res) {
  auto w = backend_.viewWallet(ctx_);
  if (!answerOrFail(res, w)) return;
  reply(res, 200,
        Json{{"exists", w->exists},
             {"balance_sats", w->balance},
             {"collected_sats", w->collected},
             {"unclaimed_sats", w->unclaimed},
             {"pending_sats", w->pending},
             {"lightning_address", w->lightningAddress},
             {"limits", limitsJson(w->limits)},
             {"warning", w->warning}});
}

void Server::payInvoice(const httplib::Request& req, httplib::Response& res) {
  auto j = body(req, res);
  if (!j || !confirmed(*j, res)) return;
  auto p = backend_.payInvoice(ctx_, str(*j, "invoice"));
  if (answerOrFail(res, p)) reply(res, 200, Json{{"paid", p->Paid}, {"amount_sats", p->Amount}, {"fee_sats", p->Fee}});
}

void Server::sendToken(const httplib::Request& req, httplib::Response& res) {
  auto j = body(req, res);
  if (!j || !confirmed(*j, res)) return;
  auto amount = positiveAmount(*j, res);
  if (!amount) return;
  auto t = backend_.sendToken(ctx_, *amount, str(*j, "memo"));
  // The token is the money itself: the page must show it to be handed on.
  if (answerOrFail(res, t))
    reply(res, 200, Json{{"token", t->Token}, {"amount_sats", t->Amount}, {"fee_sats", t->Fee}});
}

void Server::receiveToken(const httplib::Request& req, httplib::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  auto r = backend_.receiveToken(ctx_, str(*j, "token"));
  if (answerOrFail(res, r))
    reply(res, 200,
          Json{{"received_sats", r->Received}, {"fee_sats", r->Fee}, {"balance_sats", r->Balance}, {"memo", r->Memo}});
}

void Server::setLimits(const httplib::Request& req, httplib::Response& res) {
  auto j = body(req, res);
  if (!j || !confirmed(*j, res)) return;
  const std::int64_t per = num(*j, "per_payment_sats"), day = num(*j, "per_day_sats");
  if (per <= 0 || day <= 0) return reply(res, 400, Json{{"error", "limits must be positive numbers of sats"}});
  auto l = backend_.setLimits(ctx_, {static_cast<std::uint64_t>(per), static_cast<std::uint64_t>(day)});
  if (answerOrFail(res, l)) reply(res, 200, limitsJson(*l));
}

// The wait runs on after this answer, on a thread of its own; the page asks
// how it went (showFunding). The answer waits only until the invoice exists.
void Server::startFunding(const httplib::Request& req, httplib::Response& res) {
  auto j = body(req, res);
  if (!j) return;
  auto amount = positiveAmount(*j, res);
  if (!amount) return;
  struct Shown {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<FundingShown> invoice;
    bool over = false;
    std::string error;
  };
  auto shown = std::make_shared<Shown>();
  std::unique_lock threads(fundMu_);
  fundThreads_.emplace_back([this, shown, amount = *amount] {
    auto r = backend_.fund(ctx_, amount, [&](const FundingShown& f) {
      {
        std::lock_guard lock(fundMu_);
        funds_[f.quote] = FundTask{.amount = amount};
      }
      std::lock_guard lock(shown->mu);
      shown->invoice = f;
      shown->cv.notify_all();
    });
    std::string quote;
    {
      std::lock_guard lock(shown->mu);
      if (shown->invoice) quote = shown->invoice->quote;
      shown->over = true;
      if (!r) shown->error = r.error().text();
      shown->cv.notify_all();
    }
    if (quote.empty()) return;
    std::lock_guard lock(fundMu_);
    auto& task = funds_[quote];
    task.state = r ? "paid" : "failed";
    if (!r) task.error = r.error().text();
  });
  threads.unlock();
  std::unique_lock lock(shown->mu);
  shown->cv.wait(lock, [&] { return shown->invoice || shown->over; });
  if (!shown->invoice) return reply(res, 502, Json{{"error", shown->error}});
  reply(res, 200,
        Json{{"quote", shown->invoice->quote}, {"invoice", shown->invoice->invoice}, {"amount_sats", *amount}});
}

void Server::showFunding(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(fundMu_);
  auto it = funds_.find(req.matches[1].str());
  if (it == funds_.end()) return reply(res, 404, Json{{"error", "no such invoice"}});
  reply(res, 200, Json{{"state", it->second.state}, {"error", it->second.error}, {"amount_sats", it->second.amount}});
}

void Server::serveEvents(const httplib::Request&, httplib::Response& res) {
  auto last = std::make_shared<std::uint64_t>(hub_.newest());
  auto first = std::make_shared<bool>(true);
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider("text/event-stream", [this, last, first](std::size_t, httplib::DataSink& sink) {
    if (*first) {
      *first = false;
      // Tells the page the stream is open, so it fetches the list after it.
      const std::string hello = "retry: 2000\n" + sseFrame("ready", "{}");
      return sink.write(hello.data(), hello.size());
    }
    auto frames = hub_.after(*last, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.keepAlive));
    if (hub_.stopped()) {
      sink.done();
      return false;
    }
    if (frames.empty()) frames.push_back(": still here\n\n");
    for (const auto& f : frames)
      if (!sink.write(f.data(), f.size())) return false;
    return true;
  });
}

void Server::watch() {
  std::optional<std::string> cursor;
  while (ctx_.alive()) {
    if (!cursor) {
      auto newest = backend_.listMessages(ctx_, "", 1, 0);
      if (!newest) {
        ctx_.sleepFor(std::chrono::seconds(2));
        continue;
      }
      cursor = newest->empty() ? "" : newest->front().ID;
    }
    const auto asked = std::chrono::steady_clock::now();
    auto r = backend_.listMessages(ctx_, *cursor, 50, opts_.pollHold.count());
    if (!r) {
      if (ctx_.ended()) break;
      hub_.publish(sseFrame("trouble", Json{{"error", r.error().text()}}.dump()));
      cursor.reset();  // listed again once the service answers
      ctx_.sleepFor(std::chrono::seconds(2));
      continue;
    }
    // Oldest first, so the page stacks them newest on top.
    for (auto it = r->rbegin(); it != r->rend(); ++it)
      hub_.publish(sseFrame("message", messageJson(*it, false).dump()));
    if (!r->empty()) {
      cursor = r->front().ID;
      continue;
    }
    // A service that answers at once instead of holding the wait is asked
    // again once a second, not in a tight loop.
    const auto took = std::chrono::steady_clock::now() - asked;
    if (took < std::chrono::seconds(1)) ctx_.sleepFor(std::chrono::seconds(1) - took);
  }
}

}  // namespace qb::web
