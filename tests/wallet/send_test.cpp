// Tokens between wallets against the sandbox's mint (real signatures, input
// fees of 100 ppk, its own books): sending, receiving, reclaiming, limits,
// foreign mints, and every request of a send or a receive failing.
#include <set>

#include "base/crypto.h"
#include "cashu/p2pk.h"
#include "fault_table.h"
#include "nostr/keys.h"
#include "nostr/nip19.h"
#include "sandbox_backend.h"
#include "wallet/internal.h"

namespace qb::wallet::testing {
namespace {

using ull = unsigned long long;

class TokenTest : public SandboxWalletSuite<TokenTest, WalletTest> {
 protected:
  void SetUp() override {
    SandboxWalletSuite::SetUp();
    if (HasFatalFailure()) return;
    fresh();
  }

  // Alice (the fixture's wallet) and Bob, both new, under new keys.
  void fresh() {
    w.reset();
    bob.reset();
    std::filesystem::remove(path);
    std::filesystem::remove(bobPath);
    randomBytes(accountKey.data(), accountKey.size());
    randomBytes(bobKey.data(), bobKey.size());
    sb->rebase();
    create();
    auto c = Wallet::Create(bobPath, secretKey(bobKey), backend().baseURL(), options());
    ASSERT_TRUE(c.err.has_value()) << c.err.error().text();
    bob = std::move(c.wallet);
  }
  // Both wallets as a new process finds them.
  void reopen() {
    w.reset();
    bob.reset();
    auto a = Wallet::Open(path, secretKey(accountKey), options());
    ASSERT_TRUE(a.has_value()) << a.error().text();
    w = std::move(*a);
    auto b = Wallet::Open(bobPath, secretKey(bobKey), options());
    ASSERT_TRUE(b.has_value()) << b.error().text();
    bob = std::move(*b);
  }

  static std::string read(const std::string& p) {
    auto t = osFileSystem().readFile(p);
    return t ? *t : "";
  }

  // No sat lost between the two wallets: every distinct proof either file
  // holds in a main or sent bucket, or as the inputs of a request in flight,
  // that the mint reports unspent, plus the fees it kept, is what it minted;
  // and no main bucket holds a spent proof.
  ::testing::AssertionResult valueWhole() {
    std::map<std::string, std::uint64_t> amounts;  // Y -> amount
    std::set<std::string> mainYs;
    for (const std::string& file : {path, bobPath}) {
      State s;
      if (auto d = json::decode(read(file), s); !d) return ::testing::AssertionFailure() << d.error().text();
      auto take = [&](const std::vector<Proof>& ps, bool main) {
        for (const auto& p : ps) {
          auto y = cashu::Y(p.Secret);
          if (!y) continue;
          amounts[*y] = p.Amount;
          if (main) mainYs.insert(*y);
        }
      };
      for (const auto& [key, bucket] : s.Proofs)
        if (bucket && (isMainBucket(key) || key.ends_with(kSentMark))) take(*bucket, isMainBucket(key));
      for (const auto& r : s.InFlight) take(r.Inputs, false);
    }
    std::vector<std::string> ys;
    for (const auto& [y, a] : amounts) ys.push_back(y);
    cashu::Mint m = cashu::Mint::NewMint(backend().baseURL());
    m.HTTP.transport = backend().httpTransport();
    auto states = m.CheckState(Context::background(), ys);
    if (!states) return ::testing::AssertionFailure() << states.error().text();
    std::uint64_t unspent = 0;
    for (const auto& [y, a] : amounts) {
      auto it = states->find(y);
      bool isUnspent = it != states->end() && it->second == ProofState::Unspent;
      if (isUnspent) unspent += a;
      if (!isUnspent && mainYs.contains(y))
        return ::testing::AssertionFailure() << "a main bucket holds a proof the mint reports spent";
    }
    Books b = backend().ledger();
    if (unspent + b.kept + b.paidOut != b.received)
      return ::testing::AssertionFailure() << "unspent " << unspent << " + kept " << b.kept << " + paid out "
                                           << b.paidOut << " != minted " << b.received;
    return ::testing::AssertionSuccess();
  }

  int allRequests() {
    auto log = sandbox_->requests();
    EXPECT_TRUE(log.has_value());
    return log ? static_cast<int>(log->size()) : -1;
  }

