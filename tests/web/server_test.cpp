// The web server's own rules, over HTTP against a fake backend: who gets
// in (token, Host, Origin), the policies each answer carries, the event
// stream, what the answers leave out, and where it may listen.
#include "web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qb::web {
namespace {

mail::Message makeMessage(std::string id, std::string subject) {
  mail::Message m;
  m.ID = std::move(id);
  m.From = "shop@example.com";
  m.Subject = std::move(subject);
  m.Text = "Your code is 314159";
  m.HTML = "<p>HTML-ONLY</p>";
  m.Sealed = "SEALED-HEADER";
  m.SealedBody = "SEALED-BODY";
  m.Codes = std::vector<std::string>{"314159"};
  return m;
}

class FakeBackend : public Backend {
 public:
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<mail::Message> inbox{makeMessage("m1", "first")};  // newest first
  std::atomic<int> aliasesMade{0}, payments{0}, polls{0};
  std::atomic<bool> answerAtOnce{false};  // a service that does not hold the wait

  void deliver(mail::Message m) {
    {
      std::lock_guard lock(mu);
      inbox.insert(inbox.begin(), std::move(m));
    }
    arrived.notify_all();
  }

  Result<mail::Mailbox> readMailbox(const Context&) override {
    mail::Mailbox m;
    m.Npub = "npub1example";
    m.Addresses = std::vector<std::string>{"alice@example.test"};
    return m;
  }
  Result<std::vector<mail::Message>> listMessages(const Context& ctx, std::string_view after, std::int64_t,
                                                  std::int64_t waitSeconds) override {
    if (waitSeconds > 0) ++polls;
    std::unique_lock lock(mu);
    auto newer = [&] {
      std::vector<mail::Message> out;
      for (const auto& m : inbox) {
        if (m.ID == after) break;
        out.push_back(m);
      }
      return out;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (waitSeconds > 0 && !answerAtOnce && newer().empty() && ctx.alive() &&
           std::chrono::steady_clock::now() < until)
      arrived.wait_for(lock, std::chrono::milliseconds(20));
    return newer();
  }
  Result<mail::Message> readMessage(const Context&, std::string_view id, bool) override {
    std::lock_guard lock(mu);
    for (const auto& m : inbox)
      if (m.ID == id) return m;
    return fail("no such message");
  }
  Status deleteMessage(const Context&, std::string_view) override { return {}; }
  Result<std::vector<mail::Alias>> listAliases(const Context&) override { return std::vector<mail::Alias>{}; }
  Result<mail::Alias> createAlias(const Context&, std::int64_t, std::string_view, std::string_view label) override {
    ++aliasesMade;
    mail::Alias a;
    a.Address = "x1@example.test";
    a.Label = std::string(label);
    return a;
  }
  mail::SendOutcome send(const Context&, const std::vector<std::string>&, std::string_view, std::string_view,
                         std::string_view paymentID) override {
    if (!paymentID.empty()) return {mail::SendResult{.MessageID = "sent1"}, std::nullopt};
    return {std::nullopt, mail::APIError::make(402, R"({"error":"payment required","payment_id":"inv1",)"
                                                    R"("invoice":"lnbcrt210n1example","amount_sats":21})")};
  }
  Result<mail::InvoiceStatus> checkInvoice(const Context&, std::string_view id) override {
    return mail::InvoiceStatus{.ID = std::string(id), .Status = "PAID"};
  }
  Result<WalletView> viewWallet(const Context&) override {
    return WalletView{.exists = true, .balance = 250, .limits = wallet::DefaultLimits};
  }
  Result<wallet::PayResult> payInvoice(const Context&, const std::string&) override {
    ++payments;
    return wallet::PayResult{.Paid = true, .Amount = 21};
  }
  Result<wallet::SendResult> sendToken(const Context&, std::uint64_t, const std::string&) override {
    ++payments;
    return wallet::SendResult{.Token = "cashuBexample", .Amount = 5};
  }
  Result<mailbox_wallet::TokenReceived> receiveToken(const Context&, std::string_view) override {
    return mailbox_wallet::TokenReceived{.Received = 7};
  }
  Result<wallet::Limits> setLimits(const Context&, const wallet::Limits& l) override { return l; }
  Result<ops::InvoicePaid> fund(const Context&, std::uint64_t,
                                const std::function<void(const FundingShown&)>&) override {
    return fail("no mint here");
  }
};

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(backend, ServerOptions{.token = std::string(kToken),
                                                             .pollHold = std::chrono::seconds(1),
                                                             .keepAlive = std::chrono::seconds(1)});
    ASSERT_TRUE(server->bind().has_value());
    serving = std::thread([this] { (void)server->run(); });
    own = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    server->stop();
    serving.join();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(std::chrono::seconds(5));
    return c;
  }
  httplib::Headers bearer(std::string token = std::string(kToken)) { return {{"Authorization", "Bearer " + token}}; }
  std::string cookie() const { return "qb_token_" + std::to_string(server->port()) + "=" + std::string(kToken); }

