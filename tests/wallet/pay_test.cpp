// Paying invoices: choice of proofs, the swap to exact amounts, blank
// outputs, the booking of every outcome, settling, and the mends around a
// lost answer.
#include "cashu/bolt11_writer.h"
#include "fixture.h"

namespace qb::wallet::testing {
namespace {

using Amounts = std::vector<std::uint64_t>;

// Pays invoices against the test mint and compares the result, the wallet's state, its file and
// the mint's request log after paid, unpaid, pending and failed payments. A payment runs from the
// invoice check to the melt quote, the choice of proofs, a swap when they do not fit exactly, and
// the melt. Records in InFlight cover the swap and the melt, and Settle finishes what a record
// leaves open. Failing writes are armed by count from the present number, so funding, which writes
// too, comes first. Several tests reopen the wallet to judge the file alone.
class PayTest : public WalletTest {
 protected:
  void SetUp() override { create(); }
};

TEST(SelectProofs, LargestFirstUntilTheTargetIsReached) {
  auto of = [](Amounts a) {
    std::vector<Proof> ps;
    // A secret made from the position keeps proofs of equal amount apart, as in the row of three
    // 8s.
    for (auto x : a) ps.push_back(Proof{x, "01", "s" + std::to_string(ps.size()), "02"});
    return ps;
  };
  struct Case {
    Amounts proofs;
    std::uint64_t target;
    Amounts chosen, other;
    bool enough;
  };
  // Target 3 takes the 64 although 2 and 1 would match it exactly: size decides, and making exact
  // pieces is left to the swap. Three 8s for 9 stop after the second. When the sum falls short, as
  // 20 does for 21, everything is chosen and enough is false; a target of 0 chooses nothing and
  // counts as reached.
  const std::vector<Case> cases = {
      {{2, 64, 1}, 3, {64}, {1, 2}, true}, {{16, 4}, 20, {4, 16}, {}, true}, {{16, 4}, 21, {4, 16}, {}, false},
      {{8, 8, 8}, 9, {8, 8}, {8}, true},   {{5, 1}, 0, {}, {1, 5}, true},    {{}, 1, {}, {}, false},
  };
  for (const auto& c : cases) {
    Selection s = selectProofs(of(c.proofs), c.target);
    EXPECT_EQ(amountsOf(s.chosen), c.chosen) << c.target;
    EXPECT_EQ(amountsOf(s.other), c.other) << c.target;
    EXPECT_EQ(s.enough, c.enough) << c.target;
  }
}

// One payment from its funding to the final buckets. swapOutputs is compared in the order sent,
// with the pieces for the melt ahead of the change; the melt's inputs are sorted before the
// comparison, so meltInputs has to be listed in ascending order.
struct PayCase {
  const char* name;
  std::uint64_t ppk;
  std::uint64_t funds;  // received as Split(funds)
  std::uint64_t amount, reserve, lnFee;
  std::string outcome;
  Amounts swapOutputs;  // in request order; empty: no swap
  Amounts meltInputs;
  std::size_t blanks;
  std::uint64_t fee;  // all it cost beyond the amount: melt and swap
  Amounts mainAfter;
  Amounts pendingAfter;
};

// First row: 85 is held as 1 4 16 64 and 22 is needed, so 64 is swapped into 22 (2 4 16) and 42 (2
// 8 32); the unused reserve of 2 returns through the blank output. At 100 ppk, 20 plus a fee of 1
// is 21, whose three pieces still cost 1, so the sum holds. At 400 ppk, 4 and 16 would cost 1, but
// the three pieces of 21 cost 2; 22 has three pieces as well, so it stays at 22, and the swap's
// input costs 1 more.
TEST_F(PayTest, PaymentsMoveExactlyTheseProofs) {
  // One case a row reads as a table.
  // clang-format off
  const std::vector<PayCase> cases = {
      {"64 swapped into 2 4 16 for the melt and 2 8 32 as change", 0, 85, 20, 2, 0, "PAID",
       {2, 4, 16, 2, 8, 32}, {2, 4, 16}, 1, 0, {1, 2, 2, 4, 8, 16, 32}, {}},
      {"the Lightning fee eats the fee reserve", 0, 85, 20, 2, 2, "PAID",
       {2, 4, 16, 2, 8, 32}, {2, 4, 16}, 1, 2, {1, 2, 4, 8, 16, 32}, {}},
      {"16 and 4 pay 20 without swap or blank outputs", 0, 20, 20, 0, 0, "PAID", {}, {4, 16}, 0, 0, {}, {}},
      {"input fee: the second pass agrees", 100, 85, 20, 0, 0, "PAID",
       {1, 4, 16, 2, 8, 32}, {1, 4, 16}, 0, 1 + 1, {1, 2, 4, 8, 16, 32}, {}},
      {"the melt's own input fee after a swap", 400, 64, 20, 0, 0, "PAID",
       {2, 4, 16, 1, 8, 32}, {2, 4, 16}, 0, 2 + 1, {1, 8, 32}, {}},
      {"unpaid: the inputs come back", 0, 20, 20, 0, 0, "UNPAID", {}, {4, 16}, 0, 0, {4, 16}, {}},
      {"pending: the inputs wait apart", 0, 85, 20, 2, 0, "PENDING",
       {2, 4, 16, 2, 8, 32}, {2, 4, 16}, 1, 0, {1, 2, 4, 8, 16, 32}, {2, 4, 16}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mint and wallet for each row, so that the single melt quote and the day's spend belong
    // to this payment alone.
    startOverWithNewMint(plainMint(c.ppk));
    fund(c.funds);
    std::string inv = invoice(c.amount, c.reserve, c.lnFee, c.outcome);
    // Funding has already asked the mint for its keys and written the file, so the log is cleared
    // and the write count noted after it.
    mint->forgetRequests();
    int writes = fs.writes;

    auto r = w->Pay(ctx, inv);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const bool swapped = !c.swapOutputs.empty();
    EXPECT_EQ(mint->requests("swap"), swapped ? 1 : 0);
    if (swapped) {
      EXPECT_EQ(amountsOf(mint->lastBody("swap")["outputs"]), c.swapOutputs);
    }
    auto melt = mint->lastBody("melt");
    Amounts meltInputs = amountsOf(melt["inputs"]);
    std::sort(meltInputs.begin(), meltInputs.end());
    EXPECT_EQ(meltInputs, c.meltInputs);
    ASSERT_TRUE(melt["outputs"].is_array()) << "outputs must be a list, never null";
    EXPECT_EQ(melt["outputs"].size(), c.blanks);
    // A blank output leaves its amount open: the mint fills it in once it knows how much of the
    // fee reserve is left over.
    for (const auto& b : melt["outputs"]) EXPECT_EQ(b["amount"], 0u);

    EXPECT_EQ(r->Paid, c.outcome == "PAID");
    EXPECT_EQ(r->State, c.outcome);
    // An amount is reported once the mint says PAID; the pending row shows 0 although 22 sats have
    // left the main bucket.
    EXPECT_EQ(r->Amount, c.outcome == "PAID" ? c.amount : 0);
    EXPECT_EQ(r->Fee, c.fee);
    EXPECT_EQ(r->MeltQuote, onlyMeltQuote());
    EXPECT_EQ(amountsOf(mainBucket()), c.mainAfter);
    // Inputs of a pending payment move to a bucket of their own, named after the mint and the melt
    // quote. The key is looked for first, because at() throws when it is missing.
    std::string pendingKey = std::string(kMintURL) + "#pending:" + r->MeltQuote;
    EXPECT_EQ(amountsOf(w->state().Proofs.contains(pendingKey) ? w->state().Proofs.at(pendingKey) : Bucket()),
              c.pendingAfter);
    EXPECT_EQ(r->Balance, w->Balance());
    std::uint64_t mainSum = 0;
    for (auto a : c.mainAfter) mainSum += a;
    // The reported balance leaves pending proofs out: the last row gives 63, which is 85 less the
    // 22 set aside.
    EXPECT_EQ(r->Balance, mainSum);

    // At most: one quote, one swap, one melt; the keyset list and its keys
    // were asked while receiving, by the same Wallet (one command's life).
    // A swap payment writes the file three times: the swap recorded, the
    // melt recorded (swap booked), the answer booked.
    EXPECT_EQ(mint->requests("meltquote"), 1);
    EXPECT_EQ(mint->requests("keysets"), 0);
    EXPECT_EQ(mint->requests("keys"), 0);
    EXPECT_EQ(mint->requests("melt"), 1);
    // An unpaid answer may cost one more request, which asks whether the inputs are really unspent
    // before they go back into the main bucket.
    EXPECT_LE(mint->requests("checkstate"), c.outcome == "UNPAID" ? 1 : 0);
    if (swapped) {
      EXPECT_EQ(fs.writes - writes, 3);
    }
    EXPECT_EQ(w->state().InFlight.empty(), c.outcome != "PENDING");
    if (c.outcome == "PAID") {
      ASSERT_TRUE(w->state().Spends.has_value());
      EXPECT_EQ(WalletTestPeer::spentToday(*w), c.amount + c.fee);
    }
    EXPECT_TRUE(conserved());
  }
}

TEST_F(PayTest, ThePrintedResultKeepsItsKeyOrder) {
  fund(85);
  auto r = w->Pay(ctx, invoice(20, 2, 1));
  ASSERT_TRUE(r.has_value());
  // The preimage the invoice's payment revealed, and the mint's quote id.
  auto invoices = box->control("GET", "/_control/invoices").json["invoices"];
  // The invoice is picked by its amount of 20 sats. A preimage is 32 bytes, hence 64 hex digits,
  // and the size check also catches an invoice that was not found.
  std::string preimage;
  for (const auto& i : invoices)
    if (i["amount_sats"] == 20) preimage = i["preimage"].get<std::string>();
  ASSERT_EQ(preimage.size(), 64u);
  // The whole text is compared, since parsing it back would hide a changed key order. 85 less 20
  // and the Lightning fee of 1 leaves 64.
  EXPECT_EQ(json::encode(*r), R"({"paid":true,"amount_sats":20,"fee_sats":1,"preimage":")" + preimage +
                                  R"(","balance_sats":64,"state":"PAID","melt_quote":")" + onlyMeltQuote() + R"("})");
  // An empty preimage is left out of the text altogether, while amounts of zero are still written.
  PayResult unpaid{false, 0, 0, "", 5, "UNPAID", "m"};
  EXPECT_EQ(json::encode(unpaid), R"({"paid":false,"amount_sats":0,"fee_sats":0,"balance_sats":5,"state":"UNPAID",)"
                                  R"("melt_quote":"m"})");
}

TEST_F(PayTest, AnEmptiedBucketIsWrittenNull) {
  fund(20);
  // 4 and 16 pay the 20 exactly, so nothing is left in the bucket. Its key stays in the file with
  // null, neither removed nor written as an empty list.
  ASSERT_TRUE(w->Pay(ctx, invoice(20)).has_value());
  EXPECT_NE(fileText().find("\"" + std::string(kMintURL) + "\": null"), std::string::npos) << fileText();
  EXPECT_NE(fileText().find("\"spends\": [\n  {\n   \"at\": " + std::to_string(clock) + ",\n   \"sats\": 20\n  }\n ]"),
            std::string::npos);
}

TEST_F(PayTest, RefusalsBeforeAnythingMoves) {
  fund(64);
  struct Case {
    const char* name;
    std::uint64_t ppk;
    std::uint64_t amount, reserve, expected;
    std::string error;
    int keysetLists;
  };
  // The funds are one proof of 64. At 1000 ppk an input costs a full sat, so paying 64 takes 65.
  // For 62 the proof seems to do, as 62 + 1 is 63, but it is not exact: the swap costs 1 and
  // leaves 63, while the pieces 2 4 8 16 32 would owe 5 on top of the 62. The first row is refused
  // before fees matter, hence no request for the list.
  const std::vector<Case> cases = {
      {"expected amount differs", 0, 20, 0, 21, "invoice is for 20 sats, expected 21", 0},
      {"not enough", 0, 60, 5, 0, "insufficient balance: need 65 sats (amount 60 + fee reserve 5), have 64", 1},
      {"not enough once the fee is added", 1000, 64, 0, 0,
       "insufficient balance: need 65 sats (amount 64 + fee reserve 0), have 64", 1},
      {"the swap fee is not covered", 1000, 62, 0, 0, "insufficient balance for swap fee", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the list says, asked once per payment; the keys stay cached.
    ASSERT_TRUE(box->changeKeyset(activeKeysetID(), {{"input_fee_ppk", c.ppk}}).has_value());
    // The wallet keeps the list it fetched while funding, so without this step the new fee would
    // go unseen and the expected list request would not be made.
    WalletTestPeer::forgetKeysetList(*w);
    std::string before = fileText();
    std::string inv = invoice(c.amount, c.reserve);
    mint->forgetRequests();
    auto r = WalletTestPeer::payExact(*w, ctx, inv, c.expected);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(mint->requests("keysets"), c.keysetLists);
    EXPECT_EQ(mint->requests("swap") + mint->requests("melt"), 0);
    // The whole file is compared, so a refusal may leave neither a record in flight nor an
    // advanced counter behind.
    EXPECT_EQ(fileText(), before);
  }
}

// Zero stands for no expectation, so a caller that has no amount to compare can pass it for any
// invoice.
TEST_F(PayTest, AnExpectedAmountOfZeroOrEqualIsAccepted) {
  fund(40);
  EXPECT_TRUE(WalletTestPeer::payExact(*w, ctx, invoice(8), 8).has_value());
  EXPECT_TRUE(WalletTestPeer::payExact(*w, ctx, invoice(8), 0).has_value());
}

// ------------------------------------------------------ the invoice first

namespace bw = cashu::testing;

// An invoice written here, with what a payer needs unless the case leaves
// it out; the mint does not know it, so any request for it would show.
std::string craftedInvoice(const std::string& hrp, std::int64_t at, const bw::Words& fields = bw::payableFields(),
                           bw::Signing how = {}) {
  return bw::signInvoice(hrp, bw::cat({bw::timestamp(static_cast<std::uint64_t>(at)), fields}), how);
}

// Every refusal comes before the first request: before the melt quote, and
// before the wallet asks about a payment the mint has not finished.
TEST_F(PayTest, AnInvoiceThePayerRefusesSendsNothing) {
  fund(85);
  ASSERT_TRUE(w->Pay(ctx, invoice(20, 2, 0, "PENDING")).has_value());
  ASSERT_FALSE(w->state().InFlight.empty()) << "a payment in flight, which a reconcile would ask about";
  // The pending payment holds 22 of the 85 sats; the 63 left are enough for this invoice, which is
  // paid at the end.
  const std::string good = invoice(21);
  std::string flipped = good;
  // q and p both belong to the bech32 alphabet, so the text fails on its checksum and not on a
  // forbidden character. Choosing between them makes sure that the last character really changes.
  flipped.back() = flipped.back() == 'q' ? 'p' : 'q';
  std::string mixed = good;
  // Bech32 text may be in either case but not in both, so raising the first six letters is enough.
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (std::size_t i = 0; i < 6; ++i) mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  // A signing key that does not belong to kExamplePayee: the invoice names one payee in its n
  // field and is signed by another.
  const std::string otherKey = std::string(63, '3') + "1";
  const auto p = bw::field('p', bw::toWords(bw::hexBytes(std::string(64, '1'))));
  const auto secret = bw::field('s', bw::toWords(Bytes(32, 0x22)));
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "invoice refused, nothing was paid: bolt11: "
  };
  // The suffix n counts tenths of a sat: 210n is 21 sats, and 184467440737095517n is
  // 18446744073709551700 msat, just past 2^64 - 1. A p is a tenth of a millisatoshi, so 2101p is
  // 210.1 msat. Even feature bits are mandatory, which makes the unknown 100 fatal. Without an
  // expiry field an invoice lives 3600 seconds, so one written at clock - 3600 is refused in the
  // very second its time is up.
  const std::vector<Case> cases = {
      {"bad checksum", flipped, "bad checksum"},
      {"mixed case", mixed, "mixed upper and lower case"},
      {"no amount", craftedInvoice("lnbcrt", clock),
       "the invoice names no amount (this wallet pays only invoices that do)"},
      {"overflowing amount", craftedInvoice("lnbcrt184467440737095517n", clock), "amount too large"},
      {"sub-millisatoshi amount", craftedInvoice("lnbcrt2101p", clock), "amount has sub-millisatoshi precision"},
      {"signature that does not verify",
       craftedInvoice("lnbcrt210n", clock,
                      bw::cat({bw::payableFields(), bw::field('n', bw::toWords(bw::hexBytes(bw::kExamplePayee)))}),
                      {otherKey}),
       "signature does not verify"},
      {"two payment hashes", craftedInvoice("lnbcrt210n", clock, bw::cat({bw::payableFields(), p})),
       "more than one payment hash"},
      {"no payment secret", craftedInvoice("lnbcrt210n", clock, p), "the invoice has no payment secret"},
      {"an unknown feature required",
       craftedInvoice("lnbcrt210n", clock, bw::cat({p, secret, bw::field('9', bw::featureWords({8, 14, 100}))})),
       "the invoice requires feature 100, which this wallet does not know"},
      {"expired an hour after it was written", craftedInvoice("lnbcrt210n", clock - 3600), "the invoice expired at "},
      {"expired in 1970", craftedInvoice("lnbcrt210n", 0), "the invoice expired at 1970-01-01T01:00:00Z"},
      {"another network", craftedInvoice("lnxy210n", clock), "unknown network \"xy\""},
      {"9,000 characters", good + std::string(9000 - good.size(), 'q'), "invoice too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = fileText();
    const int writes = fs.writes;
    mint->forgetRequests();
    auto r = w->Pay(ctx, c.text);
    ASSERT_FALSE(r.has_value());
    // Compared by its beginning, because one expiry message goes on with a time that depends on
    // clock.
    EXPECT_TRUE(r.error().text().starts_with("invoice refused, nothing was paid: bolt11: " + c.error))
        << r.error().text();
    // Counted over all endpoints, so a question about the payment still in flight would show here
    // as well.
    EXPECT_EQ(mint->allRequests(), 0);
    EXPECT_EQ(fs.writes, writes);
    EXPECT_EQ(fileText(), before);
  }
  // The same wallet pays a good invoice, given with white space and a URI
  // prefix around it; the mint is given the invoice alone.
  auto paid = w->Pay(ctx, " lightning:" + good + "\r\n");
  ASSERT_TRUE(paid.has_value()) << paid.error().text();
  EXPECT_TRUE(paid->Paid);
  EXPECT_EQ(mint->lastBody("meltquote")["request"], good);
}

// The mint's network, once learnt from an invoice of its own, is the only
// one it is asked to pay on; until then any network is paid as before.
TEST_F(PayTest, AnInvoiceOfAnotherNetworkThanTheMintsIsRefusedBeforeAnyRequest) {
  fund(85);
  // The mint knows neither of these. The testnet one is tried twice, before and after the wallet
  // has learnt the network, so the same text shows both behaviours.
  const std::string testnet = craftedInvoice("lntb210n", clock), mainnet = craftedInvoice("lnbc210n", clock);
  ASSERT_TRUE(w->state().Network.empty());
  mint->forgetRequests();
  (void)w->Pay(ctx, testnet);
  EXPECT_EQ(mint->requests("meltquote"), 1) << "not known yet: the mint's quote decides, as before";

  auto shown = w->NewInvoice(ctx, 10);
  ASSERT_TRUE(shown.has_value()) << shown.error().text();
  EXPECT_EQ(w->state().Network, "bcrt");
  // Opening the wallet anew shows that the network comes from the file; held in memory alone, it
  // would be forgotten by the next command.
  w.reset();
  auto opened = Wallet::Open(path, secretKey(kAccountKey), options());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  w = std::move(*opened);
  EXPECT_EQ(w->state().Network, "bcrt") << "kept in the file";
  for (const auto& [text, net] : {std::pair{testnet, "tb"}, std::pair{mainnet, "bc"}}) {
    SCOPED_TRACE(net);
    const std::string before = fileText();
    mint->forgetRequests();
    auto r = w->Pay(ctx, text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invoice refused, nothing was paid: it is an invoice of the Lightning network \"" +
                                    std::string(net) + "\", and the mint " + std::string(kMintURL) +
                                    " pays on \"bcrt\"");
    EXPECT_EQ(mint->allRequests(), 0);
    EXPECT_EQ(fileText(), before);
  }
  auto paid = w->Pay(ctx, invoice(21));
  ASSERT_TRUE(paid.has_value()) << paid.error().text();
  EXPECT_TRUE(paid->Paid);
}

// What fee_sats reports, and what the day's spend records, is all that left
// the wallet beyond the invoice: the melt's fees and the input fee of the
// swap that made its exact pieces.
TEST_F(PayTest, TheFeeAndTheDaysSpendAreWhatLeftTheWallet) {
  struct Case {
    const char* name;
    std::uint64_t funds, amount, reserve, lnFee;
    bool swap;
  };
  // First row: 100 is held as 4 32 64. Swapping the 64 costs 1, the melt's inputs cost 1 and
  // Lightning costs 1, so paying 21 takes 24 from the wallet. Second row: 16 4 2 1 are four inputs
  // at 100 ppk, a fee of 1, and 22 + 1 is exactly the 23 held, so no swap is needed.
  const Case cases[] = {
      {"64 swapped for exact pieces first", 100, 21, 2, 1, true},
      {"16 4 2 1 cover 22 and their input fee", 23, 22, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint(plainMint(100));
    fund(c.funds);
    const std::uint64_t before = w->Balance();
    mint->forgetRequests();
    auto r = w->Pay(ctx, invoice(c.amount, c.reserve, c.lnFee));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->Paid);
    EXPECT_EQ(mint->requests("swap"), c.swap ? 1 : 0);
    // The drop is measured on the balance and not taken from the result, so a swap fee missing
    // from Fee or from the day's spend shows up as a difference.
    const std::uint64_t drop = before - w->Balance();
    EXPECT_EQ(r->Amount, c.amount);
    EXPECT_EQ(r->Amount + r->Fee, drop);
    EXPECT_EQ(WalletTestPeer::spentToday(*w), drop);
    EXPECT_TRUE(conserved());
  }
}

// The mint's transport with the answers of one route rewritten: a mint that
// lies about a quote or a payment.
class RewritingTransport : public HttpTransport {
 public:
  RewritingTransport(std::shared_ptr<HttpTransport> inner, std::string pathEnd,
                     std::function<void(nlohmann::json&)> edit)
      : inner_(std::move(inner)), pathEnd_(std::move(pathEnd)), edit_(std::move(edit)) {}
  // The request reaches the mint unchanged and is processed there; the lie is put into the answer
  // on its way back, so the mint's own books still tell the truth. Errors and answers of other
  // routes pass through untouched.
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req) override {
    auto r = inner_->roundTrip(ctx, req);
    // The end of the URL is matched, so /v1/melt/bolt11 does not catch /v1/melt/quote/bolt11.
    // Asking for POST leaves out GET requests.
    if (!r || r->status != 200 || req.method != "POST" || !req.url.ends_with(pathEnd_)) return r;
    // nullptr means no callback and false turns exceptions off: a body that is not JSON gives a
    // discarded value and is passed on as it came.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return r;
    edit_(j);
    r->body = j.dump();
    return r;
  }

 private:
  std::shared_ptr<HttpTransport> inner_;
  std::string pathEnd_;
  std::function<void(nlohmann::json&)> edit_;
};

// Payments at a mint whose answers are rewritten. The transport is an option of Wallet::Open, so a
// test funds the wallet over the plain one and then opens the same file again with the rewriting
// one.
class LyingMintPayTest : public PayTest {
 protected:
  // The wallet file opened again, its requests going through `t`.
  void reopenThrough(std::shared_ptr<HttpTransport> t) {
    w.reset();
    Options o = options();
    o.transport = std::move(t);
    auto r = Wallet::Open(path, secretKey(kAccountKey), o);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    w = std::move(*r);
  }
};

TEST_F(LyingMintPayTest, AQuoteForAnotherAmountOrUnitSpendsNothing) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> lie;
    std::string error;  // empty: paid
  };
  // The quote has to equal the invoice in sats, so a cheaper one is refused like a dearer one. In
  // msat the value itself is right, 21000, yet the unit alone refuses it. A reserve of 2^64 - 21
  // plus the amount of 21 is exactly 2^64, which wraps to 0 in 64 bits; a check made on that sum
  // would find it affordable. A missing unit is taken as sats.
  const std::vector<Case> cases = {
      {"40 sats over", [](nlohmann::json& q) { q["amount"] = q["amount"].get<std::uint64_t>() + 40; },
       "the mint asks 61 sats for an invoice of 21 sats; nothing was paid"},
      {"a sat under", [](nlohmann::json& q) { q["amount"] = q["amount"].get<std::uint64_t>() - 1; },
       "the mint asks 20 sats for an invoice of 21 sats; nothing was paid"},
      {"2^64 - 1 sats", [](nlohmann::json& q) { q["amount"] = ~std::uint64_t{0}; },
       "the mint asks 18446744073709551615 sats for an invoice of 21 sats; nothing was paid"},
      {"in another unit", [](nlohmann::json& q) { q["unit"] = "usd"; },
       "the mint quoted the invoice in \"usd\", not in sats; nothing was paid"},
      {"in msat",
       [](nlohmann::json& q) {
         q["unit"] = "msat";
         q["amount"] = q["amount"].get<std::uint64_t>() * 1000;
       },
       "the mint quoted the invoice in \"msat\", not in sats; nothing was paid"},
      {"a fee reserve that takes the sum past 2^64",
       [](nlohmann::json& q) { q["fee_reserve"] = ~std::uint64_t{0} - 20; },
       "mint quoted an impossible amount 21 with fee reserve 18446744073709551595"},
      {"no unit, as older mints answer", [](nlohmann::json& q) { q.erase("unit"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint();
    fund(85);
    reopenThrough(std::make_shared<RewritingTransport>(mint->httpTransport(), "/v1/melt/quote/bolt11", c.lie));
    const std::string inv = invoice(21);
    const std::string before = fileText();
    mint->forgetRequests();
    auto r = w->Pay(ctx, inv);
    EXPECT_EQ(mint->requests("meltquote"), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(r->Paid);
      EXPECT_EQ(w->Balance(), 64u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(mint->requests("swap") + mint->requests("melt"), 0);
      // The quote is checked before any record is made or counter used, so the refusal leaves the
      // file as it was.
      EXPECT_EQ(fileText(), before);
      EXPECT_EQ(w->Balance(), 85u);
    }
    EXPECT_TRUE(conserved());
  }
}

TEST_F(LyingMintPayTest, APaidMeltWithoutAFittingPreimageIsBookedWithAWarning) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> lie;
    std::string warning;
  };
  const std::string unproven = "the mint may not have paid it";
  // A Lightning preimage hashes to the invoice's payment hash, which makes it the payer's proof. A
  // missing field and a null one both count as no preimage. 64 zeros are well-formed but hash to
  // something else, and text that is not hex gets the same message. The first row changes nothing
  // and shows that an honest answer brings no warning.
  const std::vector<Case> cases = {
      {"the preimage", [](nlohmann::json&) {}, ""},
      {"no preimage", [](nlohmann::json& m) { m.erase("payment_preimage"); },
       "the mint returned no preimage for the invoice's payment hash: " + unproven},
      {"a null preimage", [](nlohmann::json& m) { m["payment_preimage"] = nullptr; },
       "the mint returned no preimage for the invoice's payment hash: " + unproven},
      {"another preimage", [](nlohmann::json& m) { m["payment_preimage"] = std::string(64, '0'); },
       "the preimage the mint returned does not match the invoice's payment hash: " + unproven},
      {"a preimage that is not hex", [](nlohmann::json& m) { m["payment_preimage"] = "paid"; },
       "the preimage the mint returned does not match the invoice's payment hash: " + unproven},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint();
    fund(85);
    reopenThrough(std::make_shared<RewritingTransport>(mint->httpTransport(), "/v1/melt/bolt11", c.lie));
    auto r = w->Pay(ctx, invoice(21, 2));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The mint says PAID and has taken the inputs, so the payment is booked even without proof.
    // Treating it as failed would put spent proofs back into the balance.
    EXPECT_TRUE(r->Paid);
    EXPECT_EQ(r->Warning, c.warning);
    // The spend is 21 without a fee, because the reserve of 2 comes back as change.
    EXPECT_EQ(w->state().Spends->back(), (spend{clock, 21}));
    EXPECT_TRUE(conserved());
  }
}

TEST_F(PayTest, SettleResolvesPendingBucketsByTheQuotesState) {
  struct Case {
    const char* name;
    std::string finalState;  // empty: still pending
    bool bucketKept;
    std::uint64_t balance;
    bool spendRecorded;
  };
  // Paying 20 with a reserve of 2 sets 22 aside, so the balance is 63 while the payment is
  // pending. If it is paid, the unused 2 return as change and make 65; if it fails, the 22 come
  // back and make 85.
  const std::vector<Case> cases = {
      {"still pending: kept", "", true, 63, false},
      {"paid: removed, spend recorded, change booked", "PAID", false, 65, true},
      {"unpaid: removed, proofs back", "UNPAID", false, 85, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint();
    fund(85);
    auto r = w->Pay(ctx, invoice(20, 2, 0, "PENDING"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(w->Balance(), 63u);
    const std::string pendingKey = std::string(kMintURL) + "#pending:" + onlyMeltQuote();
    EXPECT_NE(fileText().find("\"" + pendingKey + "\": ["), std::string::npos);
    if (!c.finalState.empty()) mint->settle(onlyMeltQuote(), c.finalState);
    // The clock moves on before Settle, so the check of the spend shows that it carries the time
    // of booking and not the time at which the payment began.
    clock += 60;
    ASSERT_TRUE(w->Settle(ctx).has_value());
    EXPECT_EQ(w->state().Proofs.contains(pendingKey), c.bucketKept);
    EXPECT_EQ(w->Balance(), c.balance);
    EXPECT_EQ(w->state().Spends.has_value() && !w->state().Spends->empty(), c.spendRecorded);
    if (c.spendRecorded) {
      EXPECT_EQ(w->state().Spends->back(), (spend{clock, 20}));
    }
    // The payment has both a pending bucket and a record in InFlight, yet one Settle asks about
    // its quote once.
    EXPECT_EQ(mint->requests("meltstate"), 1);
    EXPECT_EQ(w->state().InFlight.empty(), !c.bucketKept);
    EXPECT_EQ(w->Warnings().empty(), !c.bucketKept);
    if (!c.bucketKept) {
      EXPECT_TRUE(conserved());
    }
    // Restore finds nothing the settlement missed.
    auto restored = w->Restore(ctx, std::string(kMintURL));
    ASSERT_TRUE(restored.has_value());
    if (!c.bucketKept) {
      EXPECT_EQ(*restored, 0u);
    }
    EXPECT_TRUE(conserved());
  }
}

TEST_F(PayTest, SettleKeepsABucketWhoseQuoteCannotBeAsked) {
  fund(85);
  ASSERT_TRUE(w->Pay(ctx, invoice(20, 2, 0, "PENDING")).has_value());
  const std::string pendingKey = std::string(kMintURL) + "#pending:" + onlyMeltQuote();
  mint->settle(onlyMeltQuote(), "PAID");
  // The first question is lost on its way, which says nothing about the payment, so Settle
  // succeeds and leaves the bucket alone; the second call asks again and learns that it was paid.
  // Dropping the bucket on a lost question would lose the proofs if the payment later failed.
  mint->injectFault("meltstate", Fault::DropBefore, 1);
  ASSERT_TRUE(w->Settle(ctx).has_value());
  EXPECT_TRUE(w->state().Proofs.contains(pendingKey));
  ASSERT_TRUE(w->Settle(ctx).has_value());
  EXPECT_FALSE(w->state().Proofs.contains(pendingKey));
}

TEST_F(PayTest, RestoreUnspentDropsOnlyWhatTheMintReportsSpent) {
  fund(20);
  // Copied before paying, because the payment takes these proofs out of the bucket.
  std::vector<Proof> inputs = *mainBucket();
  ASSERT_TRUE(w->Pay(ctx, invoice(20)).has_value());  // now spent
  for (bool queryFails : {false, true}) {
    SCOPED_TRACE(queryFails);
    // The bucket is cleared before funding and again before the call, so whatever it holds at the
    // end was put there by restoreUnspent.
    WalletTestPeer::state(*w).Proofs.erase(std::string(kMintURL));
    if (queryFails) mint->injectFault("checkstate", Fault::Status, 1);
    fund(3);
    std::vector<Proof> mixed = inputs;
    std::vector<Proof> fresh = *mainBucket();
    WalletTestPeer::state(*w).Proofs.erase(std::string(kMintURL));
    mixed.insert(mixed.end(), fresh.begin(), fresh.end());
    WalletTestPeer::restoreUnspent(*w, ctx, std::string(kMintURL), mixed);
    // With an answer from the mint, 4 and 16 are dropped as spent. Without one, all four are kept:
    // a spent proof can still be sorted out later, while an unspent one thrown away is money lost.
    EXPECT_EQ(amountsOf(mainBucket()), (queryFails ? Amounts{1, 2, 4, 16} : Amounts{1, 2}));
  }
}

// ---------------------------------------------------------------- mends

struct SwapFault {
  const char* name;
  Fault fault;
  bool fails;         // the payment stops; otherwise the mint's record mends the answer
  Amounts mainAfter;  // when it stops
  std::string errorTail;
};

// The swap is recorded in flight; whatever becomes of its answer, the mint's
// word (the state of the inputs, the restore endpoint for the outputs) is
// booked at once, so the file is whole without a restore.
TEST_F(PayTest, ASwapWhoseAnswerIsLostOrShortIsBookedByTheMintsWord) {
  // The wallet holds 1 4 16 64 and swaps the 64. When the answer is lost, the mint has already
  // signed 2 4 16 and 2 8 32; together with 1 4 16 they still make 85, but the payment stops and
  // no melt is sent. With one signature short the outputs are completed from the mint's record and
  // the payment goes through.
  const std::vector<SwapFault> cases = {
      {"refused", Fault::Status, true, {1, 4, 16, 64}, "; the chosen proofs were not spent and stay in the wallet"},
      {"dropped before the mint saw it",
       Fault::DropBefore,
       true,
       {1, 4, 16, 64},
       "; the chosen proofs were not spent and stay in the wallet"},
      {"answer lost", Fault::DropAfter, true, {1, 2, 2, 4, 4, 8, 16, 16, 32}, "; the wallet booked what the mint did"},
      {"one signature short", Fault::Short, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint();
    fund(85);
    std::string inv = invoice(20, 2);
    mint->injectFault("swap", c.fault, 1);
    auto r = w->Pay(ctx, inv);
    EXPECT_EQ(r.has_value(), !c.fails);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with("swap failed: ")) << r.error().text();
      EXPECT_TRUE(r.error().text().ends_with(c.errorTail)) << r.error().text();
      EXPECT_EQ(mint->requests("melt"), 0);
    }
    // The wallet is dropped and its file opened again, so a booking made in memory alone would
    // fail the checks that follow.
    w.reset();
    auto reopened = Wallet::Open(path, secretKey(kAccountKey), options());
    ASSERT_TRUE(reopened.has_value());
    w = std::move(*reopened);
    if (c.fails) {
      EXPECT_EQ(amountsOf(mainBucket()), c.mainAfter);
    }
    EXPECT_TRUE(conserved());
    // 65 is 85 less the 20 paid: this keyset charges no input fee and the reserve came back as
    // change.
    EXPECT_EQ(w->Balance(), c.fails ? 85u : 65u);

    auto restored = w->Restore(ctx, std::string(kMintURL));
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*restored, 0u) << "the file already held everything";
    // The next payment goes through.
    EXPECT_TRUE(w->Pay(ctx, invoice(20, 2)).has_value());
    EXPECT_TRUE(conserved());
  }
}

// One failing melt request and what is left of it. paidInTheEnd describes the state after
// settleAndRestore(), so it is also true for the payment that is still in flight when Pay returns
// its error.
struct MeltFault {
  const char* name;
  Fault fault;
  std::string outcome;  // what the Lightning payment does
  std::string errorPrefix;
  Amounts pendingAfter;  // inputs kept for Settle
  bool paidInTheEnd;
};

TEST_F(PayTest, AMeltWhoseRequestFailedKeepsWhatTheMintMayHaveTaken) {
  const std::string unknown =
      "payment outcome unknown until wallet balance settles it (the mint may still pay the invoice): ";
  // In the first two rows the mint never processes the melt, so their PAID does not come about.
  // After a lost answer the quote's state decides: paid gives a normal result, in flight gives the
  // unknown outcome, and unpaid gives a plain failure with the inputs back in the wallet.
  const std::vector<MeltFault> cases = {
      {"refused", Fault::Status, "PAID", "payment failed: mint: 400 injected fault", {}, false},
      {"dropped before the mint saw it", Fault::DropBefore, "PAID", "payment failed: connection reset", {}, false},
      {"answer lost, invoice paid: the quote's state says so", Fault::DropAfter, "PAID", "", {}, true},
      {"answer lost, payment in flight", Fault::DropAfter, "PENDING", unknown + "connection reset", {}, true},
      {"answer lost, payment failed", Fault::DropAfter, "UNPAID", "payment failed: connection reset", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint();
    fund(85);
    std::string inv = invoice(20, 2, 1, c.outcome);
    mint->injectFault("melt", c.fault, 1);
    auto r = w->Pay(ctx, inv);
    if (c.errorPrefix.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(r->Paid);
      EXPECT_EQ(r->Fee, 1u);
      // 21 is the amount of 20 and the Lightning fee of 1; the other sat of the reserve returns as
      // change.
      EXPECT_EQ(w->state().Spends->back(), (spend{clock, 21}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with(c.errorPrefix)) << r.error().text();
      // Never "payment failed" for a payment the mint may still make.
      EXPECT_EQ(r.error().text().find("payment failed"), c.paidInTheEnd ? std::string::npos : 0);
      EXPECT_NE(r.error().cause(), nullptr);
    }
    std::string pendingKey = std::string(kMintURL) + "#pending:" + onlyMeltQuote();
    EXPECT_EQ(amountsOf(w->state().Proofs.contains(pendingKey) ? w->state().Proofs.at(pendingKey) : Bucket()),
              c.pendingAfter);
    // Inputs of a payment still in flight are held by its record; every
    // other case already balances.
    std::size_t holding = 0;
    // A record holds money while it names inputs that have not been given back; each such record
    // adds 1. pendingAfter is empty in every row because, after a lost answer, the inputs stay in
    // the record instead of moving to a #pending bucket.
    for (const auto& rec : w->state().InFlight) holding += !rec.Returned && !rec.Inputs.empty();
    EXPECT_EQ(holding, c.outcome == "PENDING" ? 1u : 0u);
    if (c.outcome != "PENDING") {
      EXPECT_TRUE(conserved());
    }

    settleAndRestore();
    EXPECT_FALSE(w->state().Proofs.contains(pendingKey));
    EXPECT_TRUE(conserved());
    // The payment in flight ends as paid, so it costs the same 21 as the one whose answer was
    // merely lost; the other rows return to the full 85.
    std::uint64_t paid = c.paidInTheEnd ? 21 : 0;
    EXPECT_EQ(w->Balance(), 85 - paid);
  }
}

TEST_F(PayTest, APaidMeltWhoseChangeCannotBeReadTakesItFromTheMintsRecord) {
  fund(85);
  std::string inv = invoice(20, 2);
  // The invoice is paid, but the change signature names an amount without a key, so no proof can
  // be made from this answer. A single restore request fetches the change again and brings back
  // the 2 sats: 85 - 20 is 65. Returning an error here would deny a payment that took place.
  mint->injectFault("melt", Fault::BadChange, 1);
  auto r = w->Pay(ctx, inv);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->Paid);
  ASSERT_TRUE(w->state().Spends.has_value());
  EXPECT_EQ(w->state().Spends->back(), (spend{clock, 20}));
  EXPECT_EQ(w->Balance(), 65u);
  EXPECT_EQ(mint->requests("restore"), 1);
  EXPECT_TRUE(conserved());
}

TEST_F(PayTest, APaidMeltWhoseFinalSaveFailsIsReportedPaidAndBookedNextTime) {
  fund(85);
  // A payment with a swap writes the swap's record, then the melt's record, then the booked
  // answer. The third write therefore fails after the invoice is paid, and the error has to say
  // so, or the caller might pay a second time.
  fs.failAt = fs.writes + 3;
  auto r = w->Pay(ctx, invoice(20, 2));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("invoice paid, but the wallet file could not be saved: "))
      << r.error().text();
  // The file on disk still records the melt in flight: a new process books it.
  w.reset();
  auto reopened = Wallet::Open(path, secretKey(kAccountKey), options());
  ASSERT_TRUE(reopened.has_value());
  w = std::move(*reopened);
  ASSERT_EQ(w->state().InFlight.size(), 1u);
  // Settle finds the melt's record in the file and books it from what the mint reports: a spend of
  // 20 and the 2 sats of change.
  ASSERT_TRUE(w->Settle(ctx).has_value());
  EXPECT_TRUE(w->state().InFlight.empty());
  EXPECT_EQ(w->state().Spends->back(), (spend{clock, 20}));
  EXPECT_EQ(w->Balance(), 65u);
  EXPECT_TRUE(conserved());
}

// Every write before the melt may fail; the melt is then never sent and the
// proofs stay where the next command finds them.
TEST_F(PayTest, AFailedWriteBeforeTheMeltSendsNothingAndLosesNothing) {
  // The first write records the swap, the second books it and records the melt. If the first
  // fails, the 64 is still whole. If the second fails, the mint has already swapped the 64: the
  // new proofs are in memory, while the file still shows the swap in flight.
  for (int nth = 1; nth <= 2; ++nth) {
    SCOPED_TRACE(nth);
    startOverWithNewMint();
    fund(85);
    fs.failAt = fs.writes + nth;
    auto r = w->Pay(ctx, invoice(20, 2));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("injected"), std::string::npos) << r.error().text();
    EXPECT_EQ(mint->requests("melt"), 0);
    EXPECT_EQ(w->Balance(), 85u);  // in memory, nothing is missing
    // Writing has to work again from here on, because Settle saves what it books.
    fs.failAt = 0;
    // What is on disk alone: the next command books a swap the mint made.
    w.reset();
    auto reopened = Wallet::Open(path, secretKey(kAccountKey), options());
    ASSERT_TRUE(reopened.has_value());
    w = std::move(*reopened);
    ASSERT_TRUE(w->Settle(ctx).has_value());
    // Without an input fee a swap keeps its value, so both rounds end at 85 whether or not the
    // mint carried out the swap.
    EXPECT_EQ(w->Balance(), 85u);
    EXPECT_TRUE(conserved());
  }
}

}  // namespace
}  // namespace qb::wallet::testing