  std::string bobPath = dir / "bob.json";
  std::array<std::uint8_t, 32> bobKey{};
  std::unique_ptr<Wallet> bob;
};

// The input fee the sandbox charges for n proofs of its active keyset.
std::uint64_t feeOf(std::size_t n) { return (n * 100 + 999) / 1000; }

TEST_F(TokenTest, SendThenReceiveMovesTheValueAndFeesAreAccounted) {
  for (auto version : {cashu::TokenVersion::V4, cashu::TokenVersion::V3}) {
    const bool v4 = version == cashu::TokenVersion::V4;
    SCOPED_TRACE(v4 ? "v4" : "v3");
    fresh();
    fund(100);  // 64 + 32 + 4: 30 needs a swap of the 64
    auto sent = w->Send(ctx, 30, "lunch", version);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    EXPECT_EQ(sent->Token.substr(0, 6), v4 ? "cashuB" : "cashuA");
    EXPECT_EQ(sent->Amount, 30u);
    EXPECT_EQ(sent->Fee, feeOf(1));
    EXPECT_EQ(sent->Balance, 100 - 30 - feeOf(1));
    EXPECT_EQ(w->Balance(), sent->Balance);
    EXPECT_EQ(w->SentUnclaimed(), 30u);
    ASSERT_TRUE(w->state().Spends.has_value());
    EXPECT_EQ(w->state().Spends->back().Sats, 30 + feeOf(1));
    EXPECT_TRUE(valueWhole());

    auto token = cashu::DecodeToken(sent->Token);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    EXPECT_EQ(token->Mint, backend().baseURL());
    EXPECT_EQ(token->Memo, "lunch");
    EXPECT_EQ(token->Amount(), 30u);
    for (const auto& p : token->Proofs) EXPECT_EQ(p.ID.size(), 66u) << "the full keyset id is written";
    if (v4) {
      // Receivers also take the short ids other wallets write.
      for (auto& p : token->Proofs) p.ID = p.ID.substr(0, 16);
    }

    // Sent proofs are held: a restore from the key does not count them again.
    auto restored = w->Restore(ctx, backend().baseURL());
    ASSERT_TRUE(restored.has_value()) << restored.error().text();
    EXPECT_EQ(*restored, 0u);
    EXPECT_EQ(w->Balance(), sent->Balance);

    // Before Bob takes it in, Alice's check finds it unclaimed.
    auto unclaimed = w->CheckSent(ctx);
    ASSERT_TRUE(unclaimed.has_value()) << unclaimed.error().text();
    EXPECT_EQ(*unclaimed, 30u);

    auto got = bob->Receive(ctx, *token);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Amount, 30u);
    EXPECT_EQ(got->Fee, feeOf(4));  // 16 + 8 + 4 + 2
    EXPECT_EQ(got->Balance, 30 - feeOf(4));
    EXPECT_EQ(bob->Balance(), got->Balance);
    EXPECT_TRUE(bob->state().InFlight.empty());

    // Now it is claimed: Alice's check drops it from her file.
    auto after = w->CheckSent(ctx);
    ASSERT_TRUE(after.has_value()) << after.error().text();
    EXPECT_EQ(*after, 0u);
    EXPECT_FALSE(w->state().Proofs.contains(backend().baseURL() + std::string(kSentMark)));
    EXPECT_EQ(w->Balance() + bob->Balance() + backend().ledger().kept, 100u);
    EXPECT_TRUE(valueWhole());

    // What adds up exactly is sent without a swap and without a fee.
    sb->forgetRequests();
    const std::uint64_t before = w->Balance();  // 69 = 32 + 32 + 4 + 1
    auto exact = w->Send(ctx, 5, "", version);
    ASSERT_TRUE(exact.has_value()) << exact.error().text();
    EXPECT_EQ(exact->Fee, 0u);
    EXPECT_EQ(exact->Balance, before - 5);
    EXPECT_EQ(sb->requests("swap"), 0);
  }
}

TEST_F(TokenTest, ReclaimTakesBackWhatNobodyClaimed) {
  fund(100);
  auto first = w->Send(ctx, 30, "", cashu::TokenVersion::V4);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = w->Send(ctx, 20, "", cashu::TokenVersion::V4);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(w->SentUnclaimed(), 50u);
  auto token = cashu::DecodeToken(first->Token);
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(bob->Receive(ctx, *token).has_value());

  const std::uint64_t before = w->Balance();
  auto back = w->Reclaim(ctx);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Claimed, 30u);
  EXPECT_EQ(back->Fee, feeOf(2));  // 16 + 4
  EXPECT_EQ(back->Reclaimed, 20 - feeOf(2));
  EXPECT_EQ(back->Balance, before + back->Reclaimed);
  EXPECT_EQ(w->SentUnclaimed(), 0u);
  EXPECT_TRUE(w->state().InFlight.empty());
  EXPECT_TRUE(valueWhole());

