// The web server's own rules, over HTTP against a fake backend: who gets
// in (login code, session, Host, Origin), the limits checked before any
// work, the policies each answer carries, the event stream, what the
// answers leave out, and where it may listen.
#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "web/events.h"

namespace qb::web {
namespace {

// The HTML and sealed fields hold marker words that occur nowhere else in the message, so a test
// can search a whole answer for them and know which field leaked.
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

// 2500u: 250000 sats (BOLT 11's own example).
constexpr std::string_view kInvoice =
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqc"
    "yq"
    "5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53ut353s06fv3"
    "qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh";

// Stands in for the account with an inbox in memory and counters of the operations reached. Server
// threads call it while the test thread reads it, so the inbox is guarded by mu and the counters
// and switches are atomic. Tests compare counters with zero to show that a refused request never
// got this far.
class FakeBackend : public Backend {
 public:
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<mail::Message> inbox{makeMessage("m1", "first")};  // newest first
  // polls counts the listMessages calls that ask to wait, not plain listings. payments counts
  // invoices paid and tokens sent together.
  std::atomic<int> aliasesMade{0}, payments{0}, polls{0}, reads{0}, collections{0};
  // Starts at -1 so that a stored 0, meaning no expiry, can be told from no call at all.
  std::atomic<std::int64_t> lastTtl{-1};
  std::atomic<bool> answerAtOnce{false};  // a service that does not hold the wait

