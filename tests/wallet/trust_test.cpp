// What a hostile or broken peer can try on the wallet: forged tokens, a
// receive whose swap fails, a melt that fails without saying what happened,
// a paid quote the mint will not issue, and a Lightning-address service that
// names another mint. In each case nothing is lost, nothing is counted that
// the wallet cannot spend, and the file still opens.
#include <chrono>
#include <functional>

#include "base/crypto.h"
#include "cashu/token.h"
#include "fixture.h"

namespace qb::wallet::testing {
namespace {

using ull = unsigned long long;

// A point any parser accepts: the curve's generator.
constexpr std::string_view kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

class TrustTest : public WalletTest {
 protected:
  void SetUp() override { create(); }

  cashu::TokenProof forged(std::uint64_t amount) {
    if (keyset_.empty()) keyset_ = activeKeysetID();
    std::uint8_t secret[32];
    randomBytes(secret, sizeof secret);
    return {amount, keyset_, hexEncode(secret, sizeof secret), std::string(kG), std::nullopt, ""};
  }
  std::string keyset_;
  cashu::Token tokenOf(std::vector<cashu::TokenProof> proofs) {
    cashu::Token t;
    t.Mint = std::string(kMintURL);
    t.Proofs = std::move(proofs);
    return t;
  }
  int mintRequests() {
    int n = 0;
    for (const char* e : {"keysets", "keys", "swap", "checkstate", "restore", "melt", "meltquote", "mint"})
      n += mint->requests(e);
    return n;
  }
  bool hasInvalidBucket() {
    for (const auto& [key, bucket] : w->state().Proofs)
      if (key.find(kInvalidMark) != std::string::npos) return true;
    return false;
  }
  void reopen() {
    w.reset();
    auto o = Wallet::Open(path, secretKey(accountKey), options());
    ASSERT_TRUE(o.has_value()) << o.error().text();
    w = std::move(*o);
  }
};

TEST_F(TrustTest, ForgedTokensAreRefusedAndLeaveNothingBehind) {
  fund(21);
  const auto many = [&](std::size_t n, std::uint64_t amount) {
    std::vector<cashu::TokenProof> ps;
    for (std::size_t i = 0; i < n; ++i) ps.push_back(forged(amount));
    return ps;
  };
  struct Case {
    const char* name;
    std::vector<cashu::TokenProof> proofs;
    const char* says;
    int swaps;  // -1: refused before any request at all
  };
  const std::uint64_t top = std::uint64_t{1} << 63;
  std::vector<Case> cases = {
      {"one proof of 2^64-1 sats", {forged(~std::uint64_t{0})}, "an amount no keyset signs", -1},
      {"two proofs of 2^63 sats", {forged(top), forged(top)}, "add up past what a wallet can hold", -1},
      {"a proof of 0 sats", {forged(0)}, "an amount no keyset signs", -1},
      {"1,001 proofs", many(1001, 1), "more than the 1000 a wallet takes", -1},
      // This mint's keys stop at 2^31: only its key list is read.
      {"a proof of 2^40 sats", {forged(std::uint64_t{1} << 40)}, "has no key", 0},
      {"a made-up proof of 4 sats", {forged(4)}, "the mint refused the token", 1},
      {"1,000 made-up proofs of 1 sat", many(1000, 1), "the mint refused the token", 1},
  };
  fs.writes = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    const std::string before = fileText();
    mint->forgetRequests();
    const auto start = std::chrono::steady_clock::now();
    auto r = w->Receive(ctx, tokenOf(c.proofs));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("nothing was received"), std::string::npos) << r.error().text();
    if (c.swaps < 0) {
      EXPECT_EQ(mintRequests(), 0);
      EXPECT_EQ(fileText(), before);
    } else {
      // Reading keys, one state query and at most one swap: never a probe
      // per proof, never a save per proof.
      EXPECT_EQ(mint->requests("swap"), c.swaps);
      EXPECT_LE(mint->requests("checkstate"), 1);
      EXPECT_LE(fs.writes, 2);
    }
    std::printf("[ refused  ] %s: %d requests, %lld ms\n", c.name, mintRequests(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    fs.writes = 0;
    EXPECT_FALSE(hasInvalidBucket());
    EXPECT_EQ(w->Balance(), 21u);
    EXPECT_TRUE(w->state().InFlight.empty());
    EXPECT_LT(fileText().size(), before.size() + 200) << "the token's proofs were written to the file";
    reopen();  // and the file still opens
    EXPECT_EQ(w->Balance(), 21u);
  }
  EXPECT_TRUE(conserved());
}

// A file that already holds a forged proof of 2^64-1 sats among those set
// apart as invalid (written by an older version) opens, says so, and spends
// the rest.
TEST_F(TrustTest, AFileWithForgedJunkStillOpensAndSpends) {
  fund(64);
  {
    State& s = WalletTestPeer::state(*w);
    s.Proofs[std::string(kMintURL) + std::string(kInvalidMark)] =
        std::vector<Proof>{forged(~std::uint64_t{0}).proof(), forged(std::uint64_t{1} << 63).proof()};
    ASSERT_TRUE(WalletTestPeer::save(*w).has_value());
  }
  reopen();
  EXPECT_EQ(w->Balance(), 64u);
  auto warnings = w->Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("refused as invalid"), std::string::npos) << warnings[0];
  auto paid = w->Pay(ctx, invoice(20));
  ASSERT_TRUE(paid.has_value()) << paid.error().text();
  EXPECT_EQ(w->Balance(), 44u);