  // The reclaimed token is worth nothing to its holder now.
  auto late = cashu::DecodeToken(second->Token);
  ASSERT_TRUE(late.has_value());
  auto refused = bob->Receive(ctx, *late);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("already spent"), std::string::npos) << refused.error().text();

  // Nothing left to reclaim: no swap, the balance as it is.
  sb->forgetRequests();
  auto none = w->Reclaim(ctx);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(none->Reclaimed, 0u);
  EXPECT_EQ(none->Balance, w->Balance());
  EXPECT_EQ(allRequests(), 0);
}

TEST_F(TokenTest, AClaimedTokenIsRefusedAndChangesNothing) {
  fund(100);
  auto sent = w->Send(ctx, 16, "", cashu::TokenVersion::V4);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto token = cashu::DecodeToken(sent->Token);
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(bob->Receive(ctx, *token).has_value());

  // Bob again, and Alice herself: each file is left byte for byte.
  for (Wallet* who : {bob.get(), w.get()}) {
    std::string before = read(who->Path);
    auto again = who->Receive(ctx, *token);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().text().find("already spent"), std::string::npos) << again.error().text();
    EXPECT_EQ(read(who->Path), before);
  }
  EXPECT_TRUE(valueWhole());
}

TEST_F(TokenTest, OnlyTheWalletsOwnMintIsAskedWhateverTheSpelling) {
  fund(100);
  auto sent = w->Send(ctx, 8, "", cashu::TokenVersion::V4);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto token = cashu::DecodeToken(sent->Token);
  ASSERT_TRUE(token.has_value());

  const std::string own = backend().baseURL();  // http://127.0.0.1:PORT/mint
  const std::string host = own.substr(7, own.find('/', 7) - 7);
  const struct {
    std::string mint;
    bool ours;
  } cases[] = {
      {sandbox_->baseUrl() + "/mint2", false},  // the sandbox's second mint
      {"https://mint.example.com", false},     {own + "x", false},
      {"http://127.0.0.1:1/mint", false},      {"HTTP://" + host + "/mint//", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mint);
    cashu::Token t = *token;
    t.Mint = c.mint;
    std::string before = read(bobPath);
    sb->forgetRequests();
    auto r = bob->Receive(ctx, t);
    if (!c.ours) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find("from the mint " + c.mint + ","), std::string::npos) << r.error().text();
      EXPECT_EQ(allRequests(), 0) << "a foreign token made a request";
      EXPECT_EQ(read(bobPath), before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->Amount, 8u);
    }
  }
  // A token locked to a spending condition is not taken, and nothing is asked.
  cashu::Token locked = *token;
  locked.Proofs[0].Secret = R"(["P2PK",{"nonce":"00","data":"02aa"}])";
  sb->forgetRequests();
  auto refused = bob->Receive(ctx, locked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("spending condition"), std::string::npos) << refused.error().text();
  EXPECT_EQ(allRequests(), 0);

  // Default ports name the same mint.
  cashu::Token port80 = *token;
  port80.Mint = "http://127.0.0.1:80/";
  auto c = Wallet::Create(dir / "carol.json", secretKey(bobKey), "http://127.0.0.1", options());
  ASSERT_TRUE(c.err.has_value());
  sb->forgetRequests();
  auto r = c.wallet->Receive(ctx, port80);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().find("from the mint"), std::string::npos)
      << "the same mint spelt with its default port was taken for another: " << r.error().text();
  EXPECT_EQ(allRequests(), 0) << "the request went to the unreachable mint, not the sandbox";
}

