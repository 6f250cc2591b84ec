// Funding the wallet against quillbox-sandbox: invoices of the wallet's mint
// (shown, waited for, minted, or collected later) and tokens of its second
// mint melted there into such an invoice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "cashu/p2pk.h"
#include "fixture.h"
#include "nostr/keys.h"
#include "nostr/nip19.h"
#include "support/sandbox_process.h"
#include "support/sandbox_suite.h"
#include "support/temp_dir.h"
#include "wallet/wallet.h"

namespace qb::wallet {
namespace {

using nlohmann::json;
using testing::WalletTestPeer;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A steady clock that moves only when the wait sleeps, and the pauses it took
// (in milliseconds): the wait's pacing is then exact and takes no time.
struct FakeWaitClock {
  std::chrono::steady_clock::time_point t{};
  std::vector<int> pauses;
  PaymentWait wait(std::chrono::nanoseconds timeout) {
    PaymentWait w;
    w.timeout = timeout;
    w.clock = [this] { return t; };
    w.sleep = [this](const Context&, std::chrono::steady_clock::duration d) {
      pauses.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      t += d;
      return true;
    };
    return w;
  }
};

class FundTest : public test::SandboxSuite<FundTest> {
 protected:
  static void SetUpTestSuite() {
    SandboxSuite::SetUpTestSuite();
    if (!sandbox_) return;
    // The second mint charges for its inputs (400 ppk each) and reserves
    // 2 sats for the Lightning fee of a melt, of which it charges 1.
    auto s = sandbox_->control("POST", "/_control/mint2/settings", {{"fee_reserve", 2}, {"fee_charged", 1}});
    ASSERT_EQ(s.status, 200) << s.body;
    auto k = sandbox_->control("POST", "/_control/mint2/keysets", {{"input_fee_ppk", 400}});
    ASSERT_EQ(k.status, 200) << k.body;
  }
  void SetUp() override {
    SandboxSuite::SetUp();
    if (HasFatalFailure()) return;
    w = create("wallet.json", mintURL());
  }
  void TearDown() override { w.reset(); }

  static std::string mintURL() { return sandbox_->mintUrl(); }
  static std::string mint2URL() { return sandbox_->baseUrl() + "/mint2"; }

  // A wallet of its own account, so no two tests derive the same outputs.
  std::unique_ptr<Wallet> create(const std::string& name, const std::string& mint) {
    std::array<std::uint8_t, 32> key;
    randomBytes(key.data(), key.size());
    keys_[name] = key;
    auto c = Wallet::Create(dir_ + "/" + name, testing::secretKey(key), mint);
    EXPECT_TRUE(c.err.has_value()) << c.err.error().text();
    return std::move(c.wallet);
  }
  // The same file opened again, as the next command would.
  void reopen() {
    w.reset();
    auto o = Wallet::Open(dir_ + "/wallet.json", testing::secretKey(keys_["wallet.json"]));
    ASSERT_TRUE(o.has_value()) << o.error().text();
    w = std::move(*o);
  }
  std::string fileText() const { return readFile(dir_ + "/wallet.json"); }

