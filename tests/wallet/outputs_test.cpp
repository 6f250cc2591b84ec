// Keysets, fees, outputs and unblinding.
#include "fixture.h"

namespace qb::wallet::testing {
namespace {

// Exercises the steps beneath a payment on a wallet created anew for each fixture test, reaching
// the wallet's inner methods through WalletTestPeer and shaping the mint through box. The steps
// feed one another: the keyset list picks the active keys, the keys and a saved counter give
// blinded outputs, and the mint's signatures on those unblind into proofs. Tests that change
// keysets do so before the wallet first looks at the list, because one Wallet keeps the list it
// fetched and would not see later changes. Split and blankOutputCount are pure arithmetic and run
// without the fixture.
class OutputsTest : public WalletTest {
 protected:
  void SetUp() override { create(); }

  KeysetKeys activeKeys() {
    // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in a
    // function that returns one. On failure the caller goes on with empty keys.
    auto a = WalletTestPeer::activeKeyset(*w, ctx, std::string(kMintURL));
    EXPECT_TRUE(a.has_value()) << a.error().text();
    return a ? a->keys : KeysetKeys{};
  }

  // A keyset beside the active one: {"active", "unit", "input_fee_ppk", "id_version"}.
  std::string addKeyset(nlohmann::json options) {
    options["keep_others_active"] = true;
    auto k = box->newKeyset(options);
    EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().text());
    return k ? (*k)["id"].get<std::string>() : "";
  }
  void changeKeyset(const std::string& id, const nlohmann::json& changes) {
    auto k = box->changeKeyset(id, changes);
    EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().text());
  }
};

TEST_F(OutputsTest, ActiveKeysetIsTheFirstActiveVersion01SatKeyset) {
  // The list ends up with an inactive sat keyset, a usd one and two active sat ones. Of those two
  // the one added first must win, so its id is the one kept.
  changeKeyset(activeKeysetID(), {{"active", false}});
  addKeyset({{"unit", "usd"}});
  std::string second = addKeyset({});
  addKeyset({});
  auto a = WalletTestPeer::activeKeyset(*w, ctx, std::string(kMintURL));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->keys.ID, second);
}

TEST_F(OutputsTest, NoActiveVersion01SatKeysetIsAnError) {
  // Three near misses: the original keyset is taken off the list, the second is active but of
  // version 00, the third is inactive. The URL is passed with a final slash and the error names it
  // without.
  changeKeyset(activeKeysetID(), {{"listed", false}});
  addKeyset({{"id_version", "00"}});
  addKeyset({{"active", false}});
  auto a = WalletTestPeer::activeKeyset(*w, ctx, std::string(kMintURL) + "/");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "mint " + std::string(kMintURL) + " has no active version-01 sat keyset");
}

// One command (one Wallet) asks the list once and shares it among its
// steps; the keys are asked once too.
TEST_F(OutputsTest, KeysAndTheListAreFetchedOncePerCommand) {
  activeKeys();
  activeKeys();
  EXPECT_EQ(mint->requests("keysets"), 1);
  EXPECT_EQ(mint->requests("keys"), 1);
}

TEST_F(OutputsTest, KeysThatDoNotMatchTheirIdAreRefusedAndNotCached) {
  changeKeyset(activeKeysetID(), {{"mismatched_keys", true}});
  // Two rounds, because a cached refusal or cached bad keys would show as a single keys request.
  for (int i = 0; i < 2; ++i) {
    auto a = WalletTestPeer::activeKeyset(*w, ctx, std::string(kMintURL));
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(a.error().text().find("does not match its keys"), std::string::npos) << a.error().text();
  }
  EXPECT_EQ(mint->requests("keys"), 2);
}

