// The layer that joins the mailbox account to the wallet, against the
// sandbox's mail service, mint and Lightning-address service. Every request
// goes through a transport that records it and can answer a route itself,
// so the tests see the order of the calls and can make one service refuse.
#include "mailbox_wallet/mailbox_wallet.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "nostr/nip19.h"
#include "support/sandbox_suite.h"
#include "support/temp_dir.h"

namespace qb::mailbox_wallet {
namespace {

using nlohmann::json;

// "METHOD /path" of a request: no scheme, host or query.
std::string routeOf(const HttpRequest& req) {
  // The view is cut from the front and then the back, with no copy of the URL. For a GET of
  // "host:80/v1/mailbox?x=1" there is no scheme to drop, the host goes next and the query last,
  // which leaves "GET /v1/mailbox".
  std::string_view url = req.url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // find gives npos when the URL has no path, and substr would throw on that; min turns it into
  // the URL's length, so the path comes out empty.
  url = url.substr(std::min(url.find('/'), url.size()));
  url = url.substr(0, url.find('?'));
  return req.method + " " + std::string(url);
}

// Hands requests on to the default transport unless answer() has set a reply for their route. A
// request is logged before its reply is chosen, so a route that was made to fail still shows in
// routes() and count().
class RecordingTransport : public HttpTransport {
 public:
  // Every request on this route gets this answer instead of the service's.
  void answer(const std::string& route, long status, std::string body) {
    std::lock_guard g(mu_);
    // The key must be spelled as routeOf writes it, method included, or it matches no request. A
    // second answer for the same route replaces the first.
    canned_[route] = HttpResponse{status, std::move(body)};
  }
  // Drops the canned answers along with the route log, so services set to refuse go back to
  // answering for themselves. The requests vector keeps what it holds.
  void clear() {
    std::lock_guard g(mu_);
    routes_.clear();
    canned_.clear();
  }
  // The routes asked for so far, in order, keeping those that start with one of the prefixes.
  std::vector<std::string> routes(const std::vector<std::string>& prefixes) const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& r : routes_)
      for (const auto& p : prefixes)
        if (r.rfind(p, 0) == 0) {
          // rfind from position 0 is a starts-with test, so the empty prefix matches whatever was
          // asked. The break keeps a route that fits two prefixes from being listed twice.
          out.push_back(r);
          break;
        }
    return out;
  }
  std::size_t count(const std::string& route) const {
    std::lock_guard g(mu_);
    return std::count(routes_.begin(), routes_.end(), route);
  }
  std::vector<HttpRequest> requests;

  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req) override {
    {
      // The lock ends with this block, before the real round trip, so a slow service does not hold
      // up other threads that use the log.
      std::lock_guard g(mu_);
      requests.push_back(req);
      routes_.push_back(routeOf(req));
      if (auto it = canned_.find(routes_.back()); it != canned_.end()) return it->second;
    }
    return real_->roundTrip(ctx, req);
  }

 private:
  std::shared_ptr<HttpTransport> real_ = defaultTransport();
  // Mutable because routes() and count() are const and still have to lock.
  mutable std::mutex mu_;
  std::vector<std::string> routes_;
  std::map<std::string, HttpResponse> canned_;
};

// These are compared with routeOf's output and used as keys for answer(), so they hold the full
// path without a query.
const std::string kSetMint = "PATCH /coinperch/api/v2/user/mint";
const std::string kSetLock = "PATCH /coinperch/api/v2/user/lock";
const std::string kUserInfo = "GET /coinperch/api/v2/user/info";
const std::string kQuotes = "GET /coinperch/api/v2/wallet/quotes";
const std::string kMeltQuote = "POST /mint/v1/melt/quote/bolt11";
const std::string kGetMailbox = "GET /v1/mailbox";
const std::string kSetLightning = "PUT /v1/lightning";
// The message in this envelope comes back at the end of the error texts and the warning that the
// tests expect.
const std::string kEnvelopeError = R"({"error":true,"message":"service down"})";