  static void pay(const std::string& bolt11) {
    auto r = sandbox_->control("POST", "/_control/invoices/pay", {{"bolt11", bolt11}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static json mintQuoteAtSandbox(const std::string& id) {
    auto r = sandbox_->control("GET", "/_control/mint/quotes");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& q : r.json["mint_quotes"])
      if (q["quote"] == id) return q;
    return nullptr;
  }
  // Requests logged since the last clearRequests() whose path holds `part`.
  static int requestsTo(const std::string& part) {
    auto log = sandbox_->requests();
    EXPECT_TRUE(log.has_value());
    int n = 0;
    for (const auto& r : *log)
      if (r.dump().find(part) != std::string::npos) ++n;
    return n;
  }
  static int requestCount() {
    auto log = sandbox_->requests();
    EXPECT_TRUE(log.has_value());
    return log ? static_cast<int>(log->size()) : -1;
  }

  // Proofs of the second mint worth `amount`, as a token would carry them.
  std::vector<Proof> foreignProofs(std::uint64_t amount) {
    auto other = create("foreign-" + std::to_string(++foreign_) + ".json", mint2URL());
    auto q = sandbox_->control("POST", "/_control/mint2/quotes", {{"amount", amount}});
    EXPECT_EQ(q.status, 200) << q.body;
    auto minted =
        WalletTestPeer::mintPaidQuote(*other, ctx, mint2URL(), q.json["quote"].get<std::string>(), amount, false);
    EXPECT_TRUE(minted.has_value()) << minted.error().text();
    const auto& bucket = other->state().Proofs.at(mint2URL());
    return bucket ? *bucket : std::vector<Proof>{};
  }
  static std::map<std::string, ProofState> statesAtMint2(const std::vector<Proof>& ps) {
    std::vector<std::string> ys;
    for (const auto& p : ps) ys.push_back(*cashu::Y(p.Secret));
    auto st = cashu::Mint::NewMint(mint2URL()).CheckState(Context::background(), ys);
    EXPECT_TRUE(st.has_value());
    return st ? *st : std::map<std::string, ProofState>{};
  }

  qb::testing::TempDir tmp_{"qb-fund"};
  const std::string dir_ = tmp_.path();
  std::map<std::string, std::array<std::uint8_t, 32>> keys_;
  int foreign_ = 0;
  Context ctx = Context::background();
  std::unique_ptr<Wallet> w;
};

TEST_F(FundTest, AnInvoicePaidWhileWaitingIsMintedAndForgotten) {
  const std::string before = fileText();
  auto inv = w->NewInvoice(ctx, 21);
  ASSERT_TRUE(inv.has_value()) << inv.error().text();
  // Recorded in the file before anyone could see the invoice.
  EXPECT_NE(fileText().find("\"mint_quotes\""), std::string::npos);
  EXPECT_EQ(w->state().MintQuotes, std::vector<MintQuoteRecord>{inv->Record});
  EXPECT_EQ(inv->Record.Amount, 21u);
  EXPECT_GT(inv->Record.Expiry, 0);
  // Locked to the account key: only this wallet can mint it.
  json atMint = mintQuoteAtSandbox(inv->Quote.Quote);
  ASSERT_FALSE(atMint.is_null());
  EXPECT_EQ(atMint["pubkey"], WalletTestPeer::quotePubkey(*w));
  EXPECT_EQ(atMint["request"], inv->Quote.Request);

  // Paid by someone while the wallet waits (here: during the third pause).
  // The wallet is closed meanwhile: the wait needs only the quote.
  FakeWaitClock clock;
  PaymentWait wait = clock.wait(std::chrono::seconds(20));
  wait.progress = [&](std::chrono::nanoseconds left) {
    EXPECT_GT(left.count(), 0);
    if (clock.pauses.size() == 2) pay(inv->Quote.Request);
  };
  QuoteAsker ask = w->QuoteAskerFor(inv->Record);
  const MintQuoteRecord rec = inv->Record;
  w.reset();
  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  auto paid = WaitForPayment(ctx, ask, rec, wait);
  ASSERT_TRUE(paid.has_value()) << paid.error().text();
  EXPECT_EQ(paid->State, cashu::MintQuoteState::Paid);
  EXPECT_EQ(clock.pauses, (std::vector<int>{1000, 2000, 3000}));
  EXPECT_EQ(requestsTo("/v1/mint/quote/bolt11/" + rec.Quote), 4);
  reopen();

  auto minted = w->CollectInvoice(ctx, inv->Record);
  ASSERT_TRUE(minted.has_value()) << minted.error().text();
  EXPECT_EQ(*minted, 21u);
  EXPECT_EQ(w->Balance(), 21u);
  EXPECT_TRUE(w->state().MintQuotes.empty());
  // A file with no invoice left has no member for them, as before.
  EXPECT_EQ(fileText().find("mint_quotes"), std::string::npos);
  EXPECT_EQ(before.find("mint_quotes"), std::string::npos);
  EXPECT_EQ(mintQuoteAtSandbox(inv->Quote.Quote)["state"], "ISSUED");
}

TEST_F(FundTest, AWaitCutShortLeavesTheInvoiceForTheNextCollection) {
  auto inv = w->NewInvoice(ctx, 13);
  ASSERT_TRUE(inv.has_value()) << inv.error().text();
  // A minute's wait asks at growing pauses (1 s more each time, 5 s at
  // most), not as fast as the mint answers.
  FakeWaitClock clock;
  PaymentWait wait = clock.wait(std::chrono::seconds(60));
  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  auto r = WaitForPayment(ctx, w->QuoteAskerFor(inv->Record), inv->Record, wait);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrNotPaid)) << r.error().text();
  EXPECT_EQ(clock.pauses,
            (std::vector<int>{1000, 2000, 3000, 4000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000}));
  EXPECT_EQ(requestsTo("/v1/mint/quote/bolt11/" + inv->Record.Quote), 15);

