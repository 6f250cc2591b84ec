// Keysets, fees, outputs and unblinding.
#include "fixture.h"

namespace qb::wallet::testing {
namespace {

class OutputsTest : public WalletTest {
 protected:
  void SetUp() override { create(); }

  KeysetKeys activeKeys() {
    auto a = w->activeKeyset(ctx, std::string(kMintURL));
    EXPECT_TRUE(a.has_value()) << a.error().text();
    return a ? a->keys : KeysetKeys{};
  }
};

TEST_F(OutputsTest, ActiveKeysetIsTheFirstActiveVersion01SatKeyset) {
  mint->keysets[0].active = false;
  mint->addKeyset("usd", 0, true, "usd");
  std::string second = mint->addKeyset("second", 0);
  mint->addKeyset("third", 0);
  auto a = w->activeKeyset(ctx, std::string(kMintURL));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->keys.ID, second);
}

TEST_F(OutputsTest, NoActiveVersion01SatKeysetIsAnError) {
  mint->keysets.clear();
  mint->addVersion00Keyset("old");
  mint->addKeyset("inactive", 0, false);
  auto a = w->activeKeyset(ctx, std::string(kMintURL) + "/");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "mint https://mint.test/Bitcoin/ has no active version-01 sat keyset");
}

TEST_F(OutputsTest, KeysAreFetchedOnceButTheListEveryTime) {
  activeKeys();
  activeKeys();
  EXPECT_EQ(mint->count("keysets"), 2);
  EXPECT_EQ(mint->count("keys"), 1);
}

TEST_F(OutputsTest, KeysThatDoNotMatchTheirIdAreRefusedAndNotCached) {
  auto& ks = mint->keysets[0];
  std::swap(ks.pub["1"], ks.pub["2"]);
  for (int i = 0; i < 2; ++i) {
    auto a = w->activeKeyset(ctx, std::string(kMintURL));
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(a.error().text().find("does not match its keys"), std::string::npos) << a.error().text();
  }
  EXPECT_EQ(mint->count("keys"), 2);
}

TEST_F(OutputsTest, FeeIsTheRoundedUpSumOfEachProofsKeysetFee) {
  std::string fee100 = mint->addKeyset("fee100", 100, false);
  std::string free = mint->keysets[0].id;
  auto of = [](const std::string& id, int n) { return std::vector<Proof>(n, Proof{1, id, "s", "02"}); };
  struct Case {
    const char* name;
    std::vector<Proof> proofs;
    std::uint64_t fee;
  };
  std::vector<Proof> mixed = of(fee100, 3);
  mixed.push_back(Proof{1, "01unlisted", "s", "02"});
  const std::vector<Case> cases = {
      {"none", {}, 0},          {"three at 100", of(fee100, 3), 1}, {"ten at 100", of(fee100, 10), 1},
      {"eleven at 100", of(fee100, 11), 2}, {"fee 0", of(free, 5), 0}, {"unlisted keyset adds 0", mixed, 1},
  };
  for (const auto& c : cases) {
    auto f = w->feeFor(ctx, std::string(kMintURL), c.proofs);
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(*f, c.fee) << c.name;
  }
}

TEST(SplitAmounts, PowersOfTwoSmallestFirst) {
  EXPECT_EQ(Split(0), std::vector<std::uint64_t>{});
  EXPECT_EQ(Split(1), std::vector<std::uint64_t>{1});
  EXPECT_EQ(Split(13), (std::vector<std::uint64_t>{1, 4, 8}));
  EXPECT_EQ(Split(255), (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64, 128}));
  EXPECT_EQ(Split(~std::uint64_t{0}).size(), 64u);
}

TEST(BlankOutputs, SmallestPowerOfTwoCoveringTheFeeReserve) {
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1000, 10}, {1024, 10}, {1025, 11}};
  for (auto [reserve, n] : cases) EXPECT_EQ(blankOutputCount(reserve), n) << reserve;
}

TEST_F(OutputsTest, OutputsUseOneCounterEachAndSaveTheCounterFirst) {
  KeysetKeys keys = activeKeys();
  WalletTestPeer::state(*w).Counters[keys.ID] = 5;
  int before = fs.writes;
  auto outs = w->outputs(keys, {0, 0, 0});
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
  auto outs = w->outputs(keys, {});
  ASSERT_TRUE(outs.has_value());
  EXPECT_TRUE(outs->empty());
  EXPECT_NE(fileText().find("\"" + keys.ID + "\": 0"), std::string::npos) << fileText();
}

TEST_F(OutputsTest, AFailedCounterSaveFailsTheOutputs) {
  KeysetKeys keys = activeKeys();
  fs.failAt = fs.writes + 1;
  auto outs = w->outputs(keys, {1, 2});
  ASSERT_FALSE(outs.has_value());
  EXPECT_NE(outs.error().text().find("injected"), std::string::npos);
}

TEST_F(OutputsTest, UnblindPairsSignaturesWithOutputsByPosition) {
  KeysetKeys keys = activeKeys();
  const auto& priv = mint->keysets[0].priv;
  auto sign = [&](const pendingOutput& o) {
    return BlindSignature{o.msg.Amount, keys.ID, cashu::mul(priv.at(o.msg.Amount), *cashu::parsePub(o.msg.B)).hex()};
  };
  auto outs = *w->outputs(keys, {1, 2, 4});
  std::vector<BlindSignature> sigs = {sign(outs[0]), sign(outs[1]), sign(outs[2])};

  struct Case {
    std::size_t nOuts, nSigs, proofs;
  };
  for (auto c : std::vector<Case>{{2, 3, 2}, {3, 2, 2}, {3, 3, 3}, {3, 0, 0}}) {
    std::vector<pendingOutput> o(outs.begin(), outs.begin() + c.nOuts);
    std::vector<BlindSignature> s(sigs.begin(), sigs.begin() + c.nSigs);
    auto proofs = w->unblind(keys, o, s);
    ASSERT_TRUE(proofs.has_value());
    ASSERT_EQ(proofs->size(), c.proofs);
    for (std::size_t i = 0; i < proofs->size(); ++i) {
      const Proof& p = (*proofs)[i];
      EXPECT_EQ(p.Secret, outs[i].secret);
      // A valid proof: C = k·HashToCurve(secret).
      EXPECT_EQ(p.C, cashu::mul(priv.at(p.Amount), *cashu::HashToCurve(p.Secret)).hex());
    }
  }

  sigs[1].Amount = 3;
  auto bad = w->unblind(keys, outs, sigs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "mint signed unknown amount 3");
}

TEST_F(OutputsTest, MintClientsAreCachedByTheUrlAsGiven) {
  cashu::Mint& a = w->mint(std::string(kMintURL));
  cashu::Mint& b = w->mint(std::string(kMintURL) + "/");
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&a, &w->mint(std::string(kMintURL)));
  EXPECT_EQ(a.URL, b.URL);
}

}  // namespace
}  // namespace qb::wallet::testing