  // The newest message goes to the front, the order listMessages relies on. The lock is released
  // before the notification, so a woken waiter can take it at once.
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
  // Answers the messages newer than `after`, waiting up to waitSeconds for one to appear. With
  // waitSeconds 0 it answers at once, and when the time runs out the answer is an empty list, not
  // an error.
  Result<std::vector<mail::Message>> listMessages(const Context& ctx, std::string_view after, std::int64_t,
                                                  std::int64_t waitSeconds) override {
    if (waitSeconds > 0) ++polls;
    std::unique_lock lock(mu);
    // Walks from the newest message and stops at `after`: with m2, m1 in the inbox and after =
    // "m1" it gives m2 alone. An empty or unknown `after` matches nothing and gives the whole
    // inbox.
    auto newer = [&] {
      std::vector<mail::Message> out;
      for (const auto& m : inbox) {
        if (m.ID == after) break;
        out.push_back(m);
      }
      return out;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    // Waits in slices of 20 ms, because a cancelled context or a change of answerAtOnce does not
    // signal the condition variable. wait_for releases the lock meanwhile, so deliver can get in.
    while (waitSeconds > 0 && !answerAtOnce && newer().empty() && ctx.alive() &&
           std::chrono::steady_clock::now() < until)
      arrived.wait_for(lock, std::chrono::milliseconds(20));
    return newer();
  }
  Result<mail::Message> readMessage(const Context&, std::string_view id, bool) override {
    // Counted before the lookup, so a read of an unknown id counts too.
    ++reads;
    std::lock_guard lock(mu);
    for (const auto& m : inbox)
      if (m.ID == id) return m;
    return fail("no such message");
  }
  Status deleteMessage(const Context&, std::string_view) override { return {}; }
  Result<std::vector<mail::Alias>> listAliases(const Context&) override { return std::vector<mail::Alias>{}; }
  Result<mail::Alias> createAlias(const Context&, std::int64_t ttl, std::string_view, std::string_view label) override {
    ++aliasesMade;
    lastTtl = ttl;
    mail::Alias a;
    a.Address = "x1@example.test";
    a.Label = std::string(label);
    return a;
  }
  // Plays both halves of a paid send: without a payment id it refuses with 402 and an invoice,
  // with one it reports the message sent. It does not check which id is given.
  Result<std::optional<mail::SendResult>> send(const Context&, const std::vector<std::string>&, std::string_view,
                                               std::string_view, std::string_view paymentID) override {
    if (!paymentID.empty()) return mail::SendResult{.MessageID = "sent1"};
    // The service says 1 sat; its invoice asks for 250000.
    return std::unexpected(mail::APIError::make(402, R"({"error":"payment required","payment_id":"inv1","invoice":")" +
                                                         std::string(kInvoice) + R"(","amount_sats":1})"));
  }
  // Echoes the id, so a test can see that the one in the path arrived here.
  Result<mail::InvoiceStatus> checkInvoice(const Context&, std::string_view id) override {
    return mail::InvoiceStatus{.ID = std::string(id), .Status = "PAID"};
  }
  Result<WalletView> viewWallet(const Context&) override {
    // The locked amount differs from the balance, so an answer that mixed up the two fields would
    // show.
    return WalletView{.exists = true, .balance = 250, .locked = 9, .limits = wallet::DefaultLimits};
  }
  // Only the counter moves; the balance stays at 250, so tests tell a collection from a look by
  // collections.
  Result<WalletView> collect(const Context& ctx) override {
    ++collections;
    return viewWallet(ctx);
  }
  // Pays whatever it is given, without looking at the invoice. Confirmation and amount therefore
  // have to be checked by the server, which is what the payment tests measure.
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
    // A plain failure, which the route table expects to come out as status 502 with this text as
    // the error.
    return fail("no mint here");
  }
};

using J = nlohmann::json;

// ---- raw connections, for what an HTTP client library would not send
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection is answered as -1 with the descriptor already closed; otherwise the caller
  // owns the descriptor and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Five seconds for each recv, so a server that never answers makes a test fail instead of hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return; without it SIGPIPE would end the whole test process.
    const auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `until` appears, the peer closes or 5 s pass.
std::string readUntil(int fd, std::string_view until = {}) {
  std::string got;
  char buf[4096];
  // The search covers everything received so far, so a marker split over two recv calls is still
  // found. An empty `until` means reading to the close or the timeout. The result may run on past
  // the marker, because whole chunks are appended.
  while (until.empty() || got.find(until) == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends a request as given and answers the start of its status line
// ("HTTP/1.1 200").
std::string exchange(int port, const std::string& request) {
  const int fd = connectTo(port);
  sendAll(fd, request);
  std::string got = readUntil(fd, "\r\n");
  ::close(fd);
  // "HTTP/1.1" is 8 characters, the space 1 and the status 3, which makes 12. With no answer the
  // result is just shorter, and the comparison fails.
  return got.substr(0, 12);
}

// VmHWM in Linux's /proc is the highest resident size the process has reached, in KiB. stoul skips
// the blanks after the label and stops at the unit.
std::size_t peakResidentKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

// "#code=" is six characters, so the code starts six after the match. The URL must contain the
// marker.
std::string codeOf(const std::string& url) { return url.substr(url.find("#code=") + 6); }

// Starts a real server on a FakeBackend for each test and logs in once. Tests can then use
// `session` through bearer(), or firstCode as an example of a code already spent. The backend is
// declared before the server, so it outlives it.
class WebServer : public ::testing::Test {
 protected:
  // SetUp calls this, not the constructor, so an override in a derived fixture takes effect. The
  // test of a service that does not hold its wait depends on pollHold being one second.
  virtual ServerOptions options() {
    return ServerOptions{.pollHold = std::chrono::seconds(1), .keepAlive = std::chrono::seconds(1)};
  }
  void SetUp() override {
    server = std::make_unique<Server>(backend, options());
    ASSERT_TRUE(server->bind().has_value());
    // bind() has already succeeded here, so port() and loginUrl() can be used without waiting for
    // the thread to get going.
    serving = std::thread([this] { (void)server->run(); });
    own = "127.0.0.1:" + std::to_string(server->port());
    firstCode = codeOf(server->loginUrl());
    session = login(firstCode);
    ASSERT_FALSE(session.empty());
  }
  // stop() must come before join(): run() does not return by itself while the server is serving.
  void TearDown() override {
    server->stop();
    serving.join();
  }

  // Each call makes a new client, so requests made through separate calls share no connection.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(std::chrono::seconds(5));
    return c;
  }
  // An empty origin sends no Origin header at all, which is a different case from the literal text
  // "null".
  httplib::Result redeem(const std::string& code, const std::string& origin) {
    httplib::Headers h;
    if (!origin.empty()) h.emplace("Origin", origin);
    return client().Post("/api/login", h, J{{"code", code}}.dump(), "application/json");
  }
  // Any refusal or lost connection becomes an empty string, which SetUp treats as fatal.
  std::string login(const std::string& code) {
    auto r = redeem(code, "http://" + own);
    if (!r || r->status != 200) return "";
    return J::parse(r->body).value("session", "");
  }
  // An empty argument stands for the fixture's own session, so an empty token cannot be sent this
  // way; tests that need one write the header themselves.
  httplib::Headers bearer(std::string s = "") { return {{"Authorization", "Bearer " + (s.empty() ? session : s)}}; }
  // Ends the head with the blank line that completes it. Every header passed in `more` must bring
  // its own line ending, or it would run into that blank line.
  std::string rawHead(const std::string& request_line, const std::string& more = "") {
    return request_line + "\r\nHost: " + own + "\r\n" + more + "\r\n";
  }

  FakeBackend backend;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::string own, firstCode, session;
};

TEST_F(WebServer, ALoginCodeInTheFragmentOpensOneSessionOnce) {
  const std::string url = server->loginUrl();
  ASSERT_TRUE(url.starts_with(server->origin() + "/#code=")) << url;  // a fragment: never sent to a server
  const std::string code = codeOf(url);
  EXPECT_EQ(code.size(), 32u);  // 128 bits in hex
  // Another port's page cannot spend it.
  for (const char* foreign : {"http://127.0.0.1:1", "null", ""}) {
    auto r = redeem(code, foreign);
    // Only the arrival of an answer is fatal here. The refusals must leave the code unspent,
    // because the same code has to work from the right origin just below.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << foreign;
  }
  auto first = redeem(code, "http://" + own);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->has_header("Set-Cookie"));
  const std::string s = J::parse(first->body).value("session", "");
  EXPECT_GE(s.size(), 64u);
  auto again = redeem(code, "http://" + own);  // twice, or from the history
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  // SetUp spent firstCode. Opening another session since then must not have made it usable again.
  auto old = redeem(firstCode, "http://" + own);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 401);
  auto mine = client().Get("/api/mailbox", bearer(s));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
}