TEST_F(TokenTest, LimitsRefuseASendAndAReclaimGivesTheDayBack) {
  fund(128);
  {
    // As `wallet limits` would set them, in the file.
    State s;
    ASSERT_TRUE(json::decode(read(path), s).has_value());
    s.Limits = Limits{50, 60};
    ASSERT_TRUE(osFileSystem().replaceFile(path, json::encodeIndent(s, " ")).has_value());
    reopen();
  }
  const std::string before = read(path);
  for (std::uint64_t amount : {51u, 128u}) {
    auto r = w->Send(ctx, amount, "", cashu::TokenVersion::V4);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find<LimitError>(), nullptr) << r.error().text();
  }
  EXPECT_EQ(read(path), before);

  auto sent = w->Send(ctx, 40, "", cashu::TokenVersion::V4);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto over = w->Send(ctx, 30, "", cashu::TokenVersion::V4);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().text().find("daily limit of 60 sats"), std::string::npos) << over.error().text();

  // What came back is not spent: the day's count keeps only the fees.
  auto back = w->Reclaim(ctx);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(WalletTestPeer::spentToday(*w), sent->Fee + back->Fee);
  auto now = w->Send(ctx, 30, "", cashu::TokenVersion::V4);
  EXPECT_TRUE(now.has_value()) << now.error().text();
  EXPECT_TRUE(valueWhole());

  // Refused before anything is spent or written: nothing asked for zero, for
  // 50 (a swap's fee on top) only the keyset list that prices the swap.
  const std::string file = read(path);
  const std::uint64_t balance = w->Balance(), today = WalletTestPeer::spentToday(*w);
  sb->forgetRequests();
  auto zero = w->Send(ctx, 0, "", cashu::TokenVersion::V4);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().text(), "the amount to send must be at least 1 sat");
  EXPECT_EQ(allRequests(), 0);
  auto tooMuch = w->Send(ctx, 50, "", cashu::TokenVersion::V4);
  ASSERT_FALSE(tooMuch.has_value());
  EXPECT_NE(tooMuch.error().find<LimitError>(), nullptr) << tooMuch.error().text();
  EXPECT_EQ(tooMuch.error().text(),
            "payment of 51 sats exceeds the per-payment limit of 50 sats (the wallet owner "
            "can raise it with: quillbox wallet limits)");
  EXPECT_EQ(allRequests(), sb->requests("keysets"));
  EXPECT_EQ(sb->requests("swap"), 0);
  EXPECT_EQ(read(path), file);
  EXPECT_EQ(w->Balance(), balance);
  EXPECT_EQ(WalletTestPeer::spentToday(*w), today);
}

