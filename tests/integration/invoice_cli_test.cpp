// `wallet invoice` as a user runs it: the invoice first on standard output,
// paid by someone while the command waits, or later and collected by
// `wallet balance`.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli_fixture.h"

namespace qb::testing {
namespace {

using nlohmann::json;

class InvoiceCli : public CliFixture {
 protected:
  static void SetUpTestSuite() { startSandbox({"--create-pow", "4"}); }

  Account walletAccount(const std::string& name) {
    Account a = newAccount(name);
    initAccount(a);
    auto s = run(a, {"wallet", "setup", "--no-forward"});
    EXPECT_EQ(s.status, 0) << s.err;
    return a;
  }
  static std::string readFile(const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The request of the one unpaid mint quote for `amount` at the sandbox
  // mint, once the command under test has asked for it.
  static std::string awaitUnpaidQuote(std::uint64_t amount) {
    for (int i = 0; i < 1000; ++i) {
      auto r = sandbox_->control("GET", "/_control/mint/quotes");
      for (const auto& q : r.json["mint_quotes"])
        if (q["state"] == "UNPAID" && q["amount"] == amount) return q["request"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  // Questions about a mint quote's state since the log was last cleared.
  static int quoteStateRequests() {
    auto log = sandbox_->requests();
    EXPECT_TRUE(log.has_value());
    int n = 0;
    if (log)
      for (const auto& req : *log) n += req["route"] == "GET /mint/v1/mint/quote/bolt11/{id}";
    return n;
  }
  static void pay(const std::string& bolt11) {
    auto r = sandbox_->control("POST", "/_control/invoices/pay", {{"bolt11", bolt11}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(InvoiceCli, PaidWhileWaitingThenMintedIntoTheBalance) {
  Account a = walletAccount("payee");
  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  const auto start = std::chrono::steady_clock::now();
  ProgramResult r;
  std::thread command([&] { r = run(a, {"wallet", "invoice", "--timeout", "1m", "21"}); });
  const std::string bolt11 = awaitUnpaidQuote(21);
  EXPECT_TRUE(bolt11.starts_with("lnbcrt210n1")) << bolt11;
  // The wait holds no lock on the wallet: another command works meanwhile
  // (and sees the invoice recorded, unpaid).
  auto meanwhile = run(a, {"wallet", "balance"});
  EXPECT_EQ(meanwhile.status, 0) << meanwhile.err;
  EXPECT_EQ(json::parse(meanwhile.out, nullptr, false)["balance_sats"], 0) << meanwhile.out;
  if (!bolt11.empty()) pay(bolt11);
  command.join();
  // The wait pauses a second at least between questions: however long the
  // machine took, no more than one question per second waited, besides the
  // first one and the one `wallet balance` asked.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(quoteStateRequests(), 2 + waited.count()) << "waited " << waited.count() << " s";

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // off a terminal: no QR code, no countdown
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, nl), bolt11);
  auto j = json::parse(r.out.substr(nl + 1), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["paid"], true);
  EXPECT_EQ(j["amount_sats"], 21);
  EXPECT_EQ(j["balance_sats"], 21);
  EXPECT_EQ(readFile(a.walletFile).find("mint_quotes"), std::string::npos);
  EXPECT_EQ(runJson(a, {"wallet", "balance"})["balance_sats"], 21);
}

TEST_F(InvoiceCli, AWaitThatEndsEarlyIsCollectedByTheNextBalance) {
  Account a = walletAccount("late");
  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  auto r = run(a, {"wallet", "invoice", "--timeout", "3s", "13"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quillbox: invoice not paid within 3s; it stays recorded, and wallet balance collects it once paid\n");
  // Asked at 0, 1 and 3 seconds (pauses of 1 s, then 2 s), not in a loop.
  const int polls = quoteStateRequests();
  EXPECT_GE(polls, 2);
  EXPECT_LE(polls, 4);
  ASSERT_TRUE(r.out.starts_with("lnbcrt130n1")) << r.out;
  ASSERT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // the invoice alone
  EXPECT_NE(readFile(a.walletFile).find("\"mint_quotes\""), std::string::npos);

  EXPECT_EQ(runJson(a, {"wallet", "balance"})["collected_now_sats"], 0);  // not paid yet: kept
  pay(r.out.substr(0, r.out.size() - 1));
  auto bal = runJson(a, {"wallet", "balance"});
  EXPECT_EQ(bal["collected_now_sats"], 13);
  EXPECT_EQ(bal["balance_sats"], 13);
  EXPECT_EQ(readFile(a.walletFile).find("mint_quotes"), std::string::npos);
  EXPECT_EQ(runJson(a, {"wallet", "balance"})["collected_now_sats"], 0);
}

TEST_F(InvoiceCli, WrongArgumentsAndNoWallet) {
  Account a = walletAccount("args");
  const std::vector<std::vector<std::string>> usage = {
      {"wallet", "invoice"},
      {"wallet", "invoice", "0"},
      {"wallet", "invoice", "12abc"},
      {"wallet", "invoice", "5", "6"},
      {"wallet", "invoice", "--timeout", "soon", "5"},
  };
  for (const auto& args : usage) {
    auto r = run(a, args);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "") << args.back();
  }
  EXPECT_EQ(readFile(a.walletFile).find("mint_quotes"), std::string::npos);

  Account none = newAccount("none");
  initAccount(none);
  auto r = run(none, {"wallet", "invoice", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("wallet not set up"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// A token of the sandbox's second mint: refused as foreign, then moved over
// Lightning into the wallet's own mint with --mint-swap, the fees told first.
TEST_F(InvoiceCli, AForeignTokenMovesOverLightningWithMintSwap) {
  // Carol's wallet lives at the second mint, funded through an invoice there.
  Account carol = newAccount("carol");
  initAccount(carol);
  const std::map<std::string, std::optional<std::string>> atMint2 = {{"QUILLBOX_MINT", sandbox_->baseUrl() + "/mint2"}};
  ASSERT_EQ(run(carol, {"wallet", "restore"}, "", atMint2).status, 0);
  auto inv = run(carol, {"wallet", "invoice", "--timeout", "1s", "100"}, "", atMint2);
  ASSERT_TRUE(inv.out.starts_with("lnbcrt")) << inv.out << inv.err;
  pay(inv.out.substr(0, inv.out.find('\n')));
  auto funded = run(carol, {"wallet", "balance"}, "", atMint2);
  ASSERT_NE(funded.out.find("\"balance_sats\": 100"), std::string::npos) << funded.out << funded.err;
  auto token = run(carol, {"wallet", "send", "60"}, "", atMint2);
  ASSERT_EQ(token.status, 0) << token.err;

  Account a = walletAccount("mover");
  auto refused = run(a, {"wallet", "receive", token.out});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--mint-swap"), std::string::npos) << refused.err;

  auto moved = run(a, {"wallet", "receive", "--mint-swap", token.out});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_TRUE(moved.err.starts_with("quillbox: moving 60 sats from the mint " + sandbox_->baseUrl() + "/mint2: "))
      << moved.err;
  auto j = json::parse(moved.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << moved.out;
  EXPECT_EQ(j["amount_sats"], 60);
  EXPECT_EQ(j["state"], "PAID");
  EXPECT_GT(j["received_sats"].get<int>(), 0);
  EXPECT_EQ(j["received_sats"].get<int>() + j["fee_sats"].get<int>(), 60);
  EXPECT_EQ(j["balance_sats"], j["received_sats"]);
  EXPECT_EQ(runJson(a, {"wallet", "balance"})["balance_sats"], j["received_sats"]);

  // Spent at the second mint: the same token again moves nothing.
  auto again = run(a, {"wallet", "receive", "--mint-swap", token.out});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(runJson(a, {"wallet", "balance"})["balance_sats"], j["received_sats"]);
}

}  // namespace
}  // namespace qb::testing