  // The next command: unpaid, the quote stays; paid, it is collected once.
  reopen();
  ASSERT_EQ(w->state().MintQuotes.size(), 1u);
  ClaimResult early = w->CollectInvoices(ctx);
  EXPECT_FALSE(early.Err.has_value());
  EXPECT_EQ(early.Total, 0u);
  EXPECT_EQ(w->state().MintQuotes.size(), 1u);

  pay(inv->Quote.Request);
  ClaimResult later = w->CollectInvoices(ctx);
  EXPECT_FALSE(later.Err.has_value()) << later.Err->text();
  EXPECT_EQ(later.Total, 13u);
  EXPECT_EQ(later.Count, 1);
  EXPECT_EQ(w->Balance(), 13u);
  EXPECT_TRUE(w->state().MintQuotes.empty());

  // Nothing recorded: no request at all, and the file stays as it is.
  reopen();
  const std::string file = fileText();
  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  ClaimResult none = w->CollectInvoices(ctx);
  EXPECT_FALSE(none.Err.has_value());
  EXPECT_EQ(none.Total, 0u);
  EXPECT_EQ(requestCount(), 0);
  EXPECT_EQ(fileText(), file);
}

TEST_F(FundTest, UnpaidQuotesStayUntilTheyExpireIssuedOnesAreForgotten) {
  auto waiting = w->NewInvoice(ctx, 5);
  auto expired = w->NewInvoice(ctx, 6);
  auto issuedElsewhere = w->NewInvoice(ctx, 7);
  auto claimedHere = w->NewInvoice(ctx, 8);
  ASSERT_TRUE(waiting && expired && issuedElsewhere && claimedHere);
  ASSERT_TRUE(sandbox_->expireQuote(expired->Quote.Quote).has_value());
  // Issued to outputs of another file of the same account (a copy, say).
  pay(issuedElsewhere->Quote.Request);
  {
    auto copy = Wallet::Create(dir_ + "/copy.json", testing::secretKey(keys_["wallet.json"]), mintURL());
    ASSERT_TRUE(copy.err.has_value());
    // Its outputs far from this wallet's, which the mint would refuse to sign twice.
    auto keysets = cashu::Mint::NewMint(mintURL()).Keysets(ctx);
    ASSERT_TRUE(keysets.has_value());
    for (const auto& ks : *keysets) qb::wallet::testing::WalletTestPeer::state(*copy.wallet).Counters[ks.ID] = 1000;
    ASSERT_TRUE(
        testing::WalletTestPeer::mintPaidQuote(*copy.wallet, ctx, mintURL(), issuedElsewhere->Quote.Quote, 7, true)
            .has_value());
  }
  // Minted by this wallet, but the save that forgets the quote was lost.
  pay(claimedHere->Quote.Request);
  ASSERT_TRUE(WalletTestPeer::mintPaidQuote(*w, ctx, mintURL(), claimedHere->Quote.Quote, 8, true).has_value());
  ASSERT_EQ(w->state().MintQuotes.size(), 4u);

  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  ClaimResult r = w->CollectInvoices(ctx);
  EXPECT_FALSE(r.Err.has_value()) << r.Err->text();
  EXPECT_EQ(r.Total, 0u);
  EXPECT_EQ(w->state().MintQuotes, std::vector<MintQuoteRecord>{waiting->Record});
  // One question per quote the file cannot answer itself.
  EXPECT_EQ(requestsTo("/mint/v1/mint/quote/bolt11/"), 3);
  EXPECT_EQ(requestCount(), 3);
  EXPECT_EQ(w->Balance(), 8u);

  // The waiting quote, expired too, goes the same way once its time is up.
  ASSERT_TRUE(sandbox_->expireQuote(waiting->Quote.Quote).has_value());
  EXPECT_FALSE(w->CollectInvoices(ctx).Err.has_value());
  EXPECT_TRUE(w->state().MintQuotes.empty());
  EXPECT_EQ(fileText().find("mint_quotes"), std::string::npos);
}

TEST_F(FundTest, AForeignTokenArrivesMinusItsFees) {
  auto proofs = foreignProofs(100);
  ASSERT_EQ(proofs.size(), 3u);  // 64 + 32 + 4: an input fee of 3 * 0.4, so 2 sats
  auto shortened = proofs;
  for (auto& p : shortened) p.ID = p.ID.substr(0, 16);  // as a compact token carries them

  auto plan = w->PlanMintSwap(ctx, mint2URL() + "/", shortened);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->ForeignMint, mint2URL());
  EXPECT_EQ(plan->Proofs, proofs);  // full keyset ids again
  EXPECT_EQ(plan->Value, 100u);
  EXPECT_EQ(plan->InputFee, 2u);
  EXPECT_EQ(plan->FeeReserve, 2u);
  // 98 asked first; its reserve did not fit beside it, so 2 less.
  EXPECT_EQ(plan->Amount, 96u);
  EXPECT_EQ(plan->Fees(), 4u);
  // Planning spends nothing and records nothing.
  for (const auto& [y, st] : statesAtMint2(proofs)) EXPECT_EQ(st, ProofState::Unspent);
  EXPECT_TRUE(w->state().MintQuotes.empty());