TEST_F(TokenTest, ASendOrReceiveInterruptedAtAnyRequestConverges) {
  struct Case {
    std::string op, endpoint;
    int nth;
    Fault fault;
    int diskWrite = 0;  // instead of a mint fault: this save of the operation fails
  };
  std::vector<Case> cases;
  const std::vector<Fault> every = {Fault::Status, Fault::DropBefore, Fault::DropAfter};
  for (auto [endpoint, nth] : std::vector<std::pair<std::string, int>>{{"keysets", 1}, {"keys", 1}, {"swap", 1}})
    for (Fault f : every) cases.push_back({"send", endpoint, nth, f});
  cases.push_back({"send", "swap", 1, Fault::Short});
  // A receive asks the keyset list once and no state before its swap.
  for (auto [endpoint, nth] : std::vector<std::pair<std::string, int>>{{"keysets", 1}, {"keys", 1}, {"swap", 1}})
    for (Fault f : every) cases.push_back({"receive", endpoint, nth, f});
  cases.push_back({"receive", "swap", 1, Fault::Short});
  cases.push_back({"reclaim", "swap", 1, Fault::DropAfter});
  cases.push_back({"reclaim", "checkstate", 1, Fault::DropBefore});
  // A full disk at each save: the swap's record, then the booking.
  for (const std::string op : {"send", "receive", "reclaim"})
    for (int n = 1; n <= 2; ++n) cases.push_back({op, "disk", 0, Fault::None, n});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " / " + c.endpoint + "#" + std::to_string(c.diskWrite ? c.diskWrite : c.nth) + " / " +
                 faultName(c.fault));
    fresh();
    fund(100);
    std::optional<cashu::Token> token;
    if (c.op != "send") {
      auto s = w->Send(ctx, 30, "", cashu::TokenVersion::V4);
      ASSERT_TRUE(s.has_value()) << s.error().text();
      token = *cashu::DecodeToken(s->Token);
    }
    reopen();
    sb->forgetRequests();
    if (c.diskWrite) {
      fs.writes = 0;
      fs.failAt = c.diskWrite;
    } else {
      backend().injectFault(c.endpoint, c.fault, c.nth);
    }
    if (c.op == "send") {
      if (auto s = w->Send(ctx, 30, "", cashu::TokenVersion::V4)) token = *cashu::DecodeToken(s->Token);
    } else if (c.op == "receive") {
      (void)bob->Receive(ctx, *token);
    } else {
      (void)w->Reclaim(ctx);
    }
    if (c.diskWrite) {
      EXPECT_GE(fs.writes, c.diskWrite) << "the operation never made the failing save";
      fs.failAt = 0;
    } else {
      EXPECT_GE(sb->requests(c.endpoint), c.nth) << "the operation never made the faulty request";
      backend().clearInjected();
    }

    // The next command (wallet balance) puts both files right.
    reopen();
    ASSERT_TRUE(w->Settle(ctx).has_value());
    ASSERT_TRUE(bob->Settle(ctx).has_value());
    EXPECT_TRUE(w->state().InFlight.empty() || w->state().InFlight.front().Returned);
    EXPECT_TRUE(valueWhole());
    if (c.op == "send" && !token) {
      EXPECT_EQ(w->SentUnclaimed(), 0u) << "a send that made no token left proofs in the sent bucket";
    }

    // And the user can carry on: send (again), receive (again), and the
    // value ends where it should.
    if (c.op == "reclaim") {
      auto again = w->Reclaim(ctx);
      ASSERT_TRUE(again.has_value()) << again.error().text();
      EXPECT_EQ(w->SentUnclaimed(), 0u);
      EXPECT_EQ(w->Balance() + backend().ledger().kept, 100u);
    } else {
      if (!token) {
        auto s = w->Send(ctx, 30, "", cashu::TokenVersion::V4);
        ASSERT_TRUE(s.has_value()) << s.error().text();
        token = *cashu::DecodeToken(s->Token);
      }
      auto r = bob->Receive(ctx, *token);
      if (!r) {
        EXPECT_NE(r.error().text().find("already spent"), std::string::npos) << r.error().text();
      }
      ASSERT_TRUE(w->CheckSent(ctx).has_value());
      EXPECT_GE(bob->Balance(), 30 - 2 * feeOf(4)) << "Bob did not get the token's value";
      EXPECT_LE(bob->Balance(), 30u);
      EXPECT_EQ(w->Balance() + w->SentUnclaimed() + bob->Balance() + backend().ledger().kept, 100u);
    }
    EXPECT_TRUE(valueWhole());
    auto restored = bob->Restore(ctx, backend().baseURL());
    ASSERT_TRUE(restored.has_value()) << restored.error().text();
    EXPECT_EQ(*restored, 0u) << "the file was short of what the key finds";
  }
}

// Tokens locked to a key: Bob's, as Alice's wallet writes it.
class LockTest : public TokenTest {
 protected:
  std::string bobX() { return nostr::SecretKey::fromBytes(bobKey.data(), 32)->publicKeyHex(); }
  SendLock toBob(std::int64_t refundAfter = 3600) { return SendLock{"02" + bobX(), refundAfter}; }
  std::string bobNpub() { return nostr::encodeNpub(nostr::SecretKey::fromBytes(bobKey.data(), 32)->publicKey()); }
  std::unique_ptr<Wallet> carol() {
    std::array<std::uint8_t, 32> k{};
    randomBytes(k.data(), k.size());
    std::filesystem::remove(dir / "carol.json");
    auto c = Wallet::Create(dir / "carol.json", secretKey(k), backend().baseURL(), options());
    EXPECT_TRUE(c.err.has_value());
    return std::move(c.wallet);
  }
};