  // A main bucket that would add up past 2^64 is never written.
  State& s = WalletTestPeer::state(*w);
  s.Proofs[std::string(kMintURL)]->push_back(forged(~std::uint64_t{0}).proof());
  const std::string before = fileText();
  auto saved = WalletTestPeer::save(*w);
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().text().find("more than 2^64"), std::string::npos) << saved.error().text();
  EXPECT_EQ(fileText(), before);
}

// The swap of a received token fails with a 503 that does not say what the
// mint did: the wallet asks, finds the token untouched, and books nothing of
// it; the token is still the sender's.
TEST_F(TrustTest, AFailedReceivePlantsNoBalance) {
  fund(32);
  auto sent = w->Send(ctx, 32, "", cashu::TokenVersion::V4);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto token = cashu::DecodeToken(sent->Token);
  ASSERT_TRUE(token.has_value());

  // Bob, on his own key and file.
  std::array<std::uint8_t, 32> bobKey;
  randomBytes(bobKey.data(), bobKey.size());
  auto c = Wallet::Create(dir / "bob.json", secretKey(bobKey), std::string(kMintURL), options());
  ASSERT_TRUE(c.err.has_value());
  auto& bob = c.wallet;
  ASSERT_TRUE(
      box->addFault({{"route", SandboxBackend::route("swap")}, {"action", "status"}, {"status", 503}}).has_value());
  auto r = bob->Receive(ctx, *token);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("nothing was received"), std::string::npos) << r.error().text();
  EXPECT_EQ(bob->Balance(), 0u);
  for (const auto& [key, bucket] : bob->state().Proofs) EXPECT_FALSE(bucket && !bucket->empty()) << key;

  // The sender takes it back; Bob has nothing to spend and says so.
  auto back = w->Reclaim(ctx);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Reclaimed, 32u);
  ASSERT_TRUE(bob->Settle(ctx).has_value());
  EXPECT_EQ(bob->Balance(), 0u);
  EXPECT_TRUE(bob->state().InFlight.empty());
  EXPECT_FALSE(bob->Send(ctx, 32, "", cashu::TokenVersion::V4).has_value());
  EXPECT_TRUE(conserved());
}

// Every sum a mint's numbers feed is checked: a fee reserve or an input fee
// that would carry an amount past 2^64 refuses the payment before anything
// is spent.
TEST_F(TrustTest, AMintsHugeFeesAreRefusedNotWrapped) {
  fund(64);
  const std::string before = fileText();
  struct Case {
    const char* name;
    std::function<std::string()> setUp;  // the invoice to pay
    const char* says;
  };
  const Case cases[] = {
      {"fee reserve 2^64-1", [&] { return invoice(21, ~std::uint64_t{0}); }, "impossible amount"},
      // Summed wide: a fee of about 2^54 sats, which no balance covers.
      {"input fee 2^64-1 ppk per proof",
       [&] {
         EXPECT_TRUE(box->changeKeyset(activeKeysetID(), {{"input_fee_ppk", ~std::uint64_t{0}}}).has_value());
         WalletTestPeer::forgetKeysetList(*w);  // as the next command finds the list
         return invoice(21);
       },
       "insufficient balance: need 18446744073709573 sats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = w->Pay(ctx, c.setUp());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    EXPECT_EQ(mint->requests("melt"), 0);
    EXPECT_EQ(mint->requests("swap"), 0);
    EXPECT_EQ(fileText(), before);
  }
}

// A melt answered with an error that does not say the mint did nothing: the
// wallet asks about the quote and the inputs before it puts anything back.
TEST_F(TrustTest, AMeltRefusedWith5xxAsksTheMint) {
  fund(64);
  ASSERT_TRUE(box->addFault({{"route", SandboxBackend::route("melt")},
                             {"action", "status"},
                             {"status", 500},
                             {"body", {{"detail", "lightning backend unavailable"}, {"code", 0}}}})
                  .has_value());
  mint->forgetRequests();
  auto r = w->Pay(ctx, invoice(21));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("lightning backend unavailable"), std::string::npos) << r.error().text();
  EXPECT_EQ(mint->requests("meltstate"), 1) << "the outcome was guessed, not asked";
  EXPECT_EQ(w->Balance(), 64u);  // not taken: everything back
  EXPECT_TRUE(conserved());
}

