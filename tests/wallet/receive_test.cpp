// Minting paid quotes and collecting them from the Lightning-address service.
#include <thread>

#include "fixture.h"

namespace qb::wallet::testing {
namespace {

class ReceiveTest : public WalletTest {
 protected:
  cashu::Coinperch service = makeService();

  void SetUp() override { create(); }

  cashu::Coinperch makeService() {
    auto c = cashu::Coinperch::NewCoinperch(box->coinperchUrl(), accountKeyPair());
    c.HTTP.transport = box;
    return c;
  }
  static nostr::SecretKey accountKeyPair() {
    return *nostr::SecretKey::fromBytes(kAccountKey.data(), kAccountKey.size());
  }

  // A payment to the wallet owner's Lightning address: a paid quote at the
  // mint, listed by the service under url. With state, the service lists
  // that instead of the quote's state at the mint; with quoteID, it lists a
  // quote made elsewhere.
  std::string listPaid(std::uint64_t amount, std::string url = std::string(kMintURL), std::string state = "",
                       std::string quoteID = "") {
    nlohmann::json pay = {{"to", accountKeyPair().publicKeyHex()}, {"amount", amount}, {"mint_url", url}};
    if (!state.empty()) pay["state"] = state;
    if (!quoteID.empty()) pay["quote_id"] = quoteID;
    auto r = box->control("POST", "/_control/coinperch/pay", pay);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json["quote"]["quoteId"].get<std::string>() : "";
  }
};

TEST_F(ReceiveTest, ClaimMintsEachPaidQuoteOnce) {
  std::string id = listPaid(21);
  ClaimResult first = w->Claim(ctx, service);
  EXPECT_FALSE(first.Err.has_value());
  EXPECT_EQ(first.Total, 21u);
  EXPECT_EQ(first.Count, 1);
  EXPECT_EQ(amountsOf(mint->lastBody("mint")["outputs"]), (std::vector<std::uint64_t>{1, 4, 16}));
  EXPECT_EQ(amountsOf(mainBucket()), (std::vector<std::uint64_t>{1, 4, 16}));
  EXPECT_EQ(WalletTestPeer::state(*w).Claimed.at(std::string(kMintURL) + "|" + id), clock);

  ClaimResult second = w->Claim(ctx, service);
  EXPECT_FALSE(second.Err.has_value());
  EXPECT_EQ(second.Total, 0u);
  EXPECT_EQ(second.Count, 0);
  EXPECT_EQ(mint->requests("mint"), 1);
  EXPECT_EQ(mint->requests("coinperch"), 2);
  EXPECT_TRUE(conserved());
}

TEST_F(ReceiveTest, OnlyQuotesInStatePaidAreSentToTheMint) {
  listPaid(5, std::string(kMintURL), "ISSUED");
  listPaid(6, std::string(kMintURL), "UNPAID");
  listPaid(7, std::string(kMintURL), "paid");
  ClaimResult r = w->Claim(ctx, service);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Total, 0u);
  EXPECT_EQ(mint->requests("mint"), 0);
  EXPECT_EQ(mint->requests("keysets"), 0);
}

TEST_F(ReceiveTest, TrailingSlashesDoNotMakeADifferentClaim) {
  std::string id = listPaid(8);
  listPaid(8, std::string(kMintURL) + "//", "", id);
  ClaimResult r = w->Claim(ctx, service);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Total, 8u);
  EXPECT_EQ(mint->requests("mint"), 1);
}

// Locked quotes carry a signature; an older mint that refuses the current
// form (code 20008) gets exactly one retry in the legacy form.
TEST_F(ReceiveTest, SignedQuotesAndTheLegacyRetry) {
  struct Case {
    const char* name;
    bool locked;
    bool legacyMint;
    std::int64_t injectedCode;  // 0: none
    int mintRequests;
    std::uint64_t minted;
    std::int64_t errorCode;
  };
  const std::vector<Case> cases = {
      {"locked, current form accepted", true, false, 0, 1, 9, 0},
      {"locked, legacy mint: one retry", true, true, 0, 2, 9, 0},
      {"locked, refused both times", true, false, 20008, 2, 0, 20008},
      {"unlocked quote refused with 20008 is not retried", false, false, 20008, 1, 0, 20008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mint->forgetRequests();
    ASSERT_TRUE(box->setMint({{"legacy_quote_sig_only", c.legacyMint}}).has_value());
    std::string id = mint->quote(9, c.locked ? accountKeyPair().publicKeyHex() : "")["quote"].get<std::string>();
    if (c.injectedCode != 0) {
      ASSERT_TRUE(box->addFault({{"route", SandboxBackend::route("mint")},
                                 {"action", "status"},
                                 {"status", 400},
                                 {"code", c.injectedCode},
                                 {"times", 2}})
                      .has_value());
    }
    auto r = WalletTestPeer::mintPaidQuote(*w, ctx, std::string(kMintURL), id, 9, c.locked);
    EXPECT_EQ(mint->requests("mint"), c.mintRequests);
    if (c.errorCode == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.minted);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(cashu::mintErrorCode(r.error()), c.errorCode);
      EXPECT_FALSE(w->state().Claimed.contains(std::string(kMintURL) + "|" + id));
    }
    ASSERT_TRUE(box->clearFaults().has_value());
  }
  EXPECT_TRUE(conserved());
}

