// Recovery from the key alone: batches of 100, three empty batches end a
// keyset, counters only rise, one state query, and the bounds.
#include <map>
#include <set>

#include "fixture.h"

namespace qb::wallet::testing {
namespace {

// Rebuilds a wallet from its account key against the sandbox mint and checks the proofs, counters,
// file writes and requests that result. The fixture derives the same outputs from kAccountKey as
// the wallet does, so it can prepare the mint's side of a history the wallet has no record of.
// signedBefore gets chosen counters signed and keeps the signatures in signedAt_; spentAtMint
// needs such an entry, unblinds it into a proof and swaps it away. The tests then run Restore and
// compare its sum with the wallet's state and the mint's request log.
class RestoreTest : public WalletTest {
 protected:
  void SetUp() override { create(); }

  // Derivation depends only on the key, keyset and counter, so repeated calls give the same B. The
  // amount of 1 matches what a restore request carries; signedBefore takes only B from here and
  // sets its own amount.
  BlindedMessage outputAt(const std::string& keysetID, std::uint64_t counter) {
    auto seed = cashu::SeedFromNostrKey(kAccountKey);
    auto d = cashu::DeriveV2(seed.bytes(), keysetID, counter);
    EXPECT_TRUE(d.has_value());
    return BlindedMessage{1, keysetID, cashu::Blind(d->secret, d->r)->hex()};
  }
  std::string secretAt(const std::string& keysetID, std::uint64_t counter) {
    auto seed = cashu::SeedFromNostrKey(kAccountKey);
    return cashu::DeriveV2(seed.bytes(), keysetID, counter)->secret;
  }
  // What the mint would hold had the wallet used these counters: their
  // outputs minted, each for amount.
  void signedBefore(const std::string& keysetID, const std::set<std::uint64_t>& counters, std::uint64_t amount) {
    if (counters.empty()) return;
    nlohmann::json outputs = nlohmann::json::array();
    for (auto c : counters) outputs.push_back({{"amount", amount}, {"id", keysetID}, {"B_", outputAt(keysetID, c).B}});
    nlohmann::json sigs = signAtMint(outputs);
    ASSERT_EQ(sigs.size(), counters.size());
    std::size_t i = 0;
    // The set iterates in ascending order in both loops, so the i-th signature belongs to the i-th
    // counter. This relies on the answer keeping the order of the outputs.
    for (auto c : counters) signedAt_[{keysetID, c}] = sigs[i++];
  }
  // The proof of a counter signed before, spent by a swap somebody made.
  void spentAtMint(const std::string& keysetID, std::uint64_t counter) {
    const nlohmann::json& sig = signedAt_.at({keysetID, counter});
    const std::uint64_t amount = sig["amount"].get<std::uint64_t>();
    auto keys = mintCall("GET", "/v1/keys/" + keysetID);
    ASSERT_EQ(keys.status, 200);
    auto K = cashu::parsePub(keys.body["keysets"][0]["keys"][std::to_string(amount)].get<std::string>());
    auto d = cashu::DeriveV2(cashu::SeedFromNostrKey(kAccountKey).bytes(), keysetID, counter);
    ASSERT_TRUE(K && d);
    // The mint signed the blinded point; taking r times the mint's key for this amount off it
    // leaves the signature that belongs to the secret. The key must therefore be the one for the
    // signed amount.
    auto C = cashu::Unblind(*cashu::parsePub(sig["C_"].get<std::string>()), d->r, *K);
    ASSERT_TRUE(C.has_value());
    nlohmann::json input = {{"amount", amount}, {"id", keysetID}, {"secret", d->secret}, {"C", C->hex()}};
    // The new output is not derived from the account key's counters, so a later scan does not find
    // it and the amount is really gone from the wallet. Input and output are equal, which leaves
    // nothing for an input fee.
    nlohmann::json output = {
        {"amount", amount}, {"id", keysetID}, {"B_", cashu::HashToCurve("elsewhere " + d->secret)->hex()}};
    auto r = mintCall("POST", "/v1/swap", {{"inputs", {input}}, {"outputs", {output}}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  std::optional<std::uint64_t> counterOf(const std::string& id) {
    auto it = w->state().Counters.find(id);
    if (it == w->state().Counters.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::pair<std::string, std::uint64_t>, nlohmann::json> signedAt_;  // by keyset and counter
};

// Half open: range(0, 150) gives the counters 0 to 149.
std::set<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::set<std::uint64_t> s;
  for (auto c = from; c < to; ++c) s.insert(c);
  return s;
}

// Each signed counter is worth 2 sats, so restored is a sum and not a number of proofs.
// counterAfter is one past the highest signed counter, unless the counter was higher already.
struct RestoreCase {
  const char* name;
  std::set<std::uint64_t> signedCounters;
  std::set<std::uint64_t> spent;
  std::set<std::uint64_t> held;  // already in the main bucket
  std::optional<std::uint64_t> counterBefore;
  std::uint64_t restored;
  std::optional<std::uint64_t> counterAfter;
  int restoreRequests;
  int stateRequests;
};

TEST_F(RestoreTest, CountersAndProofsFromTheMintsAnswers) {
  // With 0 to 149 signed, the batches 0-99 and 100-199 bring answers and three empty ones follow:
  // five requests, 300 sats, counter 150. With 3 and 4 signed and 4 spent, only 2 sats come back,
  // but the counter still goes to 5 so that neither secret is used again.
  const std::vector<RestoreCase> cases = {
      {"never used: three empty batches", {}, {}, {}, std::nullopt, 0, std::nullopt, 3, 0},
      {"used up to 149: five batches", range(0, 150), {}, {}, std::nullopt, 150 * 2, 150, 5, 1},
      {"only counter 57", {57}, {}, {}, std::nullopt, 2, 58, 3 + 1, 1},
      {"a spent proof is dropped but still moves the counter", {3, 4}, {4}, {}, std::nullopt, 2, 5, 4, 1},
      {"everything already held: no state query", {0, 1}, {}, {0, 1}, 1, 0, 2, 4, 0},
      {"counters never go down", {10}, {}, {}, 500, 2, 500, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint();
    const std::string id = activeKeysetID();
    signedBefore(id, c.signedCounters, 2);
    for (auto s : c.spent) spentAtMint(id, s);
    if (c.counterBefore) WalletTestPeer::state(*w).Counters[id] = *c.counterBefore;
    for (auto h : c.held) {
      // Only the first held proof may create the bucket: a second emplace would throw away the
      // proof planted before it. The "02" is no real signature, so the proof has to be recognised
      // as held without it.
      if (!mainBucket()) WalletTestPeer::state(*w).Proofs[std::string(kMintURL)].emplace();
      WalletTestPeer::state(*w).Proofs[std::string(kMintURL)]->push_back(Proof{2, id, secretAt(id, h), "02"});
    }
    int writes = fs.writes;

    auto r = w->Restore(ctx, std::string(kMintURL));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.restored);
    EXPECT_EQ(counterOf(id), c.counterAfter);
    EXPECT_EQ(mint->requests("restore"), c.restoreRequests);
    EXPECT_EQ(mint->requests("checkstate"), c.stateRequests);
    // The scan is recorded in flight before it starts, then booked.
    EXPECT_EQ(fs.writes, writes + 2);
    EXPECT_EQ(WalletTestPeer::balanceAt(*w, kMintURL), c.restored + 2 * c.held.size());

    // Every request carried 100 outputs of amount 1, in counter order from 0
    // across the batches.
    std::uint64_t counter = 0;
    // The case with a saved counter of 500 passes through here too, so the scan begins at 0
    // whatever the file says.
    for (const auto& body : mint->bodies("restore")) {
      ASSERT_EQ(body["outputs"].size(), 100u);
      for (const auto& o : body["outputs"]) {
        const BlindedMessage want = outputAt(id, counter++);
        ASSERT_EQ(o, nlohmann::json({{"amount", 1}, {"id", id}, {"B_", want.B}})) << "counter " << counter - 1;
      }
    }
    EXPECT_EQ(counter, 100u * c.restoreRequests);

    // Running it again finds nothing new; only spent proofs are asked about again.
    mint->forgetRequests();
    auto again = w->Restore(ctx, std::string(kMintURL));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
    // A spent proof was dropped, not stored, so the second scan cannot recognise it as held and
    // has to ask for its state again.
    EXPECT_EQ(mint->requests("checkstate"), c.spent.empty() ? 0 : 1);
  }
}

TEST_F(RestoreTest, OnlyVersion01SatKeysetsAreScannedActiveOrNot) {
  std::string main = activeKeysetID();
  signedBefore(main, {7}, 4);  // while it is active
  ASSERT_TRUE(box->changeKeyset(main, {{"active", false}}).has_value());
  auto old = box->newKeyset({{"id_version", "00"}, {"keep_others_active", true}});
  auto usd = box->newKeyset({{"unit", "usd"}, {"keep_others_active", true}});
  ASSERT_TRUE(old && usd);
  mint->forgetRequests();
  auto r = w->Restore(ctx, std::string(kMintURL));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(counterOf(main), 8u);
  // Keys are fetched for the one keyset that is scanned; the version 00 and usd keysets are passed
  // over before that. Counter 7 lies in the first batch, and three empty batches make four restore
  // requests.
  EXPECT_EQ(mint->requests("keys"), 1);
  EXPECT_EQ(mint->requests("restore"), 4);
  EXPECT_FALSE(counterOf((*old)["id"]).has_value());
  EXPECT_FALSE(counterOf((*usd)["id"]).has_value());
}

TEST_F(RestoreTest, AMintWithoutUsableKeysetsRestoresNothingButSaves) {
  ASSERT_TRUE(box->changeKeyset(activeKeysetID(), {{"listed", false}}).has_value());
  ASSERT_TRUE(box->newKeyset({{"id_version", "00"}}).has_value());
  int writes = fs.writes;
  auto r = w->Restore(ctx, std::string(kMintURL));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(mint->requests("restore"), 0);
  // Even a scan with no keyset to ask about is recorded in flight and then booked, hence two
  // writes.
  EXPECT_EQ(fs.writes, writes + 2);
}

TEST_F(RestoreTest, FewerSignaturesThanOutputsPairOnlyTheFirst) {
  const std::string id = activeKeysetID();
  signedBefore(id, {0, 1, 2}, 1);
  // Three outputs were signed but the answer is one signature short. Counters 0 and 1 are paired,
  // so the sum is 2 and the counter stops at 2 instead of 3.
  mint->injectFault("restore", Fault::Short, 1);
  auto r = w->Restore(ctx, std::string(kMintURL));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(counterOf(id), 2u);
  for (const auto& p : *mainBucket()) EXPECT_NE(p.Secret, secretAt(id, 2));
}

// Only the record of the scan in flight is written, once: the next command
// runs the scan again.
TEST_F(RestoreTest, FailuresReturnAtOnceAndBookNothing) {
  signedBefore(activeKeysetID(), {0}, 1);
  for (std::string endpoint : {"keysets", "keys", "restore", "checkstate"}) {
    SCOPED_TRACE(endpoint);
    mint->injectFault(endpoint, Fault::Status, 1, 12345);
    int writes = fs.writes;
    auto r = w->Restore(ctx, std::string(kMintURL));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(cashu::mintErrorCode(r.error()), 12345);
    // The first round writes the in-flight record. The later rounds find it in place, so they
    // write nothing and the record stays a single one; "keysets" must therefore stay first in the
    // list.
    EXPECT_EQ(fs.writes, writes + (endpoint == "keysets" ? 1 : 0));
    EXPECT_EQ(w->Balance(), 0u);
    EXPECT_EQ(w->state().InFlight.size(), 1u);
  }
  ASSERT_TRUE(w->Restore(ctx, std::string(kMintURL)).has_value());
  EXPECT_EQ(w->Balance(), 1u);
}

// A mint that keeps answering would keep the scan going for ever.
TEST_F(RestoreTest, AMintThatRepeatsItselfEndsTheScan) {
  const std::string id = activeKeysetID();
  signedBefore(id, {0}, 1);
  // Every answer from now on is the first one: the output of counter 0.
  ASSERT_TRUE(box->setMint({{"restore_answer", "repeat"}}).has_value());
  auto r = w->Restore(ctx, std::string(kMintURL));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 1u);
  // The second batch asks for counters 100 to 199 but is answered with the output of counter 0,
  // which it did not ask for. The scan stops there and keeps what the first batch found.
  EXPECT_EQ(mint->requests("restore"), 2);
  EXPECT_EQ(counterOf(id), 1u);
}

TEST_F(RestoreTest, AMintThatSignsEverythingStopsAtTheBoundWithWhatWasFoundSaved) {
  // The open wallet holds the lock on the file, so it has to go before the file is opened again
  // with other options.
  w.reset();
  auto opts = options();
  opts.restoreBatchLimit = 3;
  auto opened = Wallet::Open(path, secretKey(kAccountKey), opts);
  ASSERT_TRUE(opened.has_value());
  w = std::move(*opened);
  ASSERT_TRUE(box->setMint({{"restore_answer", "sign_all"}}).has_value());
  auto r = w->Restore(ctx, std::string(kMintURL));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("after 3 batches of 100 outputs; stopped there"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(mint->requests("restore"), 3);
  // An error from Restore does not mean that nothing was booked: three batches of 100 outputs at 1
  // sat each are kept, and the counter stands at 300.
  EXPECT_EQ(w->Balance(), 300u);
  EXPECT_EQ(counterOf(activeKeysetID()), 300u);
  // Read from the file itself, since the state in memory would look the same without a save.
  EXPECT_NE(fileText().find("\"" + activeKeysetID() + "\": 300"), std::string::npos);
}

// A proof waiting in a pending bucket is not restored a second time into
// the main bucket when its melt turns out to have failed.
TEST_F(RestoreTest, ProofsWaitingForSettleAreNotRestoredTwice) {
  fund(85);
  ASSERT_TRUE(w->Pay(ctx, invoice(20, 2, 0, "PENDING")).has_value());
  // The failed melt leaves its inputs unspent at the mint, so a scan would take them for good
  // proofs if they were not known as held.
  mint->settle(onlyMeltQuote(), "UNPAID");
  // Restore settles the payment first, then finds nothing new.
  auto restored = w->Restore(ctx, std::string(kMintURL));
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, 0u);
  EXPECT_EQ(w->Balance(), 85u);
  ASSERT_TRUE(w->Settle(ctx).has_value());
  EXPECT_EQ(w->Balance(), 85u);
  std::set<std::string> secrets;
  // The insert fails on a secret seen before, which shows a duplicate directly instead of through
  // the balance.
  for (const auto& p : *mainBucket()) EXPECT_TRUE(secrets.insert(p.Secret).second) << "held twice: " << p.Secret;
  EXPECT_TRUE(conserved());
}

}  // namespace
}  // namespace qb::wallet::testing