TEST_F(OutputsTest, FeeIsTheRoundedUpSumOfEachProofsKeysetFee) {
  std::string fee100 = addKeyset({{"input_fee_ppk", 100}, {"active", false}});
  std::string free = activeKeysetID();
  auto of = [](const std::string& id, int n) { return std::vector<Proof>(n, Proof{1, id, "s", "02"}); };
  struct Case {
    const char* name;
    std::vector<Proof> proofs;
    std::uint64_t fee;
  };
  std::vector<Proof> mixed = of(fee100, 3);
  mixed.push_back(Proof{1, "01unlisted", "s", "02"});
  // The ppk values are added over the inputs and rounded up once, at the end: three at 100 give
  // 300, charged as 1; ten give 1000, still 1; eleven give 1100, charged as 2. Rounding per proof
  // would charge 3 for the first of these. An unlisted id adds 0, so the mixed row stays at 300.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"three at 100", of(fee100, 3), 1},
      {"ten at 100", of(fee100, 10), 1},
      {"eleven at 100", of(fee100, 11), 2},
      {"fee 0", of(free, 5), 0},
      {"unlisted keyset adds 0", mixed, 1},
  };
  for (const auto& c : cases) {
    auto f = WalletTestPeer::feeFor(*w, ctx, std::string(kMintURL), c.proofs);
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(*f, c.fee) << c.name;
  }
}

// One amount for each set bit, lowest first: 13 is binary 1101 and gives 1, 4, 8. Zero gives an
// empty list, the largest 64-bit value 64 amounts.
TEST(SplitAmounts, PowersOfTwoSmallestFirst) {
  EXPECT_EQ(Split(0), std::vector<std::uint64_t>{});
  EXPECT_EQ(Split(1), std::vector<std::uint64_t>{1});
  EXPECT_EQ(Split(13), (std::vector<std::uint64_t>{1, 4, 8}));
  EXPECT_EQ(Split(255), (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64, 128}));
  EXPECT_EQ(Split(~std::uint64_t{0}).size(), 64u);
}

// n is the smallest count with 2^n at least the reserve: 1000 needs 10, since 2^9 is 512 and 2^10
// is 1024. A reserve of 1 still gets one output, although 2^0 would cover it.
TEST(BlankOutputs, SmallestPowerOfTwoCoveringTheFeeReserve) {
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {{0, 0}, {1, 1},     {2, 1},     {3, 2},    {4, 2},
                                                                    {5, 3}, {1000, 10}, {1024, 10}, {1025, 11}};
  for (auto [reserve, n] : cases) EXPECT_EQ(blankOutputCount(reserve), n) << reserve;
}

TEST_F(OutputsTest, OutputsUseOneCounterEachAndSaveTheCounterFirst) {
  KeysetKeys keys = activeKeys();
  // Starting at 5 shows that derivation follows the stored counter: the outputs use 5, 6 and 7,
  // and the file then holds 8, the next unused one.
  WalletTestPeer::state(*w).Counters[keys.ID] = 5;
  int before = fs.writes;
  auto outs = WalletTestPeer::outputs(*w, keys, {0, 0, 0});
  ASSERT_TRUE(outs.has_value());
  EXPECT_EQ(fs.writes, before + 1);
  ASSERT_EQ(outs->size(), 3u);
  auto seed = cashu::SeedFromNostrKey(kAccountKey);
  for (std::size_t i = 0; i < 3; ++i) {
    auto d = cashu::DeriveV2(seed.bytes(), keys.ID, 5 + i);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*outs)[i].secret, d->secret);
    EXPECT_EQ((*outs)[i].msg.B, cashu::Blind(d->secret, d->r)->hex());
    EXPECT_EQ((*outs)[i].msg.Amount, 0u);
    EXPECT_EQ((*outs)[i].msg.ID, keys.ID);
  }
  EXPECT_NE(fileText().find("\"" + keys.ID + "\": 8"), std::string::npos) << fileText();
}

TEST_F(OutputsTest, AnEmptyListStillRecordsTheCounter) {
  KeysetKeys keys = activeKeys();
  auto outs = WalletTestPeer::outputs(*w, keys, {});
  ASSERT_TRUE(outs.has_value());
  EXPECT_TRUE(outs->empty());
  EXPECT_NE(fileText().find("\"" + keys.ID + "\": 0"), std::string::npos) << fileText();
}

TEST_F(OutputsTest, AFailedCounterSaveFailsTheOutputs) {
  KeysetKeys keys = activeKeys();
  // The very next write, the counter's, fails. Outputs must not be handed out then: after a
  // restart the old counter would derive the same secrets again.
  fs.failAt = fs.writes + 1;
  auto outs = WalletTestPeer::outputs(*w, keys, {1, 2});
  ASSERT_FALSE(outs.has_value());
  EXPECT_NE(outs.error().text().find("injected"), std::string::npos);
}