  auto done = w->MintSwap(ctx, *plan);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->State, "PAID");
  EXPECT_EQ(done->Received, 96u);
  EXPECT_EQ(done->Fees, 4u);
  EXPECT_EQ(done->Balance, 96u);
  EXPECT_EQ(w->Balance(), 96u);
  EXPECT_TRUE(w->state().MintQuotes.empty());
  for (const auto& [y, st] : statesAtMint2(proofs)) EXPECT_EQ(st, ProofState::Spent);
  auto books = sandbox_->mintLedger();
  ASSERT_TRUE(books.has_value());
  EXPECT_EQ((*books)["conserved"], true) << books->dump();
}

TEST_F(FundTest, AMintSwapThatCannotHappenChangesNothing) {
  // Worth 2: 1 left after the input fee, less than the fee reserve.
  auto tiny = foreignProofs(2);
  auto small = w->PlanMintSwap(ctx, mint2URL(), tiny);
  ASSERT_FALSE(small.has_value());
  EXPECT_NE(small.error().text().find("not enough"), std::string::npos) << small.error().text();

  auto own = w->PlanMintSwap(ctx, mintURL(), tiny);
  ASSERT_FALSE(own.has_value());
  EXPECT_NE(own.error().text().find("own mint"), std::string::npos);

  // The same token planned twice and swapped twice: the second melt is
  // refused as spent and leaves neither sats nor a recorded quote.
  auto proofs = foreignProofs(40);
  auto first = w->PlanMintSwap(ctx, mint2URL(), proofs);
  auto second = w->PlanMintSwap(ctx, mint2URL(), proofs);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(w->MintSwap(ctx, *first).has_value());
  const std::uint64_t balance = w->Balance();
  EXPECT_EQ(balance, first->Amount);
  auto again = w->MintSwap(ctx, *second);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().text().find("melt at " + mint2URL()), std::string::npos) << again.error().text();
  EXPECT_EQ(w->Balance(), balance);
  EXPECT_TRUE(w->state().MintQuotes.empty());
  for (const auto& [y, st] : statesAtMint2(tiny)) EXPECT_EQ(st, ProofState::Unspent);
}