TEST_F(LockTest, OnlyTheKeyALockedTokenNamesTakesItIn) {
  fund(100);  // 64 + 32 + 4: the 64 is swapped into Bob's 30 and change
  auto sent = w->Send(ctx, 30, "for bob", cashu::TokenVersion::V4, toBob());
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(sent->Fee, feeOf(1));
  EXPECT_EQ(sent->Balance, 100 - 30 - feeOf(1));
  EXPECT_EQ(sent->LockedTo, "02" + bobX());
  EXPECT_EQ(sent->Locktime, clock + 3600);
  EXPECT_EQ(w->SentLocked(), 30u);
  EXPECT_TRUE(valueWhole());

  auto token = cashu::DecodeToken(sent->Token);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(token->Amount(), 30u);
  std::set<std::string> nonces;
  for (const auto& p : token->Proofs) {
    EXPECT_TRUE(p.Secret.starts_with(R"(["P2PK",{"nonce":")")) << p.Secret;
    EXPECT_TRUE(p.Witness.empty());
    auto lock = cashu::ParseP2PK(p.Secret);
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    EXPECT_EQ(lock->Data, "02" + bobX());
    EXPECT_EQ(lock->Locktime, clock + 3600);
    EXPECT_EQ(lock->Refund, std::vector<std::string>{WalletTestPeer::quotePubkey(*w)});
    nonces.insert(lock->Nonce);
  }
  EXPECT_EQ(nonces.size(), token->Proofs.size()) << "every lock has its own nonce";

  // Carol, and Alice herself before the locktime: refused, naming Bob's
  // npub, with no request and the file as it was.
  auto c = carol();
  for (Wallet* who : {c.get(), w.get()}) {
    const std::string before = read(who->Path);
    sb->forgetRequests();
    auto r = who->Receive(ctx, *token);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("locked to " + bobNpub()), std::string::npos) << r.error().text();
    EXPECT_EQ(allRequests(), 0);
    EXPECT_EQ(read(who->Path), before);
  }

  auto got = bob->Receive(ctx, *token);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Amount, 30u);
  EXPECT_EQ(got->Fee, feeOf(4));  // 16 + 8 + 4 + 2
  EXPECT_EQ(bob->Balance(), 30 - feeOf(4));
  // The swap carried one signature per input, in the witness text.
  const nlohmann::json swapped = sb->lastBody("swap");
  ASSERT_TRUE(swapped.contains("inputs")) << swapped;
  for (const auto& in : swapped["inputs"]) {
    auto witness = nlohmann::json::parse(in["witness"].get<std::string>());
    EXPECT_EQ(witness["signatures"].size(), 1u) << in;
  }
  auto left = w->CheckSent(ctx);
  ASSERT_TRUE(left.has_value()) << left.error().text();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(w->SentLocked(), 0u);
  EXPECT_EQ(w->Balance() + bob->Balance() + backend().ledger().kept, 100u);
  EXPECT_TRUE(valueWhole());
}