class MailboxWallet : public test::SandboxSuite<MailboxWallet> {
 public:
  static std::vector<std::string> sandboxArgs() { return {"--create-pow", "4"}; }

 protected:
  void SetUp() override {
    SandboxSuite::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so the failure has
    // to be looked for here before sandbox_ is used.
    if (HasFatalFailure()) return;
    places_ = {dir_ + "/wallet.json", sandbox_->mintUrl(), sandbox_->coinperchUrl()};
    // The wallet's options and the mail client share one transport, so a single log shows the
    // order of calls across the services.
    opts_.transport = transport_;
    // A fresh key for each test gives it a mailbox of its own, though the tests of the suite use
    // the same sandbox.
    auto c = mail::Client::New(sandbox_->baseUrl(), nostr::encodeNsec(nostr::SecretKey::generate()));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client_.emplace(std::move(*c));
    client_->HTTP.transport = transport_;
    auto box = client_->CreateMailbox(ctx_, "");
    ASSERT_TRUE(box.has_value()) << box.error().text();
    addresses_ = box->Addresses;
    // Forgets the requests that made the mailbox, so a test's log starts with its own calls.
    transport_->clear();
  }

  // The Lightning-address service's and the mail service's requests, in order.
  std::vector<std::string> serviceRoutes() const {
    // Requests to the mint are left out, since their paths start with /mint.
    return transport_->routes({"PATCH /coinperch", "GET /coinperch", "GET /v1", "PUT /v1"});
  }

  // A bolt11 invoice of the mail service: the price of a new recipient.
  std::string invoice() {
    // Sending to a new recipient is expected to fail with status 402, and the invoice is read from
    // the body of that error. The attempt goes through the recording transport, so tests clear the
    // log after calling this.
    auto sent = client_->Send(ctx_, std::vector<std::string>{"friend@example.com"}, "s", "t", "", "", "", "");
    EXPECT_TRUE(sent.error.has_value());
    // ASSERT cannot be used in a function that returns a value; the checks are EXPECTs, and an
    // empty string tells the caller to stop.
    if (!sent.error) return "";
    const auto* api = sent.error->find<mail::APIError>();
    EXPECT_NE(api, nullptr);
    if (api == nullptr) return "";
    EXPECT_EQ(api->Status, 402) << api->Body;
    return json::parse(api->Body).value("invoice", "");
  }

  // Not gtest's SetUp: tests that need a wallet call it themselves. Forwarding is off. A failed
  // ASSERT leaves this helper only, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void setUp() {
    auto s = SetupWallet(*client_, places_, ctx_, false, opts_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    address_ = s->LightningAddress;
  }
  // Needs the address_ that setUp() stores. The sats wait at the Lightning-address service until a
  // wallet call collects them.
  void receive(std::uint64_t amount) { ASSERT_TRUE(sandbox_->payLightningAddress(address_, amount).has_value()); }

  Context ctx_ = Context::background();
  // Must stay above dir_, whose initialiser calls path() on it; members are built in the order
  // they are declared.
  qb::testing::TempDir tmp_{"qb-mw"};
  const std::string dir_ = tmp_.path();
  Places places_;
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  Options opts_;
  // Optional because the client comes from New() during SetUp, which can fail.
  std::optional<mail::Client> client_;
  std::optional<std::vector<std::string>> addresses_;
  std::string address_;
};

