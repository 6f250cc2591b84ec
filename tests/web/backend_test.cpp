// The web's backend over a real account against quillbox-sandbox: the
// operations the page reaches, their answers as the server gives them, and
// that only the collect route collects.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cashu/bolt11.h"
#include "mailbox_wallet/mailbox_wallet.h"
#include "nostr/nip19.h"
#include "ops/account.h"
#include "support/sandbox_suite.h"
#include "support/temp_dir.h"
#include "web/server.h"

namespace qb::web {
namespace {

using J = nlohmann::json;

// Runs each test on a mailbox of its own: SetUp generates a new key, creates the mailbox for it in
// the sandbox and keeps the wallet file in a temporary directory. Requests made by get and post
// pass through Server, Backend and Account, so what a test sees is what the page would get.
class WebBackend : public test::SandboxSuite<WebBackend> {
 public:
  static std::vector<std::string> sandboxArgs() { return {"--create-pow", "4"}; }

 protected:
  // A fatal failure in the base SetUp returns from that function alone, so it is checked before
  // sandbox_ is used.
  void SetUp() override {
    SandboxSuite::SetUp();
    if (HasFatalFailure()) return;
    auto c = mail::Client::New(sandbox_->baseUrl(), nostr::encodeNsec(nostr::SecretKey::generate()));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client_.emplace(std::move(*c));
    auto box = client_->CreateMailbox(ctx_, "");
    ASSERT_TRUE(box.has_value()) << box.error().text();
    address_ = box->Addresses->front();
    // Client, account, backend and server are each built on the one before. The members are
    // declared in the same order, so destruction runs backwards and no layer goes before the one
    // built on it.
    account_.emplace(
        *client_, mailbox_wallet::Places{tmp_.path() + "/wallet.json", sandbox_->mintUrl(), sandbox_->coinperchUrl()});
    backend_ = accountBackend(*account_);
    server_ = std::make_unique<Server>(*backend_, ServerOptions{.pollHold = std::chrono::seconds(1)});
    ASSERT_TRUE(server_->bind().has_value());
    // run() gets its own thread because the test thread goes on to make the requests. bind() comes
    // first, so the port is known and a login URL can be built.
    serving_ = std::thread([this] { (void)server_->run(); });
    const std::string url = server_->loginUrl();
    // The login code is whatever follows "#code=", six characters long. It buys the session that
    // get and post send as a bearer token.
    auto r = http().Post("/api/login", {{"Origin", server_->origin()}},
                         J{{"code", url.substr(url.find("#code=") + 6)}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
    session_ = J::parse(r->body).value("session", "");
  }
  // server_ is still null when SetUp gave up early. The thread must be joined before serving_ is
  // destroyed, since destroying a joinable std::thread ends the process.
  void TearDown() override {
    if (server_) {
      server_->stop();
      serving_.join();
    }
  }

  httplib::Client http() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }
  // A wrong status is recorded but the body is still returned, so refusals such as 402 can be
  // examined. Parsing does not throw: a body that is not JSON comes back as a discarded value.
  J get(const std::string& path, int want = 200) {
    auto r = http().Get(path, {{"Authorization", "Bearer " + session_}});
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, want) << path << ": " << r->body;
    return J::parse(r->body, nullptr, false);
  }
  J post(const std::string& path, const J& body, int want = 200) {
    auto r = http().Post(path, {{"Authorization", "Bearer " + session_}}, body.dump(), "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, want) << path << ": " << r->body;
    return J::parse(r->body, nullptr, false);
  }

  Context ctx_ = Context::background();
  qb::testing::TempDir tmp_{"qb-web"};
  std::optional<mail::Client> client_;
  std::optional<ops::Account> account_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string address_, session_;
};

TEST_F(WebBackend, MailThroughTheServerOverTheRealAccount) {
  auto injected = sandbox_->inject(
      {{"to", address_}, {"from", "shop@example.com"}, {"subject", "Code"}, {"text", "Your code is 271828."}});
  ASSERT_TRUE(injected.has_value()) << injected.error().text();
  EXPECT_EQ(get("/api/mailbox")["addresses"][0], address_);
  const J list = get("/api/messages");
  ASSERT_EQ(list["messages"].size(), 1u) << list.dump();
  EXPECT_EQ(list["messages"][0]["id"], *injected);
  const J one = get("/api/messages/" + *injected);
  EXPECT_EQ(one["codes"], J::array({"271828"})) << one.dump();
  EXPECT_EQ(one["text"], "Your code is 271828.");
  // The quotes belong to the pattern: a key named exactly "html" is caught, while one such as
  // "has_html" is not.
  for (const char* never : {"sealed", "\"html\""}) EXPECT_EQ(one.dump().find(never), std::string::npos) << one.dump();

  // A new recipient costs a payment: the amount shown is the invoice's own.
  const J p = post("/api/send", {{"to", {"friend@example.com"}}, {"subject", "s"}, {"text", "t"}}, 402);
  auto inv = cashu::DecodeBolt11(p.value("invoice", ""));
  ASSERT_TRUE(inv.has_value()) << p.dump();
  // The invoice is decoded here independently, so an amount that differs from what it really asks
  // fails the test.
  EXPECT_EQ(p.value("amount_sats", 0u), *inv->SatsRoundedUp());
  EXPECT_FALSE(p.value("payment_id", "").empty());
  EXPECT_EQ(get("/api/invoices/" + p.value("payment_id", ""))["status"], "unpaid");
}

TEST_F(WebBackend, OnlyTheCollectRouteCollects) {
  EXPECT_EQ(get("/api/wallet")["exists"], false);
  // The wallet is set up on the account directly, between two looks through the server, so
  // "exists" must follow the account's state.
  ASSERT_TRUE(account_->SetupWallet(ctx_, false).has_value());
  const J before = get("/api/wallet");
  EXPECT_EQ(before["exists"], true);
  ASSERT_TRUE(sandbox_->payLightningAddress(before.value("lightning_address", ""), 60).has_value());
  EXPECT_EQ(get("/api/wallet")["balance_sats"], 0);  // looking collects nothing
  const J got = post("/api/wallet/collect", J::object());
  // The 60 sats arrive with this call: the view before it showed 0 although the payment had been
  // made, and the view after it keeps 60.
  EXPECT_EQ(got["collected_now_sats"], 60) << got.dump();
  EXPECT_EQ(got["balance_sats"], 60);
  EXPECT_EQ(get("/api/wallet")["balance_sats"], 60);
}

}  // namespace
}  // namespace qb::web