  FakeBackend backend;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::string own;
};

TEST_F(WebServer, TheTokenInTheURLBecomesAStrictHttpOnlyCookie) {
  auto c = client();
  auto r = c.Get("/?token=" + std::string(kToken));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");  // the token leaves the address bar
  EXPECT_EQ(r->get_header_value("Set-Cookie"), cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  auto page = c.Get("/", {{"Cookie", "other=1; " + cookie()}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
  auto header = c.Get("/api/mailbox", bearer());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->status, 200);
}

TEST_F(WebServer, WithoutTheRightTokenEveryPathGets401AndNothingElse) {
  const std::string wrong = "0123456789abcdef0123456789abcdee";
  const std::vector<httplib::Headers> credentials = {
      {},
      bearer(wrong),
      bearer(""),
      {{"Authorization", std::string(kToken)}},  // not as a bearer
      {{"Cookie", "qb_token_" + std::to_string(server->port()) + "=" + wrong}},
      {{"Cookie", "qb_token_1=" + std::string(kToken)}},  // another server's cookie
  };
  const std::vector<std::string> paths = {"/",
                                          "/app.js",
                                          "/api/messages",
                                          "/api/messages/m1",
                                          "/api/wallet",
                                          "/api/events",
                                          "/frame/m1",
                                          "/api/qr?text=x",
                                          "/nosuch",
                                          "/?token=" + wrong,
                                          "/api/wallet?token=" + std::string(kToken)};
  auto c = client();
  for (const auto& h : credentials) {
    for (const auto& p : paths) {
      auto r = c.Get(p, h);
      ASSERT_TRUE(r) << p;
      EXPECT_EQ(r->status, 401) << p;
      EXPECT_EQ(r->body, "unauthorized\n") << p;
      EXPECT_FALSE(r->has_header("Set-Cookie")) << p;
    }
  }
  auto post =
      c.Post("/api/wallet/pay", {{"Origin", "http://" + own}}, R"({"invoice":"x","confirm":true})", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 401);
  EXPECT_EQ(backend.payments, 0);
}

TEST_F(WebServer, TheHostHeaderMustNameThisServer) {
  const std::string port = std::to_string(server->port());
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {own, 200},
      {"localhost:" + port, 200},
      {"evil.example:" + port, 403},  // a rebound name
      {"evil.example", 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:1", 403},
      {"127.0.0.1:" + port + ".evil.example", 403},
  };
  auto c = client();
  for (const auto& tc : cases) {
    auto h = bearer();
    h.emplace("Host", tc.host);
    auto r = c.Get("/api/mailbox", h);
    ASSERT_TRUE(r) << tc.host;
    EXPECT_EQ(r->status, tc.status) << tc.host;
    if (tc.status != 200) {
      EXPECT_EQ(r->body.find("npub"), std::string::npos);
    }
  }
}

TEST_F(WebServer, ChangesNeedTheServersOwnOrigin) {
  const std::string port = std::to_string(server->port());
  const struct {
    bool byCookie;
    std::string origin;  // empty: none sent
    int status;
  } cases[] = {
      {true, "http://" + own, 200},
      {true, "http://localhost:" + port, 403},  // not the Host this request named
      {true, "", 403},
      {true, "null", 403},
      {true, "http://evil.example", 403},
      {true, "http://127.0.0.1:1", 403},
      {false, "", 200},  // a script with the token in its header
      {false, "http://evil.example", 403},
  };
  auto c = client();
  int made = 0;
  for (const auto& tc : cases) {
    httplib::Headers h = tc.byCookie ? httplib::Headers{{"Cookie", cookie()}} : bearer();
    if (!tc.origin.empty()) h.emplace("Origin", tc.origin);
    auto r = c.Post("/api/aliases", h, R"({"ttl_hours":1,"label":"x"})", "application/json");
    ASSERT_TRUE(r) << tc.origin;
    EXPECT_EQ(r->status, tc.status) << tc.byCookie << " " << tc.origin;
    if (tc.status == 200) ++made;
  }
  EXPECT_EQ(backend.aliasesMade, made);
  // Reading needs no Origin: the browser sends none on a plain GET.
  auto r = c.Get("/api/aliases", {{"Cookie", cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(WebServer, ThePageAndTheMailFrameEachCarryOnePolicy) {
  auto c = client();
  auto page = c.Get("/", {{"Cookie", cookie()}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->get_header_value_count("Content-Security-Policy"), 1u);
  const std::string app = page->get_header_value("Content-Security-Policy");
  for (const char* want : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "frame-ancestors 'none'"})
    EXPECT_NE(app.find(want), std::string::npos) << want;
  EXPECT_EQ(app.find("unsafe"), std::string::npos) << app;
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");

  for (const bool images : {false, true}) {
    auto frame = c.Get(images ? "/frame/m1?images=1" : "/frame/m1", {{"Cookie", cookie()}});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200);
    ASSERT_EQ(frame->get_header_value_count("Content-Security-Policy"), 1u);
    ASSERT_EQ(frame->get_header_value_count("X-Frame-Options"), 1u);
    EXPECT_EQ(frame->get_header_value("X-Frame-Options"), "SAMEORIGIN");
    const std::string mail = frame->get_header_value("Content-Security-Policy");
    EXPECT_TRUE(mail.starts_with("default-src 'none'; style-src 'unsafe-inline';")) << mail;
    EXPECT_NE(mail.find("sandbox"), std::string::npos);
    for (const char* never :
         {"allow-scripts", "allow-same-origin", "allow-forms", "allow-top-navigation", "script-src"})
      EXPECT_EQ(mail.find(never), std::string::npos) << never;
    EXPECT_EQ(mail.find("img-src") != std::string::npos, images) << mail;
    EXPECT_NE(frame->body.find("<base target=\"_blank\"><p>HTML-ONLY</p>"), std::string::npos);
    EXPECT_NE(frame->body.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
  }
}

TEST(WebEvents, AFrameKeepsEveryLineOfItsDataInsideTheEvent) {
  const struct {
    std::string data, want;
  } cases[] = {
      {"{}", "event: message\ndata: {}\n\n"},
      {"", "event: message\ndata: \n\n"},
      {"a\nb", "event: message\ndata: a\ndata: b\n\n"},
      {"a\r\nb\rc\n", "event: message\ndata: a\ndata: b\ndata: c\ndata: \n\n"},
      {"\n\nevent: forged", "event: message\ndata: \ndata: \ndata: event: forged\n\n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(sseFrame("message", tc.data), tc.want) << tc.data;
}

TEST_F(WebServer, NewMailReachesAnOpenEventStream) {
  auto c = client();
  std::string got;
  std::atomic<bool> delivered{false};
  std::thread later;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  c.Get("/api/events", {{"Cookie", cookie()}}, [&](const char* data, std::size_t n) {
    got.append(data, n);
    if (!delivered && got.find("event: ready\n") != std::string::npos) {
      delivered = true;
      later = std::thread([this] {
        // Only once the watcher holds its long poll is m2 new to it.
        while (backend.polls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        backend.deliver(makeMessage("m2", "second\nevent: forged"));
      });
    }
    if (std::chrono::steady_clock::now() > giveUp) return false;
    return got.find("\n\n", got.find("event: message")) == std::string::npos;  // until one whole message event
  });
  if (later.joinable()) later.join();
  EXPECT_EQ(got.find("retry: 2000\nevent: ready\ndata: {}\n\n"), 0u) << got;
  const auto at = got.find("event: message\ndata: {\"id\":\"m2\"");
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_NE(got.find("\"subject\":\"second\\nevent: forged\"", at), std::string::npos) << got;
  EXPECT_EQ(got.find("event: message", at + 1), std::string::npos) << "m1 was there before the stream opened";
}

// The watcher's pace comes from the service holding its wait; one that
// answers at once must not be asked in a tight loop.
TEST_F(WebServer, AServiceThatDoesNotHoldTheWaitIsAskedOnceASecond) {
  backend.answerAtOnce = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a held wait in flight ends
  backend.polls = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_GE(backend.polls.load(), 1);
  EXPECT_LE(backend.polls.load(), 4);
}

TEST_F(WebServer, AnswersLeaveOutSealedFieldsAndTheHtml) {
  auto c = client();
  for (const char* path : {"/api/messages", "/api/messages/m1", "/api/mailbox", "/api/wallet"}) {
    auto r = c.Get(path, bearer());
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    for (const char* never : {"SEALED", "HTML-ONLY", "sealed"})
      EXPECT_EQ(r->body.find(never), std::string::npos) << path;
  }
  auto one = c.Get("/api/messages/m1", bearer());
  EXPECT_NE(one->body.find("\"has_html\":true"), std::string::npos) << one->body;
  EXPECT_NE(one->body.find("\"codes\":[\"314159\"]"), std::string::npos) << one->body;
}

TEST_F(WebServer, PaymentsNeedAConfirmationAndA402ShowsItsInvoice) {
  auto c = client();
  auto h = bearer();
  for (const char* body :
       {R"({"invoice":"lnbc1"})", R"({"invoice":"lnbc1","confirm":"yes"})", R"({"amount_sats":5,"confirm":false})"}) {
    auto r = c.Post(std::string(body).find("invoice") != std::string::npos ? "/api/wallet/pay" : "/api/wallet/send", h,
                    body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
  }
  EXPECT_EQ(backend.payments, 0);
  auto paid = c.Post("/api/wallet/pay", h, R"({"invoice":"lnbc1","confirm":true})", "application/json");
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->status, 200);
  EXPECT_EQ(backend.payments, 1);

  auto send = c.Post("/api/send", h, R"({"to":["bob@example.org","carol@example.org"],"subject":"s","text":"t"})",
                     "application/json");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->status, 402);
  EXPECT_EQ(send->body, R"({"invoice":"lnbcrt210n1example","payment_id":"inv1","amount_sats":21})");
  auto again = c.Post("/api/send", h, R"({"to":["bob@example.org"],"payment_id":"inv1"})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  auto qr = c.Get("/api/qr?text=LNBCRT210N1EXAMPLE", h);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(qr->body.starts_with("<svg ")) << qr->body;
}

// The routes are a table of patterns and handlers: each must reach its own
// operation, told apart by what only that one answers.
TEST_F(WebServer, EveryRouteReachesItsOwnOperation) {
  const struct {
    std::string method, path, body;
    int status;
    std::string answer;  // a piece of the body only this route gives
  } cases[] = {
      {"GET", "/app.css", "", 200, ""},
      {"GET", "/api/mailbox", "", 200, R"("npub":"npub1example")"},
      {"GET", "/api/messages", "", 200, R"({"messages":[{"id":"m1")"},
      {"GET", "/api/messages/m1", "", 200, R"("text":"Your code is 314159")"},
      {"DELETE", "/api/messages/m1", "", 200, R"({"deleted":true})"},
      {"GET", "/frame/m1", "", 200, "<p>HTML-ONLY</p>"},
      {"GET", "/api/aliases", "", 200, R"({"aliases":[]})"},
      {"POST", "/api/aliases", R"({"label":"shop"})", 200, R"("label":"shop")"},
      {"POST", "/api/send", R"({"to":["bob@example.org"],"payment_id":"inv1"})", 200, R"("message_id":"sent1")"},
      {"GET", "/api/invoices/inv7", "", 200, R"({"id":"inv7","status":"PAID")"},
      {"GET", "/api/qr?text=x", "", 200, "<svg "},
      {"GET", "/api/wallet", "", 200, R"("balance_sats":250)"},
      {"POST", "/api/wallet/pay", R"({"invoice":"lnbc1","confirm":true})", 200, R"("paid":true)"},
      {"POST", "/api/wallet/send", R"({"amount_sats":5,"confirm":true})", 200, R"("token":"cashuBexample")"},
      {"POST", "/api/wallet/receive", R"({"token":"cashuB"})", 200, R"("received_sats":7)"},
      {"POST", "/api/wallet/limits", R"({"per_payment_sats":3,"per_day_sats":4,"confirm":true})", 200,
       R"({"per_payment_sats":3,"per_day_sats":4})"},
      {"POST", "/api/wallet/fund", R"({"amount_sats":5})", 502, R"({"error":"no mint here"})"},
      {"GET", "/api/wallet/fund/q1", "", 404, R"({"error":"no such invoice"})"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    const std::string what = tc.method + " " + tc.path;
    auto r = tc.method == "GET"      ? c.Get(tc.path, bearer())
             : tc.method == "DELETE" ? c.Delete(tc.path, bearer())
                                     : c.Post(tc.path, bearer(), tc.body, "application/json");
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, tc.status) << what << ": " << r->body;
    EXPECT_NE(r->body.find(tc.answer), std::string::npos) << what << ": " << r->body;
  }
}

TEST(WebServerBind, ListensOnTheLoopbackAddressOnly) {
  FakeBackend backend;
  for (const char* host : {"0.0.0.0", "::", "::1", "192.168.1.10", "localhost", ""}) {
    Server s(backend, ServerOptions{.host = host});
    auto r = s.bind();
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_NE(r.error().text().find("127.0.0.1 only"), std::string::npos) << r.error().text();
    EXPECT_EQ(s.port(), -1);
  }
  Server s(backend, ServerOptions{});
  ASSERT_TRUE(s.bind().has_value());
  EXPECT_GT(s.port(), 0);
  EXPECT_TRUE(s.url().starts_with(s.origin() + "/?token=")) << s.url();
  EXPECT_GE(s.url().size() - s.origin().size() - 8, 32u);  // a token of at least 128 bits in hex
}

}  // namespace
}  // namespace qb::web
