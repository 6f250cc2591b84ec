// No sat lost under faults: every mint request that collecting, paying,
// settling and restoring make fails in every way it can, then the user
// settles and restores, and the value must still add up. One table and one
// run of a case, for whichever mint the fixture's backend is.
#pragma once

#include "fixture.h"

namespace qb::wallet::testing {

struct FaultCase {
  std::string op;
  std::string endpoint;
  int nth;  // which call of the endpoint during the operation
  Fault fault;

  std::string name() const { return op + " / " + endpoint + "#" + std::to_string(nth) + " / " + faultName(fault); }
};

inline std::vector<FaultCase> faultTable() {
  std::vector<FaultCase> cases;
  const std::vector<Fault> every = {Fault::Status, Fault::DropBefore, Fault::DropAfter};
  auto add = [&](const std::string& op, std::vector<std::pair<std::string, int>> requests,
                 std::vector<std::pair<std::string, Fault>> extra = {}) {
    for (const auto& [endpoint, nth] : requests)
      for (Fault f : every) cases.push_back({op, endpoint, nth, f});
    for (const auto& [endpoint, f] : extra) cases.push_back({op, endpoint, 1, f});
  };
  add("collect", {{"keysets", 1}, {"keys", 1}, {"mint", 1}}, {{"mint", Fault::Short}});
  // The keyset list is asked once per command (the melt quote beside it).
  add("pay", {{"meltquote", 1}, {"keysets", 1}, {"keys", 1}, {"swap", 1}, {"melt", 1}},
      {{"swap", Fault::Short}, {"melt", Fault::Pending}});
  add("pay-unpaid", {{"melt", 1}, {"checkstate", 1}});
  add("settle-paid", {{"meltstate", 1}});
  add("settle-unpaid", {{"meltstate", 1}, {"checkstate", 1}});
  add("restore", {{"keysets", 1}, {"keys", 1}, {"restore", 1}, {"restore", 2}, {"restore", 4}, {"checkstate", 1}},
      {{"restore", Fault::Short}});
  // The mint's word on proofs the file still counts: spent ones are
  // dropped and the choice made again;
  // one refused as invalid is set apart, never deleted.
  cases.push_back({"pay-stale", "checkstate", 1, Fault::None});
  cases.push_back({"pay-invalid", "swap", 1, Fault::None});
  // One bad proof among the chosen: only it is set apart.
  cases.push_back({"pay-invalid-among", "swap", 1, Fault::None});
  return cases;
}

class FaultTableTest : public WalletTest {
 protected:
  // A mint with nothing issued (or books counted from now) and a wallet with
  // nothing in it.
  virtual void fresh() { startOverWithNewMint(); }
  // Drops the in-memory caches, as a new process would have.
  void reopen() {
    w.reset();
    auto opened = Wallet::Open(path, secretKey(accountKey), options());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    w = std::move(*opened);
  }

  // Gives the wallet's `to`-th largest proof the signature of its `from`-th
  // largest, so the mint refuses it, and reopens the wallet on that file.
  void forgeSignature(std::size_t to, std::size_t from) {
    auto& bucket = *WalletTestPeer::state(*w).Proofs[backend().baseURL()];
    std::sort(bucket.begin(), bucket.end(), [](const Proof& a, const Proof& b) { return a.Amount > b.Amount; });
    bucket[to].C = bucket[from].C;
    ASSERT_TRUE(WalletTestPeer::save(*w).has_value());
    reopen();
  }