// Issued already (to outputs not these): nothing to collect, recorded as
// claimed and never asked again. An expired paid quote is money owed instead
// (trust_test.cpp).
TEST_F(ReceiveTest, AnIssuedQuoteIsRecordedAsClaimed) {
  std::string id = listPaid(3);
  mint->injectFault("mint", Fault::Status, 1, 20002);
  int before = mint->requests("mint");
  ClaimResult r = w->Claim(ctx, service);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(r.Notes.empty());
  EXPECT_EQ(r.Total, 0u);
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(w->state().Claimed.at(std::string(kMintURL) + "|" + id), clock);
  EXPECT_NE(fileText().find(id), std::string::npos);
  w->Claim(ctx, service);
  EXPECT_EQ(mint->requests("mint"), before + 1);
}

TEST_F(ReceiveTest, OneFailingQuoteDoesNotStopTheOthers) {
  listPaid(1);
  std::string second = listPaid(2);
  listPaid(4);
  mint->injectFault("mint", Fault::Status, 2, 11000);
  ClaimResult r = w->Claim(ctx, service);
  EXPECT_EQ(r.Total, 5u);
  EXPECT_EQ(r.Count, 2);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->text(), "claim " + second + ": mint: 400 injected fault (code 11000)");
  EXPECT_EQ(cashu::mintErrorCode(*r.Err), 11000);

  // The failed quote stays unclaimed and is minted by the next collection.
  ClaimResult again = w->Claim(ctx, service);
  EXPECT_FALSE(again.Err.has_value());
  EXPECT_EQ(again.Total, 2u);
  EXPECT_TRUE(conserved());
}

// Both collections have the same five quotes listed before either mints
// one (the service holds both listings until both are asked for); a quote
// the other booked meanwhile is skipped, before its mint request or inside
// MintPaidQuote.
TEST_F(ReceiveTest, TwoCollectionsAtOnceMintEachQuoteOnce) {
  for (std::uint64_t a : {1, 2, 4, 8, 16}) listPaid(a);
  ASSERT_TRUE(
      box->addFault({{"route", "GET /coinperch/api/v2/wallet/quotes"}, {"action", "hold"}, {"times", 2}}).has_value());
  ClaimResult r1, r2;
  std::thread t1([&] { r1 = w->Claim(ctx, service); });
  std::thread t2([&] { r2 = w->Claim(ctx, service); });
  EXPECT_TRUE(box->awaitHeld(2).has_value()) << "the two listings did not overlap";
  auto released = box->releaseHeld();
  t1.join();
  t2.join();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(*released, 2);
  EXPECT_FALSE(r1.Err.has_value());
  EXPECT_FALSE(r2.Err.has_value());
  EXPECT_EQ(r1.Total + r2.Total, 31u);
  EXPECT_EQ(r1.Count + r2.Count, 5);
  EXPECT_EQ(mint->requests("mint"), 5);
  EXPECT_EQ(w->Balance(), 31u);
  EXPECT_TRUE(conserved());

  // Which of the two locks turns a quote away depends on timing: the one
  // inside MintPaidQuote meets what the other booked between this
  // collection's look-up and its mint. It asks the mint nothing then.
  const std::string id = listPaid(64);
  ClaimResult first = w->Claim(ctx, service);
  ASSERT_EQ(first.Total, 64u);
  mint->forgetRequests();
  auto again = WalletTestPeer::mintPaidQuote(*w, ctx, std::string(kMintURL), id, 64, false);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(mint->allRequests(), 0);
  EXPECT_EQ(w->Balance(), 31u + 64);
}

