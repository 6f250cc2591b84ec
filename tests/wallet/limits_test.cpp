// The per-payment limit and the sliding 24-hour limit.
#include "fixture.h"

namespace qb::wallet::testing {
namespace {

// Checks how a wallet refuses payments above a per-payment limit or above what a sliding 24-hour
// total still allows. A table of cases calls the limit check directly on spends planted in the
// wallet's state, then compares both the verdict and the spends left behind. The other tests move
// the fixture's clock past a recorded spend and run a whole payment against the mint to see where
// a refusal stops it. Spend times are absolute, so they are built from that same clock.
constexpr std::int64_t kDay = 24 * 60 * 60;

struct LimitCase {
  const char* name;
  // Per payment first, then per 24 hours: {100, 1000}.
  Limits limits;
  std::vector<spend> spends;  // At relative to now
  std::uint64_t amount;
  std::string error;        // empty: accepted
  std::vector<spend> kept;  // Spends afterwards, At relative to now
  // When true, `kept` is not looked at.
  bool spendsNull = false;  // Spends afterwards written as null
};

class LimitsTest : public WalletTest {
 protected:
  void SetUp() override { create(); }
};

// The per-payment check comes first, and its refusal leaves even outdated entries in place. An
// accepted amount is not recorded by the check: after 50 passes on top of 900 + 50, the same two
// entries remain. In the 2^64 case the sum stops at 18446744073709551615, one above the daily
// limit, so even 1 sat is refused.
TEST_F(LimitsTest, PaymentsAreCheckedAgainstBothLimits) {
  const std::string perPayment =
      " exceeds the per-payment limit of 100 sats (the wallet owner can raise it with: quillbox wallet limits)";
  // One case a row reads as a table.
  // clang-format off
  const std::vector<LimitCase> cases = {
      {"exactly the per-payment limit passes", {100, 1000}, {}, 100, "", {}, true},
      {"one above is refused without pruning", {100, 1000}, {{-kDay - 5, 7}}, 101,
       "payment of 101 sats" + perPayment, {{-kDay - 5, 7}}},
      {"daily: 950 used, 50 passes", {100, 1000}, {{-10, 900}, {-5, 50}}, 50, "", {{-10, 900}, {-5, 50}}},
      {"daily: 950 used, 51 is refused", {100, 1000}, {{-10, 900}, {-5, 50}}, 51,
       "payment of 51 sats would exceed the daily limit of 1000 sats (950 used in the last 24 h)",
       {{-10, 900}, {-5, 50}}},
      {"an entry exactly 24 h old still counts", {100, 100}, {{-kDay, 60}}, 41,
       "payment of 41 sats would exceed the daily limit of 100 sats (60 used in the last 24 h)", {{-kDay, 60}}},
      {"an entry 24 h and 1 s old is dropped", {100, 100}, {{-kDay - 1, 60}, {-3, 1}}, 99, "", {{-3, 1}}},
      {"everything old pruned leaves null", {100, 100}, {{-kDay - 1, 60}}, 1, "", {}, true},
      {"a future entry counts", {100, 100}, {{+kDay * 3, 90}}, 11,
       "payment of 11 sats would exceed the daily limit of 100 sats (90 used in the last 24 h)", {{+kDay * 3, 90}}},
      // Two recorded spends of 2^63 once added up to 0 and let anything pass.
      {"a day's spends past 2^64 refuse everything", {~0ull, ~0ull - 1}, {{-10, 1ull << 63}, {-5, 1ull << 63}}, 1,
       "payment of 1 sats would exceed the daily limit of 18446744073709551614 sats (18446744073709551615 used in "
       "the last 24 h)",
       {{-10, 1ull << 63}, {-5, 1ull << 63}}},
      {"per-payment 0 refuses 1 sat", {0, 500}, {}, 1,
       "payment of 1 sats exceeds the per-payment limit of 0 sats (the wallet owner can raise it with: quillbox "
       "wallet limits)",
       {}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set as `wallet limits` sets them; the next process reads them from the file.
    ASSERT_TRUE(w->SetLimits(c.limits).has_value());
    w.reset();
    auto opened = Wallet::Open(path, secretKey(kAccountKey), options());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    w = std::move(*opened);
    // One wallet serves all cases, so entries of the previous case must not count in this one.
    WalletTestPeer::state(*w).Spends.reset();
    for (auto e : c.spends) {
      // Created only for a first entry: a case without spends starts from null, not from an empty
      // list.
      if (!WalletTestPeer::state(*w).Spends) WalletTestPeer::state(*w).Spends.emplace();
      WalletTestPeer::state(*w).Spends->push_back(spend{clock + e.At, e.Sats});
    }
    auto s = WalletTestPeer::checkLimits(*w, c.amount);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.error);
      // The typed error must be there too, so a caller can tell a limit from other failures
      // without reading the text.
      const LimitError* le = s.error().find<LimitError>();
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->Msg, c.error);
    }
    if (c.spendsNull) {
      EXPECT_FALSE(w->state().Spends.has_value());
    } else {
      std::vector<spend> want;
      // The loop leaves `clock` alone, so these offsets give the same absolute times as the
      // planted entries.
      for (auto e : c.kept) want.push_back(spend{clock + e.At, e.Sats});
      ASSERT_TRUE(w->state().Spends.has_value());
      EXPECT_EQ(*w->state().Spends, want);
    }
  }
}

TEST_F(LimitsTest, TheWindowSlidesWithTheClock) {
  WalletTestPeer::state(*w).Limits = {100, 100};
  WalletTestPeer::state(*w).Spends = std::vector<spend>{{clock, 100}};
  EXPECT_FALSE(WalletTestPeer::checkLimits(*w, 1).has_value());
  // Now exactly 24 h old, the entry still counts: 100 + 1 is over 100. One second more drops it,
  // and 0 + 1 passes.
  clock += kDay;
  EXPECT_FALSE(WalletTestPeer::checkLimits(*w, 1).has_value());
  clock += 1;
  EXPECT_TRUE(WalletTestPeer::checkLimits(*w, 1).has_value());
}

// A payment over the per-payment limit stops after the quote and the choice
// of proofs: no swap, no output, no melt, no write.
TEST_F(LimitsTest, ARefusedPaymentMovesNothing) {
  fund(255);
  WalletTestPeer::state(*w).Limits = {50, 1000};
  ASSERT_TRUE(WalletTestPeer::save(*w).has_value());
  std::string before = fileText();
  // Taken after the save above, so that one is not counted; the counter also catches a rewrite
  // with identical content.
  int writes = fs.writes;
  // The limit is held against 40 + 11 = 51; the 40 alone would fit under 50.
  auto r = w->Pay(ctx, mint->newInvoice(40, 11, 0, "PAID"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find<LimitError>(), nullptr);
  EXPECT_EQ(r.error().text(),
            "payment of 51 sats exceeds the per-payment limit of 50 sats (the wallet owner can "
            "raise it with: quillbox wallet limits)");
  EXPECT_EQ(mint->requests("meltquote"), 1);
  EXPECT_EQ(mint->requests("swap"), 0);
  EXPECT_EQ(mint->requests("melt"), 0);
  EXPECT_EQ(fs.writes, writes);
  EXPECT_EQ(fileText(), before);
}

}  // namespace
}  // namespace qb::wallet::testing