// Two ways a credential ends: a code by its age, a session by the end of the server that issued
// it.
TEST(WebLogin, ACodeUsedLateIsDeadAndSessionsDieWithTheServer) {
  FakeBackend backend;
  std::string s;
  int port = 0;
  {
    Server server(backend, ServerOptions{.codeLife = std::chrono::milliseconds(200)});
    ASSERT_TRUE(server.bind().has_value());
    std::thread serving([&] { (void)server.run(); });
    port = server.port();
    // Both codes are issued together and one is redeemed straight away. That success shows that
    // the later 401 comes from the 300 ms sleep exceeding the 200 ms life, not from the request's
    // form.
    const std::string late = codeOf(server.loginUrl()), fresh = codeOf(server.loginUrl());
    httplib::Client c("127.0.0.1", port);
    const httplib::Headers origin{{"Origin", server.origin()}};
    auto r = c.Post("/api/login", origin, J{{"code", fresh}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    s = J::parse(r->body).value("session", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto gone = c.Post("/api/login", origin, J{{"code", late}}.dump(), "application/json");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 401);
    server.stop();
    serving.join();
  }
  // The first server was destroyed with the block above, which frees its port. Taking the same
  // port leaves the server instance as the difference, so a session that still worked would have
  // survived a restart.
  Server next(backend, ServerOptions{.port = port});
  ASSERT_TRUE(next.bind().has_value());
  std::thread serving([&] { (void)next.run(); });
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/api/mailbox", {{"Authorization", "Bearer " + s}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  next.stop();
  serving.join();
}

TEST_F(WebServer, WithoutTheSessionEveryPathGets401AndNothingElse) {
  // Changes the last character alone: a final 0 becomes 1, anything else becomes 0. The length
  // stays right, so a check of length or of a prefix would wrongly accept it.
  const std::string wrong = session.substr(0, session.size() - 1) + (session.back() == '0' ? "1" : "0");
  const std::vector<httplib::Headers> credentials = {
      {},
      bearer(wrong),
      {{"Authorization", "Bearer "}},
      {{"Authorization", session}},  // not as a bearer
      {{"Cookie", "qb_session=" + session + "; qb_token_" + std::to_string(server->port()) + "=" + session}},
  };
  // "/nosuch" must answer 401 like the rest, so that a caller without a session cannot learn which
  // routes exist. The last path carries the valid session in its query, where it must not count.
  const std::vector<std::string> paths = {"/api/mailbox",   "/api/messages",       "/api/messages/m1",
                                          "/api/wallet",    "/api/events",         "/frame/m1",
                                          "/api/qr?text=x", "/api/invoices/inv7",  "/nosuch",
                                          "/api/aliases",   "/api/wallet/fund/q1", "/api/wallet?session=" + session};
  auto c = client();
  // Every credential is tried on every path: 5 times 12 GETs and 5 times 4 POSTs. Status, body and
  // the absence of a cookie are the same for each GET.
  for (const auto& h : credentials) {
    for (const auto& p : paths) {
      auto r = c.Get(p, h);
      ASSERT_TRUE(r) << p;
      EXPECT_EQ(r->status, 401) << p;
      EXPECT_EQ(r->body, "unauthorized\n") << p;
      EXPECT_FALSE(r->has_header("Set-Cookie")) << p;
    }
    // The payment body is one that would go through with a session: it is confirmed and names the
    // invoice's own 250000 sats. The session is thus the one thing that stops it.
    for (const char* p : {"/api/wallet/pay", "/api/wallet/collect", "/api/aliases", "/api/wallet/send"}) {
      auto r =
          c.Post(p, h, J{{"invoice", kInvoice}, {"confirm", true}, {"amount_sats", 250000}}.dump(), "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << p;
    }
  }
  EXPECT_EQ(backend.payments, 0);
  EXPECT_EQ(backend.collections, 0);
  EXPECT_EQ(backend.aliasesMade, 0);
  // The page itself holds nothing and needs no session.
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
  EXPECT_FALSE(page->has_header("Set-Cookie"));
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
    // "npub" is a key of the mailbox answer, so finding it would mean that the refusal still
    // carried the data.
    if (tc.status != 200) {
      EXPECT_EQ(r->body.find("npub"), std::string::npos);
    }
  }
}

TEST_F(WebServer, ChangesNeedTheServersOwnOriginOrNone) {
  const std::string port = std::to_string(server->port());
  const struct {
    std::string origin;  // empty: none sent
    int status;
  } cases[] = {
      {"http://" + own, 200},
      {"http://localhost:" + port, 403},  // not the Host this request named
      {"null", 403},
      {"http://evil.example", 403},
      {"http://127.0.0.1:1", 403},
      {"", 200},  // a script with the session in its header
  };
  auto c = client();
  // Counts the accepted cases. Comparing it with the backend's own count shows that a refused
  // request did not create its alias before being turned away.
  int made = 0;
  for (const auto& tc : cases) {
    httplib::Headers h = bearer();
    if (!tc.origin.empty()) h.emplace("Origin", tc.origin);
    auto r = c.Post("/api/aliases", h, R"({"ttl_hours":1,"label":"x"})", "application/json");
    ASSERT_TRUE(r) << tc.origin;
    EXPECT_EQ(r->status, tc.status) << tc.origin;
    if (tc.status == 200) ++made;
  }
  EXPECT_EQ(backend.aliasesMade, made);
}

TEST_F(WebServer, AMessageIsFetchedOnceAndItsFrameCarriesItsOwnPolicy) {
  auto c = client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  // Exactly one policy header matters because browsers enforce all they receive, so a second one
  // would change the effective rules without showing in the text checked below.
  ASSERT_EQ(page->get_header_value_count("Content-Security-Policy"), 1u);
  const std::string app = page->get_header_value("Content-Security-Policy");
  for (const char* want : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "frame-ancestors 'none'"})
    EXPECT_NE(app.find(want), std::string::npos) << want;
  // Covers 'unsafe-inline' and 'unsafe-eval' in one search.
  EXPECT_EQ(app.find("unsafe"), std::string::npos) << app;
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");

  auto one = c.Get("/api/messages/m1", bearer());
  ASSERT_TRUE(one);
  // The frame's path is taken from the message answer, since it cannot be made from the message
  // id; the end of this test shows that.
  const std::string frame = J::parse(one->body).value("frame", "");
  ASSERT_TRUE(frame.starts_with("/frame/")) << one->body;
  for (const bool images : {false, true}) {
    auto f = c.Get(images ? frame + "?images=1" : frame);  // a frame's navigation carries no session
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 200);
    ASSERT_EQ(f->get_header_value_count("Content-Security-Policy"), 1u);
    ASSERT_EQ(f->get_header_value_count("X-Frame-Options"), 1u);
    EXPECT_EQ(f->get_header_value("X-Frame-Options"), "SAMEORIGIN");
    const std::string mail = f->get_header_value("Content-Security-Policy");
    EXPECT_TRUE(mail.starts_with("default-src 'none'; style-src 'unsafe-inline';")) << mail;
    EXPECT_NE(mail.find("sandbox"), std::string::npos);
    // Each "allow-" word would lift one restriction of the CSP sandbox. Scripts together with the
    // same origin would let a mail's HTML act as the page itself.
    for (const char* never :
         {"allow-scripts", "allow-same-origin", "allow-forms", "allow-top-navigation", "script-src"})
      EXPECT_EQ(mail.find(never), std::string::npos) << never;
    // An equality of two truths: img-src must be there when images were asked for and must be
    // absent when they were not.
    EXPECT_EQ(mail.find("img-src") != std::string::npos, images) << mail;
    EXPECT_NE(f->body.find("<base target=\"_blank\"><p>HTML-ONLY</p>"), std::string::npos);
    EXPECT_NE(f->body.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
  }
  // One API answer and two frame loads cost a single backend read, so the frame has to be served
  // from what the first fetch already brought.
  EXPECT_EQ(backend.reads, 1);  // one fetch and one unsealing for the message and its frame
  // Knowing a message id is not enough to open its frame.
  auto guessed = c.Get("/frame/m1");
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 401);
}