TEST_F(OutputsTest, UnblindPairsSignaturesWithOutputsByPosition) {
  KeysetKeys keys = activeKeys();
  auto outs = *WalletTestPeer::outputs(*w, keys, {1, 2, 4});
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& o : outs) messages.push_back({{"amount", o.msg.Amount}, {"id", keys.ID}, {"B_", o.msg.B}});
  std::vector<BlindSignature> sigs;
  for (const auto& s : signAtMint(messages))
    sigs.push_back(BlindSignature{s["amount"].get<std::uint64_t>(), keys.ID, s["C_"].get<std::string>(),
                                  cashu::DLEQ{s["dleq"]["e"], s["dleq"]["s"], ""}});
  ASSERT_EQ(sigs.size(), 3u);
  const std::string url(kMintURL);

  auto all = WalletTestPeer::unblind(*w, ctx, url, keys, outs, sigs);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  struct Case {
    std::size_t nOuts, nSigs, proofs;
  };
  // Lists of unequal length are paired up to the shorter one, and no signatures give an empty
  // list, not an error. Comparing with the full run shows that a cut list does not shift the
  // pairs.
  for (auto c : std::vector<Case>{{2, 3, 2}, {3, 2, 2}, {3, 0, 0}}) {
    std::vector<pendingOutput> o(outs.begin(), outs.begin() + c.nOuts);
    std::vector<BlindSignature> s(sigs.begin(), sigs.begin() + c.nSigs);
    auto proofs = WalletTestPeer::unblind(*w, ctx, url, keys, o, s);
    ASSERT_TRUE(proofs.has_value());
    ASSERT_EQ(proofs->size(), c.proofs);
    for (std::size_t i = 0; i < proofs->size(); ++i) {
      EXPECT_EQ((*proofs)[i].Secret, outs[i].secret);
      EXPECT_EQ((*proofs)[i].C, (*all)[i].C);
    }
  }
  // Valid proofs: the mint takes every one of them in a swap.
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& p : *all) inputs.push_back({{"amount", p.Amount}, {"id", p.ID}, {"secret", p.Secret}, {"C", p.C}});
  nlohmann::json change = nlohmann::json::array();
  // 4 + 2 + 1 balances the inputs of 1 + 2 + 4, as a swap needs when the input fee is 0.
  auto changeOutputs = *WalletTestPeer::outputs(*w, keys, {4, 2, 1});
  for (const auto& o : changeOutputs) change.push_back({{"amount", o.msg.Amount}, {"id", keys.ID}, {"B_", o.msg.B}});
  auto swapped = mintCall("POST", "/v1/swap", {{"inputs", inputs}, {"outputs", change}});
  EXPECT_EQ(swapped.status, 200) << swapped.body.dump();

  // One wrong amount refuses the whole answer; the proofs from the two sound signatures are not
  // returned either.
  sigs[1].Amount = 3;
  auto bad = WalletTestPeer::unblind(*w, ctx, url, keys, outs, sigs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "the mint's answer is refused: the mint signed 3 sats for an output of 2");
}

// Whatever the spelling, and whether new or kept from before, a mint client
// asks the mint at its own paths through the wallet's transport (the mint's
// host is known to that transport only).
TEST_F(OutputsTest, MintClientsReachTheMintWhateverTheSpelling) {
  mint->forgetRequests();
  const std::string url(kMintURL);
  // Both spellings come twice, so the second round meets what the first left behind. Four
  // identical targets show that the slash is never doubled.
  for (const std::string& spelt : {url, url + "/", url, url + "/"}) {
    auto keysets = WalletTestPeer::mint(*w, spelt).Keysets(ctx);
    ASSERT_TRUE(keysets.has_value()) << spelt << ": " << keysets.error().text();
    ASSERT_EQ(keysets->size(), 1u) << spelt;
    EXPECT_EQ((*keysets)[0].ID, activeKeysetID());
  }
  auto log = box->requests();
  ASSERT_TRUE(log.has_value());
  std::vector<std::string> targets;
  for (const auto& e : *log) targets.push_back(e["target"].get<std::string>());
  EXPECT_EQ(targets, std::vector<std::string>(4, "/mint/v1/keysets"));
}

}  // namespace
}  // namespace qb::wallet::testing