// Money the mint owes is never forgotten: an invoice paid, then expired
// before it was collected, stays recorded and shown until the mint issues
// it or the user drops it.
TEST_F(TrustTest, APaidQuoteTheMintWillNotIssueStaysOwed) {
  auto inv = w->NewInvoice(ctx, 50);
  ASSERT_TRUE(inv.has_value()) << inv.error().text();
  ASSERT_TRUE(box->control("POST", "/_control/invoices/pay", {{"bolt11", inv->Quote.Request}}).status == 200);
  ASSERT_TRUE(box->expireQuote(inv->Record.Quote).has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ClaimResult got = w->CollectInvoices(ctx);
    EXPECT_EQ(got.Total, 0u);
    ASSERT_EQ(w->state().MintQuotes.size(), 1u);
    EXPECT_NE(w->state().MintQuotes[0].Owed.find("quote is expired"), std::string::npos)
        << w->state().MintQuotes[0].Owed;
    auto warnings = w->Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("was paid, but the mint will not issue"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(inv->Record.Quote), std::string::npos) << warnings[0];
    EXPECT_FALSE(w->state().Claimed.contains(std::string(kMintURL) + "|" + inv->Record.Quote));
    reopen();
  }
  auto dropped = w->ForgetQuote(inv->Record.Quote);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(*dropped);
  EXPECT_TRUE(w->state().MintQuotes.empty());
  EXPECT_TRUE(w->Warnings().empty());
  EXPECT_FALSE(*w->ForgetQuote(inv->Record.Quote));
}

// The lies of the sandbox's lying mint that concern quotes and melts (the
// signature lies are in lies_test.cpp): for each, the command refuses or
// warns, nothing is lost, the file opens and the balance is the mint's word.
TEST_F(TrustTest, EachQuoteOrMeltLieIsCaught) {
  struct Case {
    const char* lie;
    nlohmann::json options;
    // Runs the command; returns its error text, or "" when it succeeded.
    std::function<std::string()> run;
    const char* says;       // in the error (or, for "", the command succeeds)
    std::uint64_t balance;  // afterwards, of 64 funded
  };
  auto pay = [&](std::uint64_t amount) {
    return [this, amount]() -> std::string {
      auto r = w->Pay(ctx, invoice(amount));
      return r ? "" : r.error().text();
    };
  };
  auto fundByInvoice = [&]() -> std::string {
    auto inv = w->NewInvoice(ctx, 8);
    if (!inv) return inv.error().text();
    ClaimResult got = w->CollectInvoices(ctx);
    std::string notes;
    for (const auto& n : w->Warnings()) notes += n;
    return notes;
  };
  const Case cases[] = {
      {"melt_quote_amount", {{"value", 40}}, pay(21), "the mint asks 61 sats for an invoice of 21 sats", 64},
      {"melt_quote_unit", nlohmann::json::object(), pay(21), "not in sats", 64},
      {"mint_quote_unit", nlohmann::json::object(),
       [&]() -> std::string {
         auto inv = w->NewInvoice(ctx, 8);
         return inv ? "" : inv.error().text();
       },
       "in the unit usd", 64},
      // The melt is made and paid, then answered 500: asked, it is booked as paid.
      {"melt_5xx", nlohmann::json::object(), pay(21), "", 64 - 21},
      // Reported paid, refused for issue: money owed, named in the warnings.
      {"paid_unissued", {{"times", 10}}, fundByInvoice, "was paid, but the mint will not issue", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lie);
    startOverWithNewMint();
    fund(64);
    mint->forgetRequests();
    ASSERT_TRUE(box->lie(c.lie, c.options).has_value());
    const std::string err = c.run();
    if (std::string(c.says).empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    ASSERT_TRUE(box->clearFaults().has_value());
    reopen();
    ASSERT_TRUE(w->Settle(ctx).has_value());
    EXPECT_EQ(w->Balance(), c.balance);
    EXPECT_TRUE(conserved());
  }
}

// A state answer that names none of the proofs is no answer, and neither
// is one that names a proof twice (the second time "UNSPENT") or names one
// nobody asked about. What the wallet holds for an unfinished request stays
// held until the mint says what became of it: nothing goes back into the
// balance on a guess (the swap's inputs here were spent, and its outputs
// would have been lost).
TEST_F(TrustTest, ProofStatesTheMintLeavesUnnamedAreAskedAgainNeverGuessed) {
  struct Case {
    const char* name;
    nlohmann::json fault;  // on the request whose answer is lost
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"a swap made, its answer lost",
       {{"route", SandboxBackend::route("swap")}, {"action", "drop_after"}},
       [&] { return w->Send(ctx, 5, "").has_value(); }},
      {"a melt refused before it was made",
       {{"route", SandboxBackend::route("melt")}, {"action", "status"}, {"status", 500}},
       [&] { return w->Pay(ctx, invoice(21)).has_value(); }},
  };
  for (const char* lie : {"states_unnamed", "states_twice", "states_unasked"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + lie);
      startOverWithNewMint();
      fund(64);
      ASSERT_TRUE(box->addFault(c.fault).has_value());
      ASSERT_TRUE(box->lie(lie, {{"times", 100}}).has_value());
      EXPECT_FALSE(c.run());
      const std::uint64_t held = w->Balance();
      EXPECT_LT(held, 64u) << "proofs went back into the balance on a guess";
      ASSERT_TRUE(w->Settle(ctx).has_value());
      EXPECT_EQ(w->Balance(), held) << "still unnamed, still held";
      EXPECT_GT(mint->requests("checkstate"), 1) << "the mint was not asked again";

      ASSERT_TRUE(box->clearFaults().has_value());
      reopen();
      ASSERT_TRUE(w->Settle(ctx).has_value());
      EXPECT_EQ(w->Balance(), 64u);
      // A melt whose answer never came may still reach the mint: with its
      // inputs back it is watched for a while (Returned), never counted.
      // Unnamed states left none behind.
      for (const auto& r : w->state().InFlight)
        EXPECT_TRUE(r.Returned && std::string(lie) != "states_unnamed") << toText(r.Kind);
      EXPECT_TRUE(conserved());
    }
}