TEST_F(MailboxWallet, SetupSetsTheMintThenLocksThenChecksThenForwards) {
  auto s = SetupWallet(*client_, places_, ctx_, true, opts_);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // The order is the point: the mint and the lock are set and read back before the mailbox is told
  // to send payments to the address.
  EXPECT_EQ(serviceRoutes(), (std::vector<std::string>{kSetMint, kSetLock, kUserInfo, kGetMailbox, kSetLightning}));
  EXPECT_EQ(s->LightningAddress, client_->Npub() + "@127.0.0.1:" + std::to_string(sandbox_->port()));
  EXPECT_EQ(s->Mint, places_.Mint);
  EXPECT_TRUE(s->Locked);
  EXPECT_EQ(s->WalletFile, places_.WalletFile);
  EXPECT_EQ(s->Forwarding, addresses_);
  struct stat st;
  ASSERT_EQ(::stat(places_.WalletFile.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 lets the owner alone read and
  // write the wallet.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The address the mailbox forwards to is the wallet's.
  const auto& put = transport_->requests.back();
  // The last recorded request is the PUT, as the order checked above shows.
  EXPECT_EQ(json::parse(put.body)["address"], s->LightningAddress) << put.body;

  // Once forwarding is set, a second setup reports it and leaves it alone.
  transport_->clear();
  auto again = SetupWallet(*client_, places_, ctx_, true, opts_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(serviceRoutes(), (std::vector<std::string>{kSetMint, kSetLock, kUserInfo, kGetMailbox}));
  EXPECT_EQ(again->Forwarding, addresses_);
}

TEST_F(MailboxWallet, SetupRefusesToGoOnWhenTheServiceDoesNotTakeItsSettings) {
  const std::string userOtherMint =
      R"({"error":false,"data":{"user":{"pubkey":"p","mintUrl":"https://other.mint/","lockQuote":true}}})";
  // The mint is the right one apart from a trailing slash, so the missing lock is the one setting
  // that can cause the refusal. The expected text prints the mint without that slash.
  const std::string userUnlocked =
      json{{"error", false},
           {"data", {{"user", {{"pubkey", "p"}, {"mintUrl", places_.Mint.text() + "/"}, {"lockQuote", false}}}}}}
          .dump();
  struct Case {
    const char* name;
    std::string route, body;
    long status;
    std::string wantError;
    std::vector<std::string> wantRoutes;
  };
  // The lock case answers 200 with "error" true, so the envelope's flag has to count as a refusal
  // and not just the HTTP status. The last two cases accept both settings and then report
  // different ones.
  const Case cases[] = {
      {"mint refused",
       kSetMint,
       kEnvelopeError,
       500,
       "coinperch: set mint: coinperch PATCH /api/v2/user/mint: 500 service down",
       {kSetMint}},
      {"lock refused",
       kSetLock,
       kEnvelopeError,
       200,
       "coinperch: lock payments to your key: coinperch PATCH /api/v2/user/lock: 200 service down (refusing to "
       "continue unlocked)",
       {kSetMint, kSetLock}},
      {"another mint kept",
       kUserInfo,
       userOtherMint,
       200,
       "coinperch did not apply settings (mint https://other.mint, locked true)",
       {kSetMint, kSetLock, kUserInfo}},
      {"left unlocked",
       kUserInfo,
       userUnlocked,
       200,
       "coinperch did not apply settings (mint " + places_.Mint.text() + ", locked false)",
       {kSetMint, kSetLock, kUserInfo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's canned answer, which would otherwise stop this setup at the
    // wrong step.
    transport_->clear();
    transport_->answer(c.route, c.status, c.body);
    auto s = SetupWallet(*client_, places_, ctx_, true, opts_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.wantError);
    EXPECT_EQ(serviceRoutes(), c.wantRoutes);  // the mailbox is never asked to forward
  }
  // A service that cannot show its settings is not a refusal: they were taken.
  transport_->clear();
  transport_->answer(kUserInfo, 503, kEnvelopeError);
  auto s = SetupWallet(*client_, places_, ctx_, false, opts_);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // The fourth argument was false, so no forwarding is reported and the mailbox is not asked about
  // it.
  EXPECT_FALSE(s->Forwarding.has_value());
  EXPECT_EQ(serviceRoutes(), (std::vector<std::string>{kSetMint, kSetLock, kUserInfo}));
}

TEST_F(MailboxWallet, BalanceCollectsWhatWasPaidAndWarnsWhenItCannot) {
  ASSERT_NO_FATAL_FAILURE(setUp());
  receive(300);

  // The service down: the balance still comes, the payment stays to collect.
  transport_->answer(kQuotes, 503, kEnvelopeError);
  auto down = WalletBalance(*client_, places_, ctx_, opts_);
  ASSERT_TRUE(down.has_value()) << down.error().text();
  EXPECT_EQ(down->Balance, 0u);
  EXPECT_EQ(down->Collected, 0u);
  EXPECT_EQ(down->Warning,
            "could not collect all incoming payments: coinperch GET /api/v2/wallet/quotes: 503 service down");
  EXPECT_EQ(down->LightningAddress, address_);

  transport_->clear();
  auto up = WalletBalance(*client_, places_, ctx_, opts_);
  ASSERT_TRUE(up.has_value()) << up.error().text();
  EXPECT_EQ(up->Balance, 300u);
  EXPECT_EQ(up->Collected, 300u);
  EXPECT_EQ(up->Warning, "");
  auto again = WalletBalance(*client_, places_, ctx_, opts_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->Balance, 300u);
  // The 300 sats were taken in by the call before, so they stay in the balance and are not counted
  // as collected again.
  EXPECT_EQ(again->Collected, 0u);
}

TEST_F(MailboxWallet, PayCollectsFirstOnlyFromAnEmptyWallet) {
  ASSERT_NO_FATAL_FAILURE(setUp());
  receive(100);
  std::string first = invoice();
  ASSERT_FALSE(first.empty());
  transport_->clear();
  // The wallet file holds nothing yet while 100 sats wait at the service, so the quotes must be
  // fetched before the mint is asked to price the payment.
  auto paid = PayInvoice(*client_, places_, ctx_, first, opts_);
  ASSERT_TRUE(paid.has_value()) << paid.error().text();
  EXPECT_TRUE(paid->Paid);
  EXPECT_EQ(transport_->routes({kQuotes, kMeltQuote}), (std::vector<std::string>{kQuotes, kMeltQuote}));
  // The second half needs sats left over, or the next payment would also start from an empty
  // wallet.
  ASSERT_GT(paid->Balance, 0u);

  // Money left: the Lightning-address service is not asked.
  std::string second = invoice();
  ASSERT_FALSE(second.empty());
  transport_->clear();
  auto again = PayInvoice(*client_, places_, ctx_, second, opts_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(transport_->count(kQuotes), 0u);
  EXPECT_EQ(transport_->count(kMeltQuote), 1u);
}

// Paying from an empty wallet asks the Lightning-address service first; a
// refused invoice is refused before that, and before any settling.
TEST_F(MailboxWallet, ARefusedInvoiceMakesNoRequest) {
  ASSERT_NO_FATAL_FAILURE(setUp());
  std::string good = invoice();
  ASSERT_FALSE(good.empty());
  transport_->clear();
  // Dropping the last character breaks the bech32 checksum, which can be seen without asking a
  // service.
  auto p = PayInvoice(*client_, places_, ctx_, good.substr(0, good.size() - 1), opts_);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "invoice refused, nothing was paid: bolt11: bad checksum");
  // The empty prefix matches whatever was asked, so an empty list means no request went out.
  EXPECT_TRUE(transport_->routes({""}).empty());
}

TEST_F(MailboxWallet, WithoutAWalletNothingIsAsked) {
  auto b = WalletBalance(*client_, places_, ctx_, opts_);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(IsNoWallet(b.error()));
  // The text is no usable invoice either, yet the error is the missing wallet: that check comes
  // first.
  auto p = PayInvoice(*client_, places_, ctx_, "lnsb1x", opts_);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(IsNoWallet(p.error()));
  EXPECT_TRUE(transport_->routes({""}).empty());
  EXPECT_FALSE(std::filesystem::exists(places_.WalletFile));
}

}  // namespace
}  // namespace qb::mailbox_wallet
