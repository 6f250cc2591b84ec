// The wallet commands against the sandbox's mint and Lightning-address
// service, as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cashu/token.h"
#include "cli_fixture.h"

namespace qb::testing {
namespace {

using nlohmann::json;

class WalletCli : public CliFixture {
 protected:
  static void SetUpTestSuite() { startSandbox({"--create-pow", "4"}); }

  static std::string readFile(const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Pays amount sats to the account's Lightning address at the sandbox.
  void receive(const std::string& lightningAddress, std::uint64_t amount) {
    auto r = sandbox_->control("POST", "/_control/coinperch/pay", {{"to", lightningAddress}, {"amount", amount}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A 402 invoice of the mail service, sent by `who` to a fresh recipient.
  std::string invoiceFor(const Account& who) {
    auto other = newAccount("to" + std::to_string(counter_++));
    std::string to = initAccount(other)["addresses"][0];
    auto r = run(who, {"send", "--to", to, "--text", "hi"});
    EXPECT_EQ(r.status, 1);
    return json::parse(r.out)["invoice"];
  }
  int counter_ = 0;
};

TEST_F(WalletCli, SetupReceiveAndPay) {
  auto a = newAccount("a");
  auto box = initAccount(a, "walleter");
  auto setup = run(a, {"wallet", "setup"});
  ASSERT_EQ(setup.status, 0) << setup.err;
  auto s = json::parse(setup.out);
  std::string npub = box["npub"];
  EXPECT_EQ(s["lightning_address"], npub + "@127.0.0.1:" + std::to_string(sandbox_->port()));
  EXPECT_EQ(s["mint"], sandbox_->baseUrl() + "/mint");
  EXPECT_EQ(s["payments_locked_to_your_key"], true);
  EXPECT_EQ(s["wallet_file"], a.walletFile);
  EXPECT_EQ(s["also_receives_at"], box["addresses"]);
  EXPECT_EQ(s["note"],
            "Optional convenience wallet. Anyone can pay your Lightning address; run wallet balance to collect. Back "
            "up your key file: it restores both mailbox and wallet. The mint is custodial and in beta: keep small "
            "amounts only.");
  // "Limits" (capital L) sits between "also_receives_at" and "note".
  auto limitsAt = setup.out.find("\"Limits\"");
  EXPECT_LT(setup.out.find("\"also_receives_at\""), limitsAt);
  EXPECT_LT(limitsAt, setup.out.find("\"note\""));
  struct stat st;
  ASSERT_EQ(::stat(a.walletFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  receive(s["lightning_address"], 300);
  auto bal = runJson(a, {"wallet", "balance"});
  EXPECT_EQ(bal["balance_sats"], 300);
  EXPECT_EQ(bal["collected_now_sats"], 300);
  EXPECT_FALSE(bal.contains("warning"));
  EXPECT_EQ(runJson(a, {"wallet", "balance"})["collected_now_sats"], 0);

  auto paid = runJson(a, {"wallet", "pay", invoiceFor(a)});
  EXPECT_EQ(paid["paid"], true);
  EXPECT_EQ(paid["amount_sats"], 21);
  EXPECT_EQ(paid["state"], "PAID");
  EXPECT_LT(paid["balance_sats"].get<int>(), 300 - 21 + 1);
  EXPECT_FALSE(paid.contains("warning")) << paid;  // the preimage proves the payment

  // Setup again: the file keeps its proofs, the forwarding is reported as it is.
  auto again = runJson(a, {"wallet", "setup"});
  EXPECT_EQ(again["also_receives_at"], box["addresses"]);
  EXPECT_EQ(runJson(a, {"wallet", "balance"})["balance_sats"], paid["balance_sats"]);

  // Restore into a fresh file finds the same balance, and prints balance first.
  auto fresh = a;
  fresh.walletFile = a.walletFile + ".restored";
  auto restored = run(fresh, {"wallet", "restore"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_LT(restored.out.find("balance_sats"), restored.out.find("restored_sats"));
  EXPECT_EQ(json::parse(restored.out)["balance_sats"], paid["balance_sats"]);
}

// send --pay: a 402 paid from the wallet once, within its limits, and the
// send made again; a refused payment and a bounce both leave the payment id.
TEST_F(WalletCli, SendPayPaysTheInvoiceOnceWithinTheLimits) {
  auto a = newAccount("a");
  initAccount(a);
  auto setup = runJson(a, {"wallet", "setup", "--no-forward"});
  receive(setup["lightning_address"], 100);
  auto balance = [&] { return runJson(a, {"wallet", "balance"})["balance_sats"].get<int>(); };
  ASSERT_EQ(balance(), 100);
  auto b = newAccount("b");
  std::string to = initAccount(b)["addresses"][0];

  // Over the per-payment limit: nothing paid, the 402 and its id printed.
  runJson(a, {"wallet", "limits", "--per-payment", "10"});
  auto refused = run(a, {"send", "--pay", "--to", to, "--text", "hi"});
  EXPECT_EQ(refused.status, 1);
  std::string refusedID = json::parse(refused.out)["payment_id"];
  EXPECT_TRUE(refused.err.starts_with("quillbox: quillbox: 402 payment required; the wallet did not pay it: "))
      << refused.err;
  EXPECT_NE(refused.err.find("Its payment id is " + refusedID +
                             ": once the invoice is paid, run the same command "
                             "with --payment-id " +
                             refusedID + "\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(balance(), 100);

  // Within the limits, to an address that does not exist: paid once, and
  // the bounce says the id stays usable.
  runJson(a, {"wallet", "limits", "--per-payment", "100"});
  auto bounced = run(a, {"send", "--pay", "--to", "nobody-here@sandbox.test", "--text", "hi"});
  EXPECT_EQ(bounced.status, 1);
  auto bounce = json::parse(bounced.out);
  EXPECT_EQ(bounce["error"], "delivery failed for every recipient");
  const auto idAt = bounced.err.find("; the payment id ");
  ASSERT_NE(idAt, std::string::npos) << bounced.err;
  const std::string paidID = bounced.err.substr(idAt + 17, bounced.err.find(' ', idAt + 17) - idAt - 17);
  EXPECT_EQ(bounced.err, "quillbox: quillbox: 502 delivery failed for every recipient; the payment id " + paidID +
                             " stays usable: send again with --payment-id " + paidID + " (to another recipient)\n");
  const int afterPaying = balance();
  EXPECT_LE(afterPaying, 100 - 21);

  // The same id takes the mail to another recipient, with no new payment.
  auto sent = runJson(a, {"send", "--payment-id", paidID, "--to", to, "--text", "hi"});
  EXPECT_EQ(sent["paid_sats"], 21);
  EXPECT_EQ(sent["payment_id"], paidID);
  EXPECT_EQ(balance(), afterPaying);
  // Now a known recipient: --pay has nothing to pay.
  auto again = runJson(a, {"send", "--pay", "--to", to, "--text", "again"});
  EXPECT_FALSE(again.contains("paid_sats"));
  EXPECT_EQ(balance(), afterPaying);

  // A fresh recipient within the limits: paid and sent in one command.
  auto c = newAccount("c");
  std::string third = initAccount(c)["addresses"][0];
  auto paidSend = runJson(a, {"send", "--pay", "--to", third, "--text", "hi"});
  EXPECT_EQ(paidSend["paid_sats"], 21);
  EXPECT_LE(balance(), afterPaying - 21);
  EXPECT_EQ(runJson(c, {"ls"})["messages"].size(), 1u);
}

TEST_F(WalletCli, PayFromAnEmptyWalletCollectsFirst) {
  auto a = newAccount("a");
  initAccount(a);
  auto setup = runJson(a, {"wallet", "setup", "--no-forward"});
  EXPECT_FALSE(setup.contains("also_receives_at"));
  receive(setup["lightning_address"], 100);
  auto paid = runJson(a, {"wallet", "pay", invoiceFor(a)});
  EXPECT_EQ(paid["paid"], true);
}

// A mint that says PAID but answers a preimage that is not the invoice's:
// the spend is booked (the proofs are gone) and the user is told.
TEST_F(WalletCli, PaidMeltWithAWrongPreimageIsBookedWithAWarning) {
  auto a = newAccount("a");
  initAccount(a);
  auto setup = runJson(a, {"wallet", "setup", "--no-forward"});
  receive(setup["lightning_address"], 100);
  ASSERT_EQ(runJson(a, {"wallet", "balance"})["balance_sats"], 100);
  std::string invoice = invoiceFor(a);
  ASSERT_TRUE(sandbox_->setMint({{"wrong_preimage", true}}));
  auto paid = run(a, {"wallet", "pay", invoice});
  ASSERT_TRUE(sandbox_->setMint({{"wrong_preimage", false}}));
  ASSERT_EQ(paid.status, 0) << paid.err;
  auto r = json::parse(paid.out);
  EXPECT_EQ(r["paid"], true);
  EXPECT_NE(r.value("warning", "").find("does not match the invoice's payment hash"), std::string::npos) << r;
  EXPECT_NE(paid.err.find("quillbox: warning: the preimage the mint returned does not match"), std::string::npos)
      << paid.err;
  EXPECT_EQ(runJson(a, {"wallet", "balance"})["balance_sats"], r["balance_sats"]);
  EXPECT_LT(r["balance_sats"].get<int>(), 100 - 21 + 1);
}

TEST_F(WalletCli, LimitsCommand) {
  auto a = newAccount("a");
  initAccount(a);
  auto none = run(a, {"wallet", "limits", "--per-day", "5"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "quillbox: wallet not set up (run wallet setup); it is optional \xe2\x80\x94 any Lightning wallet can pay "
            "quillbox invoices\n");
  EXPECT_FALSE(std::filesystem::exists(a.walletFile));
  EXPECT_FALSE(std::filesystem::exists(a.walletFile + ".lock"));

  runJson(a, {"wallet", "setup", "--no-forward"});
  std::string before = readFile(a.walletFile);
  EXPECT_EQ(runJson(a, {"wallet", "limits"}), (json{{"per_payment_sats", 100}, {"per_day_sats", 1000}}));
  EXPECT_EQ(readFile(a.walletFile), before);
  EXPECT_EQ(runJson(a, {"wallet", "limits", "--per-day", "5000"}),
            (json{{"per_payment_sats", 100}, {"per_day_sats", 5000}}));
  EXPECT_EQ(runJson(a, {"wallet", "limits", "-per-payment=0x10"}),
            (json{{"per_payment_sats", 16}, {"per_day_sats", 5000}}));

  // A payment over the per-payment limit is refused before anything moves.
  receive(runJson(a, {"wallet", "balance"})["lightning_address"], 200);
  runJson(a, {"wallet", "balance"});
  std::string held = readFile(a.walletFile);
  auto refused = run(a, {"wallet", "pay", invoiceFor(a)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("exceeds the per-payment limit of 16 sats (the wallet owner can raise it with: quillbox "
                             "wallet limits)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(readFile(a.walletFile), held);
}

TEST_F(WalletCli, BadInputAndServicesDown) {
  auto a = newAccount("a");
  initAccount(a);
  // No wallet: balance and pay say so.
  for (std::vector<std::string> args : {std::vector<std::string>{"wallet", "balance"}, {"wallet", "pay", "lnsb1x"}}) {
    auto r = run(a, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quillbox: wallet not set up", 0), 0u);
  }
  runJson(a, {"wallet", "setup", "--no-forward"});

  // The Lightning-address service down: the balance still comes, with a warning.
  auto down = run(a, {"wallet", "balance"}, "", {{"QUILLBOX_COINPERCH_URL", "http://127.0.0.1:1"}});
  ASSERT_EQ(down.status, 0) << down.err;
  auto d = json::parse(down.out);
  EXPECT_EQ(d["balance_sats"], 0);
  EXPECT_EQ(d["warning"].get<std::string>().rfind("could not collect all incoming payments: ", 0), 0u);
  EXPECT_EQ(d["lightning_address"].get<std::string>().substr(d["lightning_address"].get<std::string>().find('@')),
            "@127.0.0.1:1");
  // A Lightning-address service location that is no URL is refused before
  // anything is sent.
  auto nohost = run(a, {"wallet", "balance"}, "", {{"QUILLBOX_COINPERCH_URL", "not a url"}});
  EXPECT_EQ(nohost.status, 1);
  EXPECT_EQ(nohost.out, "");
  EXPECT_EQ(nohost.err,
            "quillbox: QUILLBOX_COINPERCH_URL \"not a url\" is not a URL: it holds a space or a control character\n");

  // A flag-looking invoice is an invoice: the wallet refuses it unread by the mint.
  auto dash = run(a, {"wallet", "pay", "-x"});
  EXPECT_EQ(dash.status, 1);
  EXPECT_EQ(dash.err.rfind("quillbox: invoice refused, nothing was paid: bolt11: no separator", 0), 0u) << dash.err;

  // A wallet file that is not JSON is reported and left alone.
  { std::ofstream(a.walletFile) << "{not json"; }
  auto broken = run(a, {"wallet", "limits"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("quillbox: wallet file: ", 0), 0u) << broken.err;
  EXPECT_EQ(readFile(a.walletFile), "{not json");
}

// The requests since the log was cleared, and the round trips they took: a
// delay fault holds every request kDelayMs, so one sent after an answer
// starts at least kDelayMs after the request it waited for, and requests
// sent together start well within that of each other.
constexpr int kDelayMs = 100;
struct Trips {
  int requests = 0;
  int roundTrips = 0;
};
Trips tripsOf(const nlohmann::json& log) {
  std::vector<long long> starts;  // microseconds into the day, UTC
  for (const auto& e : log) {
    const std::string t = e["time"];  // 2026-12-18T12:00:00.123456Z
    const auto at = t.find('T');
    long long us = (std::stoll(t.substr(at + 1, 2)) * 3600 + std::stoll(t.substr(at + 4, 2)) * 60 +
                    std::stoll(t.substr(at + 7, 2))) *
                   1000000;
    if (t[at + 9] == '.') {
      std::string frac = t.substr(at + 10, t.size() - at - 11);
      frac.resize(6, '0');
      us += std::stoll(frac);
    }
    starts.push_back(us);
  }
  std::sort(starts.begin(), starts.end());
  Trips out{static_cast<int>(starts.size()), 0};
  long long groupStart = 0;
  for (long long s : starts)
    if (out.roundTrips == 0 || s - groupStart >= (kDelayMs - 10) * 1000) {
      ++out.roundTrips;
      groupStart = s;
    }
  return out;
}

// The wallet commands at the protocol's fewest round trips, counted in the
// sandbox's log: with the keys of the mint's keyset kept in the cache
// folder (warm) a payment that needs a swap makes 4 requests in 3 round
// trips (the melt quote beside the keyset list, the swap, the melt), a
// send and a receive 2 each; with the folder empty (cold) each needs one
// request more, for the keys. A cache file changed since is refused and
// the keys fetched again.
TEST_F(WalletCli, WalletCommandsMakeTheFewestRequests) {
  // a pays and receives; s sends (its 2000 sats in pieces that make no 21,
  // so each send needs a swap); b sends the tokens a receives.
  auto a = newAccount("rt-a"), b = newAccount("rt-b"), s = newAccount("rt-s");
  for (const Account* who : {&a, &b, &s}) {
    initAccount(*who);
    receive(runJson(*who, {"wallet", "setup", "--no-forward"})["lightning_address"], who == &s ? 2000 : 300);
    runJson(*who, {"wallet", "balance"});
  }
  const std::string cache = home_ + "/.cache/quillbox";

  std::string token, invoice;
  struct Row {
    const char* name;
    const Account* who;
    std::function<void()> before;  // untimed: what the command needs
    std::vector<std::string> args;
    const std::string* input;
    int requests, roundTrips;  // at most, warm; cold: one request more
  };
  const Row rows[] = {
      {"wallet pay", &a, [&] { invoice = invoiceFor(a); }, {"wallet", "pay", "-"}, nullptr, 4, 3},
      {"wallet send 21", &s, [] {}, {"wallet", "send", "21"}, nullptr, 2, 2},
      {"wallet receive",
       &a,
       [&] {
         auto sent = run(b, {"wallet", "send", "13"});
         ASSERT_EQ(sent.status, 0) << sent.err;
         token = sent.out;
       },
       {"wallet", "receive"},
       &token,
       2,
       2},
  };
  for (bool cold : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (cold ? ", cold" : ", warm"));
      row.before();
      std::vector<std::string> args = row.args;
      if (args.back() == "-") args.back() = invoice;
      const std::uint64_t balance = runJson(*row.who, {"wallet", "balance"})["balance_sats"];
      if (cold) std::filesystem::remove_all(cache);
      ASSERT_TRUE(sandbox_->clearRequests());
      ASSERT_TRUE(sandbox_->addFault({{"route", "*"}, {"action", "delay"}, {"delay_ms", kDelayMs}, {"times", 100}}));
      auto r = run(*row.who, args, row.input ? *row.input : "");
      ASSERT_TRUE(sandbox_->clearFaults());
      ASSERT_EQ(r.status, 0) << r.err;
      auto log = sandbox_->requests();
      ASSERT_TRUE(log);
      const Trips t = tripsOf(*log);
      std::string routes;
      for (const auto& e : *log) routes += e["route"].get<std::string>() + "; ";
      EXPECT_LE(t.requests, row.requests + (cold ? 1 : 0)) << routes;
      EXPECT_LE(t.roundTrips, row.roundTrips + (cold ? 1 : 0)) << routes;
      EXPECT_GE(t.requests, 2) << "a swap was needed: " << routes;
      EXPECT_NE(runJson(*row.who, {"wallet", "balance"})["balance_sats"], balance) << "the command did its work";
    }
  }

  // The kept keys: owner-only, and read only while they hash to their id.
  auto three = run(b, {"wallet", "send", "3"});
  ASSERT_EQ(three.status, 0) << three.err;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache)) {
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string kept = readFile(files[0]);
  auto keys = nlohmann::json::parse(kept);
  auto first = keys["keys"].begin();
  std::string changed = first->get<std::string>();
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  *first = changed;
  { std::ofstream(files[0], std::ios::trunc) << keys.dump(); }
  ASSERT_TRUE(sandbox_->clearRequests());
  auto got = run(a, {"wallet", "receive"}, three.out);  // a swap: the keys are needed
  ASSERT_EQ(got.status, 0) << got.err;
  auto log = sandbox_->requests();
  ASSERT_TRUE(log);
  int keyFetches = 0;
  for (const auto& e : *log) keyFetches += e["route"] == "GET /mint/v1/keys/{id}";
  EXPECT_EQ(keyFetches, 1) << "the changed file was taken for the keys";
  EXPECT_EQ(nlohmann::json::parse(readFile(files[0])), nlohmann::json::parse(kept)) << "written again as fetched";
}

// An empty --lock (a script's empty variable) would make a token anyone can
// take, and --refund-after without --lock would be ignored: both are usage
// errors, refused before the wallet or any service is touched.
TEST_F(WalletCli, AnEmptyLockAndARefundDelayWithoutALockAreUsageErrors) {
  auto a = newAccount("ue");
  initAccount(a);
  receive(runJson(a, {"wallet", "setup", "--no-forward"})["lightning_address"], 50);
  runJson(a, {"wallet", "balance"});
  const std::string held = readFile(a.walletFile);
  ASSERT_TRUE(sandbox_->clearRequests());
  for (std::vector<std::string> args : {std::vector<std::string>{"wallet", "send", "--lock", "", "5"},
                                        {"wallet", "send", "--lock=", "5"},
                                        {"wallet", "send", "--refund-after", "2d", "5"},
                                        {"wallet", "send", "--reclaim", "--refund-after", "2d"}}) {
    auto r = run(a, args);
    EXPECT_EQ(r.status, 2) << args[2];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(a.walletFile), held);
  auto log = sandbox_->requests();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty()) << log->dump();
}

TEST_F(WalletCli, RestoreCreatesTheWalletWithTheConfiguredMint) {
  auto a = newAccount("a");
  initAccount(a);
  auto r = run(a, {"wallet", "restore"}, "", {{"QUILLBOX_MINT", sandbox_->baseUrl() + "/mint//"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"balance_sats\": 0,\n  \"restored_sats\": 0\n}\n");
  auto state = json::parse(readFile(a.walletFile));
  EXPECT_EQ(state["mint"], sandbox_->baseUrl() + "/mint");
}

}  // namespace
// Alice sends Bob a token, as the two would type it: the token alone on
// standard output, Bob takes it in from standard input, and each balance
// says where the value is.
TEST_F(WalletCli, SendAndReceiveATokenBetweenAccounts) {
  auto alice = newAccount("alice");
  auto bob = newAccount("bob");
  initAccount(alice);
  initAccount(bob);
  auto setup = runJson(alice, {"wallet", "setup", "--no-forward"});
  runJson(bob, {"wallet", "setup", "--no-forward"});
  receive(setup["lightning_address"], 200);

  auto sent = run(alice, {"wallet", "send", "--memo", "for you \x1b[2J", "50"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(sent.out.rfind("cashuB", 0), 0u) << sent.out;
  EXPECT_EQ(sent.out.find('\n'), sent.out.size() - 1) << "the token alone, on one line";
  EXPECT_NE(sent.err.find("a token of 50 sats"), std::string::npos) << sent.err;
  // "fee 1 sat", "fee 2 sats": the unit agrees with the number.
  const auto feeAt = sent.err.find("(fee ");
  ASSERT_NE(feeAt, std::string::npos) << sent.err;
  const int fee = std::stoi(sent.err.substr(feeAt + 5));
  const std::string feeText = "(fee " + std::to_string(fee) + (fee == 1 ? " sat)" : " sats)");
  EXPECT_EQ(sent.err.substr(feeAt, feeText.size()), feeText) << sent.err;
  auto bal = runJson(alice, {"wallet", "balance"});
  EXPECT_EQ(bal["sent_unclaimed_sats"], 50);
  EXPECT_LE(bal["balance_sats"].get<int>(), 150);

  auto got = runJson(bob, {"wallet", "receive"}, sent.out);
  EXPECT_EQ(got["amount_sats"], 50);
  EXPECT_EQ(got["received_sats"].get<int>() + got["fee_sats"].get<int>(), 50);
  EXPECT_EQ(got["balance_sats"], got["received_sats"]);
  EXPECT_EQ(got["mint"], sandbox_->mintUrl());
  EXPECT_EQ(got["memo"], "for you \x1b[2J");
  EXPECT_EQ(runJson(bob, {"wallet", "balance"})["balance_sats"], got["balance_sats"]);
  // Claimed: Alice's balance no longer reports it.
  EXPECT_FALSE(runJson(alice, {"wallet", "balance"}).contains("sent_unclaimed_sats"));

  // The same token again: the mint's word, nothing changes.
  std::string held = readFile(bob.walletFile);
  auto twice = run(bob, {"wallet", "receive", sent.out});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("token already spent"), std::string::npos) << twice.err;
  EXPECT_EQ(readFile(bob.walletFile), held);

  // A version-3 token nobody takes in comes back with --reclaim.
  auto v3 = run(alice, {"wallet", "send", "--v3", "10"});
  ASSERT_EQ(v3.status, 0) << v3.err;
  EXPECT_EQ(v3.out.rfind("cashuA", 0), 0u) << v3.out;
  auto back = runJson(alice, {"wallet", "send", "--reclaim"});
  EXPECT_GE(back["reclaimed_sats"].get<int>(), 9);
  EXPECT_EQ(back["claimed_by_receivers_sats"], 0);
  EXPECT_EQ(runJson(alice, {"wallet", "balance"})["balance_sats"], back["balance_sats"]);

  // Usage errors: no amount, an amount that is not a number, reclaim with one.
  for (std::vector<std::string> args : {std::vector<std::string>{"wallet", "send"},
                                        {"wallet", "send", "--reclaim", "5"},
                                        {"wallet", "receive", "a", "b"}})
    EXPECT_EQ(run(alice, args).status, 2) << args.back();
  auto bad = run(alice, {"wallet", "send", "5x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("whole number of sats"), std::string::npos) << bad.err;
}

TEST_F(WalletCli, ATokenLockedToAMailboxAddressOnlyItsOwnerTakesIn) {
  auto alice = newAccount("lalice"), bob = newAccount("lbob"), carol = newAccount("lcarol");
  initAccount(alice);
  const std::string bobNpub = initAccount(bob)["npub"];
  initAccount(carol);
  auto setup = runJson(alice, {"wallet", "setup", "--no-forward"});
  runJson(bob, {"wallet", "setup", "--no-forward"});
  runJson(carol, {"wallet", "setup", "--no-forward"});
  receive(setup["lightning_address"], 200);

  auto sent = run(alice, {"wallet", "send", "--lock", bobNpub + "@quillbox.example", "--refund-after", "2d", "40"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(sent.out.rfind("cashuB", 0), 0u) << sent.out;
  EXPECT_NE(sent.err.find("that only " + bobNpub + " can take in"), std::string::npos) << sent.err;
  auto bal = runJson(alice, {"wallet", "balance"});
  EXPECT_EQ(bal["sent_locked_sats"], 40);
  EXPECT_FALSE(bal.contains("sent_unclaimed_sats")) << bal;

  auto other = run(carol, {"wallet", "receive"}, sent.out);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("the token is locked to " + bobNpub + ", not to this account's key; nothing was received"),
            std::string::npos)
      << other.err;
  // Too early to take back: reported with its date, nothing swapped.
  auto early = runJson(alice, {"wallet", "send", "--reclaim"});
  EXPECT_EQ(early["reclaimed_sats"], 0);
  EXPECT_EQ(early["still_locked_sats"], 40);
  EXPECT_TRUE(early["locked_until"].get<std::string>().ends_with("Z")) << early;

  auto got = runJson(bob, {"wallet", "receive"}, sent.out);
  EXPECT_EQ(got["amount_sats"], 40);
  EXPECT_EQ(got["received_sats"].get<int>() + got["fee_sats"].get<int>(), 40);
  EXPECT_FALSE(runJson(alice, {"wallet", "balance"}).contains("sent_locked_sats"));

  // A recipient that names no key is refused before the wallet is opened.
  const std::string held = readFile(alice.walletFile);
  auto bad = run(alice, {"wallet", "send", "--lock", "bob@quillbox.example", "5"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("local part is an npub"), std::string::npos) << bad.err;
  EXPECT_EQ(readFile(alice.walletFile), held);
  EXPECT_EQ(run(alice, {"wallet", "send", "--lock", bobNpub, "--refund-after", "0", "5"}).status, 2);
  EXPECT_EQ(run(alice, {"wallet", "send", "--reclaim", "--lock", bobNpub}).status, 2);
}

// A token of another mint is refused by name, its mint never asked.
TEST_F(WalletCli, ReceiveRefusesAForeignMintsToken) {
  auto a = newAccount("a");
  initAccount(a);
  runJson(a, {"wallet", "setup", "--no-forward"});
  // A version-3 token naming the sandbox's second mint.
  cashu::Token t;
  t.Mint = sandbox_->baseUrl() + "/mint2";
  t.Proofs.push_back({2, "009a1f293253e41e", "a secret", "02" + std::string(64, 'a'), {}, {}});
  auto text = cashu::EncodeToken(t, cashu::TokenVersion::V3);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  ASSERT_TRUE(sandbox_->clearRequests());
  std::string held = readFile(a.walletFile);
  auto r = run(a, {"wallet", "receive", *text});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the token is from the mint " + sandbox_->baseUrl() + "/mint2, not this wallet's mint"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(a.walletFile), held);
  auto log = sandbox_->requests();
  ASSERT_TRUE(log);
  for (const auto& e : *log) EXPECT_EQ(e["route"].get<std::string>().find("/mint"), std::string::npos) << e["route"];
}

}  // namespace qb::testing