  void runCase(const FaultCase& c) {
    SCOPED_TRACE(c.name());
    fresh();
    std::string quote;
    std::function<void()> run;
    if (c.op == "collect") {
      quote = backend().paidQuote(85);
      run = [&] { (void)WalletTestPeer::mintPaidQuote(*w, ctx, backend().baseURL(), quote, 85, false); };
    } else if (c.op == "pay" || c.op == "pay-unpaid") {
      bool unpaid = c.op == "pay-unpaid";
      // 21 = 16 + 4 + 1 pays 20 without a swap, also where three inputs cost a sat.
      fund(unpaid ? 21 : 85);
      reopen();
      std::string invoice = unpaid ? backend().newInvoice(20, 0, 0, "UNPAID") : backend().newInvoice(20, 2, 1, "PAID");
      run = [&, invoice] { (void)w->Pay(ctx, invoice); };
    } else if (c.op == "pay-stale") {
      // The file still counts a proof the mint has spent.
      fund(85);
      auto held = *WalletTestPeer::state(*w).Proofs[backend().baseURL()];
      ASSERT_TRUE(w->Pay(ctx, backend().newInvoice(20, 2, 1, "PAID")).has_value());
      auto& bucket = WalletTestPeer::state(*w).Proofs[backend().baseURL()];
      for (const auto& p : held)
        if (p.Amount == 64) bucket->push_back(p);
      ASSERT_TRUE(WalletTestPeer::save(*w).has_value());
      reopen();
      std::string invoice = backend().newInvoice(20, 2, 1, "PAID");
      run = [&, invoice] {
        auto r = w->Pay(ctx, invoice);
        EXPECT_TRUE(r.has_value()) << r.error().text();
        for (const auto& p : *WalletTestPeer::state(*w).Proofs[backend().baseURL()]) EXPECT_NE(p.Amount, 64u);
      };
    } else if (c.op == "pay-invalid") {
      fund(85);
      // The 64-sat proof with the signature of another: the mint refuses it.
      forgeSignature(0, 1);
      if (HasFatalFailure()) return;
      std::string invoice = backend().newInvoice(20, 2, 1, "PAID");
      run = [&, invoice] {
        auto r = w->Pay(ctx, invoice);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find("kept apart as invalid"), std::string::npos) << r.error().text();
        EXPECT_EQ(w->Balance(), 21u);
        auto warnings = w->Warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("64 sats in proofs the mint refused as invalid"), std::string::npos) << warnings[0];
        EXPECT_TRUE(w->state().Proofs.contains(backend().baseURL() + std::string(kInvalidMark)));
      };
    } else if (c.op == "pay-invalid-among") {
      fund(85);
      // The 16-sat proof with the signature of the 4-sat one; a payment of
      // 70 picks it with the 64-sat proof.
      forgeSignature(1, 2);
      if (HasFatalFailure()) return;
      std::string invoice = backend().newInvoice(70, 2, 1, "PAID");
      run = [&, invoice] {
        auto r = w->Pay(ctx, invoice);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find("1 of the 2 chosen proofs are kept apart as invalid"), std::string::npos)
            << r.error().text();
        EXPECT_EQ(amountsOf(WalletTestPeer::state(*w).Proofs[backend().baseURL() + std::string(kInvalidMark)]),
                  std::vector<std::uint64_t>{16});
        // The 64 sats were swapped on their own, less at most its input fee.
        EXPECT_GE(w->Balance(), 85u - 16 - 1);
        EXPECT_LE(w->Balance(), 85u - 16);
      };
    } else if (c.op.starts_with("settle")) {
      fund(85);
      ASSERT_TRUE(w->Pay(ctx, backend().newInvoice(20, 2, 1, "PENDING")).has_value());
      backend().settleInFlight(c.op == "settle-paid" ? "PAID" : "UNPAID");
      reopen();
      run = [&] { (void)w->Settle(ctx); };
    } else {
      fund(85);
      ASSERT_TRUE(w->Pay(ctx, backend().newInvoice(20, 2, 1, "PAID")).has_value());
      w.reset();
      std::filesystem::remove(path);
      create();  // the key is all that is left
      run = [&] { (void)w->Restore(ctx, backend().baseURL()); };
    }

    backend().forgetRequests();
    if (c.fault != Fault::None) backend().injectFault(c.endpoint, c.fault, c.nth);
    run();
    EXPECT_GE(backend().requests(c.endpoint), c.nth) << "the operation never made the faulty request";

    // The next ordinary command (wallet balance: put right, collect) alone
    // makes the file whole: a restore afterwards finds nothing to add.
    backend().clearInjected();
    backend().settleInFlight("PAID");
    reopen();
    ASSERT_TRUE(w->Settle(ctx).has_value());
    if (!quote.empty()) (void)WalletTestPeer::mintPaidQuote(*w, ctx, backend().baseURL(), quote, 85, false);
    // Only what no file records needs the restore: a proof damaged in the
    // file, a restore answer that hid a signature.
    const bool beyondTheFile = c.op.starts_with("pay-invalid") || (c.op == "restore" && c.fault == Fault::Short);
    if (!beyondTheFile) {
      EXPECT_TRUE(conserved());
    }
    auto restored = w->Restore(ctx, backend().baseURL());
    ASSERT_TRUE(restored.has_value()) << restored.error().text();
    if (!beyondTheFile) {
      EXPECT_EQ(*restored, 0u) << "the next command left the file short";
    }
    EXPECT_TRUE(conserved());
    Books b = backend().ledger();
    EXPECT_EQ(w->Balance(), b.received - b.paidOut - b.kept);
  }
};

}  // namespace qb::wallet::testing
