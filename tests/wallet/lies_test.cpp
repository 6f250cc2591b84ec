// A mint that lies about its signatures: an amount or keyset id that is not
// the output's, a DLEQ proof that does not verify, or none from a mint that
// lists them. Whatever the command (a swap, minting, a melt's change, a
// restore), the answer is refused, nothing false is booked, the file opens,
// and once the mint tells the truth the wallet's balance is the mint's books.
// And the DLEQ proofs the wallet keeps: in the tokens it sends, checked in
// the tokens it receives.
#include "fixture.h"

namespace qb::wallet::testing {
namespace {

class LyingMintTest : public WalletTest {
 protected:
  void SetUp() override { create(); }
  void reopen() {
    w.reset();
    auto opened = Wallet::Open(path, secretKey(accountKey), options());
    ASSERT_TRUE(opened.has_value()) << "the file no longer opens: " << opened.error().text();
    w = std::move(*opened);
  }
  std::uint64_t mintBalance() {
    Books b = backend().ledger();
    return b.received - b.paidOut - b.kept;
  }
};

TEST_F(LyingMintTest, ASignatureLieIsRefusedWhateverTheCommandAndNothingIsLost) {
  struct Case {
    std::string lie;
    nlohmann::json value;  // null: the lie's default
    std::string op;        // "send" (a swap), "collect" (minting), "pay" (melt change), "restore"
    bool dleq = true;      // false: a mint that predates DLEQ proofs and does not list them
  };
  std::vector<Case> cases;
  for (const char* op : {"send", "collect", "pay", "restore"}) {
    // 8: an amount the keyset has a key for, so the lie is not caught by a missing key.
    cases.push_back({"signature_amount", 8, op});
    cases.push_back({"signature_keyset", nullptr, op});
    cases.push_back({"dleq_wrong", nullptr, op});
    cases.push_back({"dleq_missing", nullptr, op});
  }
  // Without DLEQ proofs a change amount is the mint's word: it is still
  // refused when it exceeds what the melt overpaid (1 sat here).
  cases.push_back({"signature_amount", 8, "pay", false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.lie + " on " + c.op + (c.dleq ? "" : " at a mint without DLEQ proofs"));
    ::sandbox::MintConfig cfg = plainMint();
    cfg.dleq = c.dleq;
    startOverWithNewMint(cfg);
    // 16 + 4 + 2: a payment of 20 with reserve 2 spends them without a swap
    // and gets 1 sat of change on its one blank output.
    fund(22);
    if (c.op == "restore") {
      w.reset();
      std::filesystem::remove(path);
      create();  // the key is all that is left
    }
    const std::string quote = c.op == "collect" ? backend().paidQuote(5) : "";
    const std::string bolt11 = c.op == "pay" ? invoice(20, 2, 1) : "";
    const std::uint64_t before = w->Balance();

    nlohmann::json options = {{"times", 1000}};  // also every answer asked again
    if (!c.value.is_null()) options["value"] = c.value;
    ASSERT_TRUE(box->lie(c.lie, options));
    Status refused = ok();
    if (c.op == "send") {
      auto r = w->Send(ctx, 3, "");
      if (!r) refused = fail(r.error());
    } else if (c.op == "collect") {
      auto r = WalletTestPeer::mintPaidQuote(*w, ctx, backend().baseURL(), quote, 5, false);
      if (!r) refused = fail(r.error());
    } else if (c.op == "pay") {
      auto r = w->Pay(ctx, bolt11);
      if (!r) refused = fail(r.error());
    } else {
      auto r = w->Restore(ctx, backend().baseURL());
      if (!r) refused = fail(r.error());
    }
    ASSERT_FALSE(refused.has_value()) << "the lie was taken";
    EXPECT_NE(refused.error().text().find("the mint's answer is refused"), std::string::npos) << refused.error().text();
    EXPECT_LE(w->Balance(), before) << "a lie was booked";
    reopen();
    if (HasFatalFailure()) return;
    EXPECT_LE(w->Balance(), before);

    // The mint tells the truth again: the next command puts the file right
    // (a restore finds a melt's change), and nothing is missing.
    ASSERT_TRUE(box->clearFaults());
    ASSERT_TRUE(w->Settle(ctx).has_value());
    if (c.op == "pay" || c.op == "restore") {
      ASSERT_TRUE(w->Restore(ctx, backend().baseURL()).has_value());
    }
    if (c.op == "collect") {
      ASSERT_TRUE(WalletTestPeer::mintPaidQuote(*w, ctx, backend().baseURL(), quote, 5, false).has_value());
    }
    EXPECT_TRUE(conserved());
    EXPECT_EQ(w->Balance(), mintBalance());
  }
}

TEST_F(LyingMintTest, TokensCarryTheDleqProofsAndAReceivedOneIsCheckedFirst) {
  fund(22);
  auto sent = w->Send(ctx, 3, "");  // a swap makes the pieces 1 and 2
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto token = cashu::DecodeToken(sent->Token);
  ASSERT_TRUE(token.has_value());
  ASSERT_EQ(token->Proofs.size(), 2u);
  auto keys = WalletTestPeer::activeKeyset(*w, ctx, backend().baseURL());
  ASSERT_TRUE(keys.has_value());
  for (const auto& p : token->Proofs) {
    ASSERT_TRUE(p.DLEQ.has_value());
    auto K = cashu::parsePub(keys->keys.Keys.at(std::to_string(p.Amount)));
    auto C = cashu::parsePub(p.C);
    ASSERT_TRUE(K && C);
    EXPECT_TRUE(cashu::VerifyProofDLEQ(*K, p.Secret, *C, p.DLEQ->E, p.DLEQ->S, p.DLEQ->R).has_value());
  }
  // The mint never sees a blinding factor: inputs go without their DLEQ.
  EXPECT_FALSE(mint->lastBody("swap")["inputs"][0].contains("dleq"));

  // A DLEQ that does not verify: refused before any request that spends,
  // the file as it was.
  cashu::Token forged = *token;
  forged.Proofs[1].DLEQ->S = forged.Proofs[0].DLEQ->S;
  const std::string file = fileText();
  backend().forgetRequests();
  auto r = w->Receive(ctx, forged);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("DLEQ proof does not verify"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("nothing was received"), std::string::npos) << r.error().text();
  EXPECT_EQ(backend().requests("swap") + backend().requests("checkstate"), 0);
  EXPECT_EQ(fileText(), file);

  // The token as sent is received (back into this wallet), DLEQ and all.
  auto back = w->Receive(ctx, *token);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(w->Balance(), 22u);

  // A mint that does not list DLEQ proofs is taken without them, and its
  // tokens carry none.
  ::sandbox::MintConfig old = plainMint();
  old.dleq = false;
  startOverWithNewMint(old);
  fund(22);
  auto plain = w->Send(ctx, 3, "");
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  auto plainToken = cashu::DecodeToken(plain->Token);
  ASSERT_TRUE(plainToken.has_value());
  for (const auto& p : plainToken->Proofs) EXPECT_FALSE(p.DLEQ.has_value());
  EXPECT_EQ(w->Balance(), 19u);
  EXPECT_EQ(w->Balance() + w->SentUnclaimed(), mintBalance());
}

}  // namespace
}  // namespace qb::wallet::testing