// A quote counts as claimed only in the save that books its proofs; until
// then the file records its outputs in flight, and the next command asks the
// mint for them. Also when the answer is lost, or the disk is full.
TEST_F(ReceiveTest, ACollectionCutShortIsBookedByTheNextCommand) {
  struct Case {
    const char* name;
    Fault fault;        // on the mint request
    bool diskFull;      // the save after the answer fails
    std::string error;  // start of the error text
  };
  const std::vector<Case> cases = {
      {"answer lost, and the mint cannot be asked at once", Fault::DropAfter, false, "connection reset"},
      {"disk full when booking", Fault::None, true, "collected 85 sats, but the wallet file could not be saved: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint();
    std::string q = mint->paidQuote(85);
    if (c.fault != Fault::None) {
      mint->injectFault("mint", c.fault, 1);
      mint->injectFault("restore", Fault::DropBefore, 1);
    }
    if (c.diskFull) fs.failAt = fs.writes + 2;
    auto r = WalletTestPeer::mintPaidQuote(*w, ctx, mint->baseURL(), q, 85, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    fs.failAt = 0;

    w.reset();
    auto opened = Wallet::Open(path, secretKey(kAccountKey), options());
    ASSERT_TRUE(opened.has_value());
    w = std::move(*opened);
    EXPECT_FALSE(w->state().Claimed.contains(mint->baseURL() + "|" + q));
    ASSERT_EQ(w->state().InFlight.size(), 1u);
    EXPECT_EQ(toText(WalletTestPeer::state(*w).InFlight[0].Kind), "mint");
    mint->forgetRequests();
    ASSERT_TRUE(w->Settle(ctx).has_value());
    EXPECT_EQ(w->Balance(), 85u);
    EXPECT_TRUE(w->state().Claimed.contains(mint->baseURL() + "|" + q));
    EXPECT_TRUE(w->state().InFlight.empty());
    EXPECT_EQ(mint->requests("mint"), 0);
    EXPECT_EQ(mint->requests("restore"), 1);
    EXPECT_TRUE(conserved());
  }
}

// With nothing in flight, putting the file right costs no request and no write.
TEST_F(ReceiveTest, NothingInFlightCostsNothing) {
  fund(85);
  mint->forgetRequests();
  int writes = fs.writes;
  std::string before = fileText();
  auto st = w->Settle(ctx);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(mint->allRequests(), 0);
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(before.find("in_flight"), std::string::npos);
  EXPECT_EQ(fs.writes, writes);
}

TEST_F(ReceiveTest, AnUnreachableServiceIsReportedWithNothingCollected) {
  listPaid(1);
  mint->injectFault("coinperch", Fault::DropBefore, 1);
  ClaimResult r = w->Claim(ctx, service);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Total, 0u);
  EXPECT_EQ(mint->requests("mint"), 0);
}

// The service may list a quote at any mint; the wallet spends only its own
// mint's ecash, so it collects only there and names the rest.
TEST_F(ReceiveTest, QuotesOfAnotherMintAreNamedNotCollected) {
  // The sandbox's second mint, in the same place.
  const std::string other = box->baseUrl() + "/mint2";
  auto made = box->control("POST", "/_control/mint2/quotes", {{"amount", 16}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json["quote"].get<std::string>();
  listPaid(16, other + "/", "", id);
  listPaid(4);
  mint->forgetRequests();
  ClaimResult r = w->Claim(ctx, service);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->text();
  EXPECT_EQ(r.Total, 4u);
  ASSERT_EQ(r.Notes.size(), 1u);
  EXPECT_NE(
      r.Notes[0].find("16 sats paid to your Lightning address wait at another mint (" + other + ", quote " + id + ")"),
      std::string::npos)
      << r.Notes[0];
  EXPECT_EQ(WalletTestPeer::state(*w).Proofs.count(other), 0u);
  EXPECT_EQ(WalletTestPeer::state(*w).Proofs.count(other + "/"), 0u);
  EXPECT_EQ(w->Balance(), 4u);
  EXPECT_FALSE(w->state().Claimed.contains(other + "|" + id));
  auto log = box->requests();
  ASSERT_TRUE(log.has_value());
  for (const auto& req : *log) EXPECT_EQ(req.dump().find("/mint2/"), std::string::npos) << req.dump();

  // Every collection names it again, until the user acts.
  ClaimResult again = w->Claim(ctx, service);
  EXPECT_EQ(again.Total, 0u);
  EXPECT_EQ(again.Notes, r.Notes);
}

}  // namespace
}  // namespace qb::wallet::testing