TEST_F(FundTest, AMintSwapWhoseAnswerIsLostIsCollectedLater) {
  auto proofs = foreignProofs(50);
  auto plan = w->PlanMintSwap(ctx, mint2URL(), proofs);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  ASSERT_TRUE(sandbox_->addFault({{"route", "POST /mint2/v1/melt/bolt11"}, {"action", "drop_after"}, {"times", 1}})
                  .has_value());
  auto r = w->MintSwap(ctx, *plan);
  ASSERT_TRUE(sandbox_->clearFaults().has_value());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("outcome unknown"), std::string::npos) << r.error().text();
  EXPECT_EQ(w->Balance(), 0u);
  ASSERT_EQ(w->state().MintQuotes.size(), 1u);  // the own side, recorded before the melt

  reopen();
  ClaimResult c = w->CollectInvoices(ctx);
  EXPECT_FALSE(c.Err.has_value()) << c.Err->text();
  EXPECT_EQ(c.Total, plan->Amount);
  EXPECT_EQ(w->Balance(), plan->Amount);
  EXPECT_TRUE(w->state().MintQuotes.empty());
  EXPECT_EQ(plan->Amount + plan->Fees(), 50u);
}

// A token of the other mint locked to a key goes through the same check as
// one of the own mint, before either mint hears of it: locked to us, it is
// signed and moved with the requests an unlocked one takes; locked to
// someone else, it is refused with no request at all.
TEST_F(FundTest, AMintSwapSignsTokensLockedToUsAndRefusesOthersUnasked) {
  const std::string ours = "02" + nostr::SecretKey::fromBytes(keys_["wallet.json"].data(), 32)->publicKeyHex();
  const nostr::SecretKey stranger = nostr::SecretKey::generate();
  // Proofs of the other mint worth 40, as a token of a sender there: bearer,
  // or locked to a key (made by the sender's swap).
  auto tokenProofs = [&](const std::optional<std::string>& lockTo) {
    auto sender = create("sender-" + std::to_string(++foreign_) + ".json", mint2URL());
    auto q = sandbox_->control("POST", "/_control/mint2/quotes", {{"amount", 64}});
    EXPECT_EQ(q.status, 200) << q.body;
    EXPECT_TRUE(WalletTestPeer::mintPaidQuote(*sender, ctx, mint2URL(), q.json["quote"].get<std::string>(), 64, false));
    std::optional<SendLock> lock;
    if (lockTo) lock = SendLock{*lockTo, 3600};
    auto sent = sender->Send(ctx, 40, "", cashu::TokenVersion::V4, lock);
    EXPECT_TRUE(sent.has_value()) << sent.error().text();
    auto token = cashu::DecodeToken(sent ? sent->Token : "");
    return token ? token->proofs() : std::vector<Proof>{};
  };
  // Each move as a command of its own: the wallet file opened afresh.
  auto move = [&](const std::vector<Proof>& proofs) -> Result<MintSwapResult> {
    reopen();
    auto plan = w->PlanMintSwap(ctx, mint2URL(), proofs);
    if (!plan) return fail(plan.error());
    return w->MintSwap(ctx, *plan);
  };

  auto bearer = tokenProofs(std::nullopt);
  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  auto plain = move(bearer);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  const int plainRequests = requestCount();

  auto toUs = tokenProofs(ours);
  for (const auto& p : toUs) ASSERT_TRUE(cashu::IsConditionSecret(p.Secret));
  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  const std::uint64_t before = w->Balance();
  auto signedMove = move(toUs);
  ASSERT_TRUE(signedMove.has_value()) << signedMove.error().text();
  EXPECT_EQ(signedMove->State, "PAID");
  EXPECT_EQ(w->Balance(), before + signedMove->Received);
  EXPECT_EQ(signedMove->Received, plain->Received);
  EXPECT_EQ(requestCount(), plainRequests) << "a lock to us costs no request";
  for (const auto& [y, st] : statesAtMint2(toUs)) EXPECT_EQ(st, ProofState::Spent);

  auto toStranger = tokenProofs("02" + stranger.publicKeyHex());
  ASSERT_TRUE(sandbox_->clearRequests().has_value());
  const std::string held = fileText();
  auto refused = move(toStranger);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the token is locked to " + nostr::encodeNpub(stranger.publicKey()) +
                                        ", not to this account's key; nothing was received");
  EXPECT_EQ(requestCount(), 0);
  EXPECT_EQ(fileText(), held);
  for (const auto& [y, st] : statesAtMint2(toStranger)) EXPECT_EQ(st, ProofState::Unspent);
}

}  // namespace
}  // namespace qb::wallet
