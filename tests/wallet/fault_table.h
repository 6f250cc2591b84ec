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
  add("collect", {{"keysets", 1}, {"keys", 1}, {"mint", 1}});
  add("pay", {{"meltquote", 1}, {"keysets", 1}, {"keys", 1}, {"keysets", 2}, {"keysets", 3}, {"swap", 1}, {"melt", 1}},
      {{"swap", Fault::Short}, {"melt", Fault::Pending}});
  add("pay-unpaid", {{"melt", 1}, {"checkstate", 1}});
  add("settle-paid", {{"meltstate", 1}});
  add("settle-unpaid", {{"meltstate", 1}, {"checkstate", 1}});
  add("restore", {{"keysets", 1}, {"keys", 1}, {"restore", 1}, {"restore", 2}, {"restore", 4}, {"checkstate", 1}},
      {{"restore", Fault::Short}});
  return cases;
}

class FaultTableTest : public WalletTest {
 protected:
  // A mint with nothing issued (or books counted from now) and a wallet with
  // nothing in it.
  virtual void fresh() {
    startOverWithNewMint();
  }
  // Drops the in-memory caches, as a new process would have.
  void reopen() {
    w.reset();
    auto opened = Wallet::Open(path, accountKey, options());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    w = std::move(*opened);
  }

  void runCase(const FaultCase& c) {
    SCOPED_TRACE(c.name());
    fresh();
    std::string quote;
    std::function<void()> run;
    if (c.op == "collect") {
      quote = backend().paidQuote(85);
      run = [&] { (void)w->MintPaidQuote(ctx, backend().baseURL(), quote, 85, false); };
    } else if (c.op == "pay" || c.op == "pay-unpaid") {
      bool unpaid = c.op == "pay-unpaid";
      // 21 = 16 + 4 + 1 pays 20 without a swap, also where three inputs cost a sat.
      fund(unpaid ? 21 : 85);
      reopen();
      std::string invoice =
          unpaid ? backend().newInvoice(20, 0, 0, "UNPAID") : backend().newInvoice(20, 2, 1, "PAID");
      run = [&, invoice] { (void)w->Pay(ctx, invoice); };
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
    backend().injectFault(c.endpoint, c.fault, c.nth);
    run();
    EXPECT_GE(backend().requests(c.endpoint), c.nth) << "the operation never made the faulty request";

    // The user runs wallet balance (settle, collect) and wallet restore.
    backend().clearInjected();
    if (!quote.empty()) (void)w->MintPaidQuote(ctx, backend().baseURL(), quote, 85, false);
    settleAndRestore();
    EXPECT_TRUE(conserved());
    Books b = backend().ledger();
    EXPECT_EQ(w->Balance(), b.received - b.paidOut - b.kept);
  }
};

}  // namespace qb::wallet::testing