TEST_F(LockTest, LocksThisWalletDoesNotSignAreRefusedBeforeAnyRequest) {
  fund(100);
  auto sent = w->Send(ctx, 8, "", cashu::TokenVersion::V4, toBob());
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto token = cashu::DecodeToken(sent->Token);
  ASSERT_TRUE(token.has_value());
  const std::string bobs = "02" + bobX(), other = "02" + nostr::SecretKey::generate().publicKeyHex();
  auto lock = [](const std::string& data, const std::string& tags) {
    return R"(["P2PK",{"nonce":"00","data":")" + data + R"(","tags":)" + tags + "}]";
  };
  const struct {
    std::string secret, says;
  } cases[] = {
      {lock(bobs, R"([["pubkeys",")" + other + R"("],["n_sigs","2"]])"), "needs 2 signatures"},
      {lock(other, R"([["pubkeys",")" + bobs + R"("],["n_sigs","2"]])"), "needs 2 signatures"},
      {lock(bobs, R"([["sigflag","SIG_ALL"]])"), "SIG_ALL"},
      {R"(["HTLC",{"nonce":"00","data":"ab"}])", "not supported"},
      {lock(bobs, R"([["n_sigs","1"],["n_sigs","1"]])"), "given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    cashu::Token t = *token;
    t.Proofs[0].Secret = c.secret;
    const std::string before = read(bobPath);
    sb->forgetRequests();
    auto r = bob->Receive(ctx, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    EXPECT_EQ(allRequests(), 0);
    EXPECT_EQ(read(bobPath), before);
  }
  // Bob is one of the keys of a one-signature lock: he signs it.
  cashu::Token t = *token;
  ASSERT_TRUE(bob->Receive(ctx, t).has_value());
}

TEST_F(LockTest, ALockedTokenComesBackOnlyOnceItsLocktimeHasPassed) {
  fund(100);
  const std::int64_t real = clock;
  // Alice's clock two hours behind the mint's: the lock lapsed an hour ago
  // for the mint, and lapses in an hour for her.
  clock = real - 7200;
  auto sent = w->Send(ctx, 30, "", cashu::TokenVersion::V4, toBob());
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  sb->forgetRequests();
  auto early = w->Reclaim(ctx);
  ASSERT_TRUE(early.has_value()) << early.error().text();
  EXPECT_EQ(early->Reclaimed, 0u);
  EXPECT_EQ(early->Locked, 30u);
  EXPECT_EQ(early->LockedUntil, real - 3600);
  EXPECT_EQ(sb->requests("swap"), 0);
  EXPECT_EQ(w->SentLocked(), 30u);

  clock = real;
  const std::uint64_t before = w->Balance();
  auto back = w->Reclaim(ctx);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Fee, feeOf(4));
  EXPECT_EQ(back->Reclaimed, 30 - feeOf(4));
  EXPECT_EQ(back->Locked, 0u);
  EXPECT_EQ(w->Balance(), before + back->Reclaimed);
  EXPECT_EQ(w->SentLocked(), 0u);
  EXPECT_TRUE(valueWhole());
  auto token = cashu::DecodeToken(sent->Token);
  ASSERT_TRUE(token.has_value());
  auto late = bob->Receive(ctx, *token);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().text().find("already spent"), std::string::npos) << late.error().text();

  // A clock that runs ahead does not fool the mint: the refund signature
  // is refused before the locktime, and the token stays sent.
  auto second = w->Send(ctx, 8, "", cashu::TokenVersion::V4, toBob());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  clock = real + 7200;
  auto refused = w->Reclaim(ctx);
  clock = real;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(w->SentLocked(), 8u);
  for (const auto& [key, bucket] : w->state().Proofs) {
    if (!bucket || key == backend().baseURL() + std::string(kSentMark)) continue;
    for (const auto& p : *bucket) EXPECT_FALSE(cashu::IsConditionSecret(p.Secret)) << key;
  }
  EXPECT_TRUE(valueWhole());
  auto token2 = cashu::DecodeToken(second->Token);
  ASSERT_TRUE(token2.has_value());
  ASSERT_TRUE(bob->Receive(ctx, *token2).has_value()) << "still Bob's to take in";
}

TEST_F(LockTest, ALockedSendWhoseAnswerIsLostWaitsAsSent) {
  fund(100);
  const std::int64_t real = clock;
  clock = real - 7200;  // so that the lock has lapsed for the mint when Alice reclaims
  sb->injectFault("swap", Fault::DropAfter, 1);
  auto sent = w->Send(ctx, 30, "", cashu::TokenVersion::V4, toBob());
  sb->clearInjected();
  ASSERT_FALSE(sent.has_value()) << "no token is shown when the answer was lost";
  // The mint made Bob's outputs: they wait in the sent bucket, the change is spendable.
  EXPECT_EQ(w->SentLocked(), 30u);
  EXPECT_EQ(w->Balance(), 100 - 30 - feeOf(1));
  EXPECT_TRUE(w->state().InFlight.empty());
  EXPECT_TRUE(valueWhole());
  clock = real;
  auto back = w->Reclaim(ctx);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Reclaimed, 30 - feeOf(4));
  EXPECT_TRUE(valueWhole());
}