// A blank line ends an event in this format, and a line end may be \n, \r\n or a lone \r. Each of
// them must start a new "data:" line, or mail text could close the event and begin one of its own.
// "a\r\nb\rc\n" gives four data lines, the last one empty.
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
  // A raw socket is used because the answer never completes: the stream stays open and events are
  // read as they come.
  const int fd = connectTo(server->port());
  sendAll(fd, rawHead("GET /api/events HTTP/1.1", "Authorization: Bearer " + session + "\r\n"));
  std::string got = readUntil(fd, "event: ready\ndata: {}\n\n");
  ASSERT_NE(got.find("event: ready"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  // Only once the watcher holds its long poll is m2 new to it.
  while (backend.polls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  backend.deliver(makeMessage("m2", "second\nevent: forged"));
  // Remembers where the new bytes begin, so that the search below cannot match anything sent
  // before m2 was delivered.
  const auto from = got.size();
  got += readUntil(fd, "\"id\":\"m2\"");
  got += readUntil(fd, "\n\n");
  ::close(fd);
  const auto at = got.find("event: message\ndata: {\"id\":\"m2\"", from);
  ASSERT_NE(at, std::string::npos) << got;
  // JSON writes the subject's line break as a backslash and an n, so "event: forged" stays inside
  // the string and never starts a line of the stream.
  EXPECT_NE(got.find("\"subject\":\"second\\nevent: forged\"", at), std::string::npos) << got;
  EXPECT_EQ(got.find("\"id\":\"m1\""), std::string::npos) << "m1 was there before the stream opened";
}

// The watcher's pace comes from the service holding its wait; one that
// answers at once must not be asked in a tight loop.
TEST_F(WebServer, AServiceThatDoesNotHoldTheWaitIsAskedOnceASecond) {
  // No event stream is opened in this test, yet the watcher is expected to ask the backend.
  backend.answerAtOnce = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a held wait in flight ends
  // Reset after the sleep, so calls from before the switch are not counted.
  backend.polls = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // At one call a second, 2500 ms holds two or three. The bounds of 1 and 4 leave room for a slow
  // machine, while a tight loop would make far more.
  EXPECT_GE(backend.polls.load(), 1);
  EXPECT_LE(backend.polls.load(), 4);
}

TEST_F(WebServer, AnswersLeaveOutSealedFieldsAndTheHtml) {
  auto c = client();
  for (const char* path : {"/api/messages", "/api/messages/m1", "/api/mailbox", "/api/wallet"}) {
    auto r = c.Get(path, bearer());
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    // The upper-case words are the values makeMessage plants; the lower-case one also catches a
    // key that names a sealed field with no value in it.
    for (const char* never : {"SEALED", "HTML-ONLY", "sealed"})
      EXPECT_EQ(r->body.find(never), std::string::npos) << path;
  }
  auto one = c.Get("/api/messages/m1", bearer());
  // The page still learns that an HTML part exists, though not its content.
  EXPECT_NE(one->body.find("\"has_html\":true"), std::string::npos) << one->body;
  EXPECT_NE(one->body.find("\"codes\":[\"314159\"]"), std::string::npos) << one->body;
  auto w = c.Get("/api/wallet", bearer());
  // The 9 is the fake wallet's locked amount, reported under its own key and not added to the
  // balance of 250.
  EXPECT_NE(w->body.find("\"sent_locked_sats\":9"), std::string::npos) << w->body;
}

TEST_F(WebServer, APaymentIsOfTheInvoicesOwnAmountOrNothing) {
  auto c = client();
  auto h = bearer();
  // The expected statuses draw a line: 400 when the confirmation is not the JSON value true or the
  // invoice cannot be read, 409 when the amount is absent or differs from the invoice's own. The
  // text "yes" is not a confirmation.
  const struct {
    std::string path;
    J body;
    int status;
  } refused[] = {
      {"/api/wallet/pay", {{"invoice", kInvoice}, {"amount_sats", 250000}}, 400},  // no confirmation
      {"/api/wallet/pay", {{"invoice", kInvoice}, {"amount_sats", 250000}, {"confirm", "yes"}}, 400},  // not a yes
      {"/api/wallet/pay", {{"invoice", kInvoice}, {"amount_sats", 1}, {"confirm", true}}, 409},  // the service's number
      {"/api/wallet/pay", {{"invoice", kInvoice}, {"confirm", true}}, 409},
      {"/api/wallet/pay", {{"invoice", "lnbc1"}, {"amount_sats", 1}, {"confirm", true}}, 400},
      {"/api/wallet/send", {{"amount_sats", 5}, {"confirm", false}}, 400},
  };
  for (const auto& tc : refused) {
    auto r = c.Post(tc.path, h, tc.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.body.dump() << ": " << r->body;
  }
  // Checked after all the refusals and before the payment that succeeds, so it covers each of
  // them.
  EXPECT_EQ(backend.payments, 0);
  // The same request as the refused ones with both conditions met, which shows that the refusals
  // came from those conditions.
  auto paid = c.Post("/api/wallet/pay", h, J{{"invoice", kInvoice}, {"amount_sats", 250000}, {"confirm", true}}.dump(),
                     "application/json");
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->status, 200);
  EXPECT_EQ(backend.payments, 1);

  // The service says 1 sat; what the page is told to show is the invoice's.
  auto send = c.Post("/api/send", h, R"({"to":["bob@example.org","carol@example.org"],"subject":"s","text":"t"})",
                     "application/json");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->status, 402);
  const auto p = J::parse(send->body);
  // Both numbers reach the page under separate names: 250000 decoded from the invoice, 1 as the
  // service claimed. Paying with the claimed amount would end in the 409 tested above.
  EXPECT_EQ(p.value("amount_sats", 0), 250000) << send->body;
  EXPECT_EQ(p.value("service_amount_sats", 0), 1) << send->body;
  EXPECT_EQ(p.value("payment_id", ""), "inv1");
  // The second half of a paid send: the payment id from the 402 answer goes back with the
  // recipient, and the message is accepted.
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
  // Built outside the table so that the confirmed amount matches what kInvoice asks; otherwise the
  // row would test a refusal instead of the route.
  const std::string pay = J{{"invoice", kInvoice}, {"amount_sats", 250000}, {"confirm", true}}.dump();
  // The rows for funding show two sorts of failure: 502 when the backend itself fails, 404 for an
  // invoice id the server does not know. The last row posts to a path that exists for GET, which
  // gives 405 and not 404.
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
      {"GET", "/api/aliases", "", 200, R"({"aliases":[]})"},
      {"POST", "/api/aliases", R"({"label":"shop"})", 200, R"("label":"shop")"},
      {"POST", "/api/send", R"({"to":["bob@example.org"],"payment_id":"inv1"})", 200, R"("message_id":"sent1")"},
      {"GET", "/api/invoices/inv7", "", 200, R"({"id":"inv7","status":"PAID")"},
      {"GET", "/api/qr?text=x", "", 200, "<svg "},
      {"GET", "/api/wallet", "", 200, R"("balance_sats":250)"},
      {"POST", "/api/wallet/collect", "{}", 200, R"("balance_sats":250)"},
      {"POST", "/api/wallet/pay", pay, 200, R"("paid":true)"},
      {"POST", "/api/wallet/send", R"({"amount_sats":5,"confirm":true})", 200, R"("token":"cashuBexample")"},
      {"POST", "/api/wallet/receive", R"({"token":"cashuB"})", 200, R"("received_sats":7)"},
      {"POST", "/api/wallet/limits", R"({"per_payment_sats":3,"per_day_sats":4,"confirm":true})", 200,
       R"({"per_payment_sats":3,"per_day_sats":4})"},
      {"POST", "/api/wallet/fund", R"({"amount_sats":5})", 502, R"({"error":"no mint here"})"},
      {"GET", "/api/wallet/fund/q1", "", 404, R"({"error":"no such invoice"})"},
      {"POST", "/api/wallet", "{}", 405, "method not allowed"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    const std::string what = tc.method + " " + tc.path;
    // Any method other than GET and DELETE is sent as a POST, so a row with another method would
    // need its own branch here.
    auto r = tc.method == "GET"      ? c.Get(tc.path, bearer())
             : tc.method == "DELETE" ? c.Delete(tc.path, bearer())
                                     : c.Post(tc.path, bearer(), tc.body, "application/json");
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, tc.status) << what << ": " << r->body;
    // An empty answer is found at position 0 of any body, so for such a row the status alone is
    // checked.
    EXPECT_NE(r->body.find(tc.answer), std::string::npos) << what << ": " << r->body;
  }
}