class ServiceTrustTest : public TrustTest {
 protected:
  cashu::Coinperch service = [this] {
    auto c = cashu::Coinperch::NewCoinperch(box->coinperchUrl(),
                                            *nostr::SecretKey::fromBytes(kAccountKey.data(), kAccountKey.size()));
    c.HTTP.transport = box;
    return c;
  }();
  std::string listPaid(std::uint64_t amount, const std::string& url, const std::string& quoteID = "") {
    auto key = *nostr::SecretKey::fromBytes(kAccountKey.data(), kAccountKey.size());
    nlohmann::json pay = {{"to", key.publicKeyHex()}, {"amount", amount}, {"mint_url", url}};
    if (!quoteID.empty()) pay["quote_id"] = quoteID;
    auto r = box->control("POST", "/_control/coinperch/pay", pay);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json["quote"]["quoteId"].get<std::string>() : "";
  }
};

// Proofs of another mint left in a file by an older version, which
// collected at any mint, are named, not counted: the balance is what send
// and pay can spend.
TEST_F(ServiceTrustTest, ProofsOfAnotherMintAreNotInTheBalance) {
  const std::string elsewhere = "https://mint.elsewhere.example";
  fund(2);
  WalletTestPeer::state(*w).Proofs[elsewhere] = std::vector<Proof>{forged(8).proof()};
  ASSERT_TRUE(WalletTestPeer::save(*w).has_value());
  reopen();
  EXPECT_EQ(w->Balance(), 2u);
  bool named = false;
  for (const auto& note : w->Warnings())
    named |= note.find("8 sats of another mint (" + elsewhere) != std::string::npos;
  EXPECT_TRUE(named);
}

// A Lightning-address payment paid but refused for issue is asked about and
// reported every time, never marked claimed, until the user drops it.
TEST_F(ServiceTrustTest, AnExpiredPaidAddressPaymentIsReportedNotForgotten) {
  std::string id = listPaid(7, std::string(kMintURL));
  ASSERT_TRUE(box->expireQuote(id).has_value());
  for (int round = 0; round < 2; ++round) {
    ClaimResult r = w->Claim(ctx, service);
    EXPECT_EQ(r.Total, 0u);
    ASSERT_EQ(r.Notes.size(), 1u);
    EXPECT_NE(r.Notes[0].find("was paid, but the mint will not issue"), std::string::npos) << r.Notes[0];
    EXPECT_NE(r.Notes[0].find(id), std::string::npos) << r.Notes[0];
  }
  EXPECT_EQ(mint->requests("mint"), 2);
  EXPECT_FALSE(w->state().Claimed.contains(std::string(kMintURL) + "|" + id));
  ASSERT_TRUE(w->ForgetQuote(id, std::string(kMintURL)).has_value());
  ClaimResult after = w->Claim(ctx, service);
  EXPECT_TRUE(after.Notes.empty());
  EXPECT_EQ(mint->requests("mint"), 2);
}

}  // namespace
}  // namespace qb::wallet::testing