// A proof with a spending condition in the balance (as a file of an older
// version may hold one) never goes into a plain token: a send moves it to
// the sent tokens first, and so does opening such a file.
TEST_F(LockTest, ALockedProofInTheBalanceNeverGoesIntoAPlainToken) {
  fund(100);
  ASSERT_TRUE(w->Send(ctx, 30, "", cashu::TokenVersion::V4, toBob()).has_value());  // 16 8 4 2, locked
  const std::string main = backend().baseURL(), sent = main + std::string(kSentMark);
  auto plant = [&] {  // the locked pieces moved from the sent bucket into the balance
    State& s = WalletTestPeer::state(*w);
    std::vector<Proof> keep;
    for (auto& p : *s.Proofs.at(sent)) (cashu::IsConditionSecret(p.Secret) ? *s.Proofs.at(main) : keep).push_back(p);
    s.Proofs.at(sent) = detail::asBucket(std::move(keep));
  };
  plant();
  auto token = w->Send(ctx, 16, "");
  ASSERT_TRUE(token.has_value()) << token.error().text();
  auto t = cashu::DecodeToken(token->Token);
  ASSERT_TRUE(t.has_value());
  for (const auto& p : t->Proofs) EXPECT_FALSE(cashu::IsConditionSecret(p.Secret)) << p.Secret;
  EXPECT_EQ(w->SentLocked(), 30u);
  ASSERT_TRUE(bob->Receive(ctx, *t).has_value()) << "a plain token: anyone takes it in";

  plant();
  ASSERT_TRUE(WalletTestPeer::save(*w).has_value());
  reopen();
  EXPECT_EQ(w->SentLocked(), 30u);
  for (const auto& p : detail::bucketOf(w->state(), main)) EXPECT_FALSE(cashu::IsConditionSecret(p.Secret));
  EXPECT_TRUE(valueWhole());
}

// The mint's clock decides when a lock lapses. A token locked to Bob until
// an hour from now, with no refund key, reaches Bob whose clock runs two
// hours ahead: he signs it all the same, and the mint takes it.
TEST_F(LockTest, ATokenLockedToUsIsSignedWhateverOurClockSaysOfItsLocktime) {
  const std::int64_t real = clock;
  cashu::Mint m = cashu::Mint::NewMint(backend().baseURL());
  m.HTTP.transport = backend().httpTransport();
  auto sets = m.Keysets(ctx);
  ASSERT_TRUE(sets.has_value()) << sets.error().text();
  std::string id;
  for (const auto& k : *sets)
    if (k.Active && usableKeyset(k)) id = k.ID;
  auto keys = m.Keys(ctx, id);
  ASSERT_TRUE(keys.has_value()) << keys.error().text();

  std::array<std::uint8_t, 32> nonce{}, rb{};
  randomBytes(nonce.data(), nonce.size());
  randomBytes(rb.data(), rb.size());
  const std::string secret = R"(["P2PK",{"nonce":")" + hexEncode(nonce.data(), nonce.size()) + R"(","data":"02)" +
                             bobX() + R"(","tags":[["locktime",")" + std::to_string(real + 3600) + R"("]]}])";
  auto r = cashu::Scalar::fromBytes(rb);
  ASSERT_TRUE(r.has_value());
  auto B_ = cashu::Blind(secret, *r);
  ASSERT_TRUE(B_.has_value());
  auto sigs = signAtMint(nlohmann::json::array({{{"amount", 8}, {"id", id}, {"B_", B_->hex()}}}));
  ASSERT_EQ(sigs.size(), 1u);
  auto C_ = cashu::parsePub(sigs[0]["C_"].get<std::string>());
  auto K = cashu::parsePub(keys->Keys.at("8"));
  ASSERT_TRUE(C_ && K);
  auto C = cashu::Unblind(*C_, *r, *K);
  ASSERT_TRUE(C.has_value());
  cashu::Token token;
  token.Mint = backend().baseURL();
  token.Proofs.push_back({8, id, secret, C->hex(), {}, {}});

  clock = real + 7200;  // for Bob the lock lapsed an hour ago
  sb->forgetRequests();
  auto got = bob->Receive(ctx, token);
  clock = real;
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Amount, 8u);
  EXPECT_EQ(bob->Balance(), 8 - feeOf(1));
  const nlohmann::json in = sb->lastBody("swap")["inputs"][0];
  ASSERT_TRUE(in.contains("witness")) << in;
  EXPECT_EQ(nlohmann::json::parse(in["witness"].get<std::string>())["signatures"].size(), 1u);
}

TEST_F(LockTest, AMintThatDoesNotListLocksIsRefusedBeforeAnySwap) {
  fund(100);
  ASSERT_TRUE(sandbox_->setMint({{"p2pk", false}}).has_value());
  const std::string before = read(path);
  sb->forgetRequests();
  auto r = w->Send(ctx, 30, "", cashu::TokenVersion::V4, toBob());
  ASSERT_TRUE(sandbox_->setMint({{"p2pk", true}}).has_value());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("the mint " + backend().baseURL() + " does not list locks"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(sb->requests("swap"), 0);
  EXPECT_EQ(read(path), before);
}

}  // namespace
}  // namespace qb::wallet::testing