// An <img> on another page can make a GET; none may change anything.
TEST_F(WebServer, NoGetChangesAnything) {
  auto c = client();
  // The list includes paths whose operation belongs to POST. The status is not compared, since
  // what matters here is that no counter moves.
  for (const char* p : {"/", "/api/mailbox", "/api/messages", "/api/messages/m1", "/api/aliases", "/api/wallet",
                        "/api/wallet/collect", "/api/wallet/pay", "/api/wallet/send", "/api/wallet/limits",
                        "/api/wallet/fund", "/api/send", "/api/invoices/inv7", "/api/wallet/fund/q1"}) {
    auto r = c.Get(p, bearer());
    ASSERT_TRUE(r) << p;
  }
  EXPECT_EQ(backend.collections, 0);
  EXPECT_EQ(backend.payments, 0);
  EXPECT_EQ(backend.aliasesMade, 0);
  // A POST to one of the same paths does move its counter, so the zeros above are not the result
  // of a counter that never works.
  auto r = c.Post("/api/wallet/collect", bearer(), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(backend.collections, 1);
}

TEST_F(WebServer, AnAliasMayHaveNoExpiry) {
  auto c = client();
  auto r = c.Post("/api/aliases", bearer(), R"({"ttl_hours":0,"label":"forever"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The 0 has to reach the backend unchanged: a default put in its place would show here, and so
  // would the initial -1 if no call were made.
  EXPECT_EQ(backend.lastTtl, 0);
  // Below zero is refused, so 0 is the one value that means no expiry.
  auto bad = c.Post("/api/aliases", bearer(), R"({"ttl_hours":-1})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Each limit holds from the header alone: none of these bodies is sent.
TEST_F(WebServer, LimitsHoldBeforeAnyBodyIsRead) {
  const std::string auth = "Authorization: Bearer " + session + "\r\n";
  // The first row announces 200 MiB without a session and expects 401, not 413: the session is
  // checked before the size. With a session, 2 MiB is already too much. The last row is an
  // ordinary request that must pass, so the refusals cannot come from how the heads are written.
  const struct {
    std::string request, status;
  } cases[] = {
      {rawHead("POST /api/aliases HTTP/1.1", "Content-Length: 209715200\r\n"), "HTTP/1.1 401"},
      {rawHead("POST /api/aliases HTTP/1.1", auth + "Content-Length: 2097152\r\n"), "HTTP/1.1 413"},
      {rawHead("GET /api/mailbox HTTP/1.1", auth + "X-Big: " + std::string(9000, 'a') + "\r\n"), "HTTP/1.1 431"},
      {rawHead("GET /api/mailbox HTTP/1.1",
               [&] {
                 // Seventy very short headers add only about 620 bytes, far fewer than the single
                 // 9000-byte header above, so here it is their number that must be refused.
                 std::string many = auth;
                 for (int i = 0; i < 70; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
                 return many;
               }()),
       "HTTP/1.1 431"},
      {rawHead("GET /api/mailbox HTTP/1.1", auth), "HTTP/1.1 200"},
  };
  for (const auto& tc : cases) EXPECT_EQ(exchange(server->port(), tc.request), tc.status) << tc.request.substr(0, 60);
  EXPECT_EQ(backend.aliasesMade, 0);
}

class WebServerQuickTimeouts : public WebServer {
  ServerOptions options() override {
    auto o = WebServer::options();
    // Only the header time is shortened; the rest comes from the base fixture, so the cut-off seen
    // in the test can be put down to this limit.
    o.limits.headerTime = std::chrono::milliseconds(300);
    return o;
  }
};

TEST_F(WebServerQuickTimeouts, AHeaderThatTricklesIsCutOff) {
  const int fd = connectTo(server->port());
  const auto start = std::chrono::steady_clock::now();
  bool open = true;
  // One byte every 50 ms for at most 2 s. The connection is never idle for 300 ms, so a timer
  // restarted by each byte would not close it; the limit has to cover the header as a whole.
  for (int i = 0; i < 40 && open; ++i) {
    open = sendAll(fd, "G") && ::recv(fd, nullptr, 0, MSG_DONTWAIT) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  char c;
  // recv also fails when its own 5 s run out, so this alone does not prove a cut-off. The time
  // check below does: waiting for that timeout would take longer than 3 s.
  const bool closed = ::recv(fd, &c, 1, 0) <= 0 || !open;
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// 64 open streams, 50 connections that trickle their header and four
// 200 MB bodies without a session: the API still answers at once, and the
// process stays small. A closed stream frees its place at once.
TEST_F(WebServer, UnderLoadTheApiAnswersAndMemoryStaysSmall) {
  const std::string streamRequest = rawHead("GET /api/events HTTP/1.1", "Authorization: Bearer " + session + "\r\n");
  // Waits for each stream's ready event before opening the next, so on return all n hold a place.
  // The caller must close the descriptors. ADD_FAILURE is used because a fatal assertion cannot
  // return from a lambda that yields a value.
  auto openStreams = [&](int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = connectTo(server->port());
      sendAll(fd, streamRequest);
      if (readUntil(fd, "event: ready").find("event: ready") == std::string::npos) ADD_FAILURE() << "stream " << i;
      fds.push_back(fd);
    }
    return fds;
  };
  auto streams = openStreams(64);
  // With 64 places taken the next stream is refused with 503, which shows that the limit is
  // reached and that the load below runs with every place in use.
  EXPECT_EQ(exchange(server->port(), streamRequest), "HTTP/1.1 503");

  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  load.emplace_back([&] {
    std::vector<int> trickles;
    for (int i = 0; i < 50; ++i) trickles.push_back(connectTo(server->port()));
    for (int i = 0; loading; ++i) {
      // Sends one character of the 27-character request line each round, then starts it again. An
      // empty line never appears, so the header stays unfinished however long this goes on.
      for (int fd : trickles) (void)::send(fd, "GET /api/mailbox HTTP/1.1\r\n" + (i % 27), 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : trickles) ::close(fd);
  });
  std::atomic<std::size_t> bodyBytes{0};
  for (int b = 0; b < 4; ++b)
    load.emplace_back([&] {
      const int fd = connectTo(server->port());
      // Announces 200 MiB without an Authorization header, so the server can refuse from the head
      // alone.
      sendAll(fd, rawHead("POST /api/wallet/pay HTTP/1.1", "Content-Length: 209715200\r\n"));
      const std::string chunk(64 * 1024, '\0');
      for (std::size_t sent = 0; loading && sent < 209715200; sent += chunk.size()) {
        // The loop ends when the server closes the connection, when loading turns false, or after
        // 3200 chunks of 64 KiB, the announced length.
        if (!sendAll(fd, chunk)) break;
        bodyBytes += chunk.size();
      }
      ::close(fd);
    });

  std::vector<double> ms;
  auto c = client();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get("/api/mailbox", bearer());
    // The time is taken before the result is checked, so it covers the whole call, connection
    // included where one has to be made.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both kinds of load thread watch this flag, so it must be cleared before they are joined.
  loading = false;
  for (auto& t : load) t.join();
  // Sorting puts the median in the middle and the slowest call last, where the limit of one second
  // is applied.
  std::sort(ms.begin(), ms.end());
  // This is the peak of the whole process, with the test's own clients in it. The 100 MiB allowed
  // is half of one announced body, so a server that gathered even one in memory would exceed it.
  const std::size_t peak = peakResidentKiB();
  std::printf(
      "under load: %zu API calls, median %.2f ms, slowest %.2f ms; peak resident %zu KiB; "
      "%zu body bytes pushed without a session\n",
      ms.size(), ms[ms.size() / 2], ms.back(), peak, bodyBytes.load());
  EXPECT_LT(ms.back(), 1000.0);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer's shadow memory and quarantine are no measure.)
  EXPECT_LT(peak, 100u * 1024);
#endif
  EXPECT_EQ(backend.payments, 0);

  for (int fd : streams) ::close(fd);
  // A short pause for the server to notice the closed sockets. All 64 places must then be free
  // again, or openStreams reports a failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto again = openStreams(64);
  for (int fd : again) ::close(fd);
}

TEST(WebServerBind, ListensOnTheLoopbackAddressOnly) {
  FakeBackend backend;
  // "localhost" and "::1" are refused as well, although they too mean this machine, and an empty
  // host is not taken as a default.
  for (const char* host : {"0.0.0.0", "::", "::1", "192.168.1.10", "localhost", ""}) {
    Server s(backend, ServerOptions{.host = host});
    auto r = s.bind();
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_NE(r.error().text().find("127.0.0.1 only"), std::string::npos) << r.error().text();
    // A refused bind leaves no port behind, so -1 also says that nothing is listening.
    EXPECT_EQ(s.port(), -1);
  }
  // Default options are the accepted case, which shows that the refusals above were caused by the
  // host.
  Server s(backend, ServerOptions{});
  ASSERT_TRUE(s.bind().has_value());
  EXPECT_GT(s.port(), 0);
  EXPECT_TRUE(s.loginUrl().starts_with(s.origin() + "/#code=")) << s.loginUrl();
}

}  // namespace
}  // namespace qb::web
