// The sandbox mint's DLEQ proofs, checked with the client's vector-pinned
// verification, and the lying mint: each lie of its table changes the reply
// as documented while the mint's own books stay honest.
#include <gtest/gtest.h>

#include <functional>

#include "support/sandbox_process.h"
#include "test_cashu.h"

namespace {

using sbtest::json;
using sbtest::MintClient;
using sbtest::Output;

class MintDleqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = qb::test::SandboxProcess::start({"--mint-input-fee-ppk", "0"});
    ASSERT_TRUE(p) << p.error().text();
    sandbox = std::move(*p);
    mint.emplace(sandbox->baseUrl());
    keyset = mint->activeKeyset();
  }

  json fund(const std::vector<std::uint64_t>& amounts) {
    std::uint64_t sum = 0;
    for (auto a : amounts) sum += a;
    auto q = sandbox->createMintQuote(sum);
    if (!q) throw std::runtime_error(q.error().text());
    return mint->mint((*q)["quote"], amounts);
  }

  // Alice's check of one signature for one output, with the key of the
  // amount the signature names.
  bool verifies(const Output& o, const json& sig) {
    if (!sig.contains("dleq")) return false;
    const json keys = mint->keys(sig["id"]);
    const std::string amount = std::to_string(sig["amount"].get<std::uint64_t>());
    if (!keys.contains(amount)) return false;
    auto K = qb::cashu::parsePub(keys[amount].get<std::string>());
    auto B_ = qb::cashu::parsePub(o.B);
    auto C_ = qb::cashu::parsePub(sig["C_"].get<std::string>());
    return K && B_ && C_ &&
           qb::cashu::VerifyDLEQ(*K, *B_, *C_, sig["dleq"]["e"].get<std::string>(),
                                 sig["dleq"]["s"].get<std::string>())
               .has_value();
  }

  void verifyAll(const std::vector<Output>& outs, const json& sigs) {
    ASSERT_EQ(sigs.size(), outs.size());
    for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_TRUE(verifies(outs[i], sigs[i])) << sigs[i];
  }

  json melt(const std::vector<Output>& blanks, const json& inputs, std::uint64_t amount) {
    auto q = sandbox->createMintQuote(amount, "", false);
    if (!q) throw std::runtime_error(q.error().text());
    auto quote = mint->post("/v1/melt/quote/bolt11", {{"request", (*q)["request"]}, {"unit", "sat"}});
    return mint->post("/v1/melt/bolt11",
                      {{"quote", quote.body["quote"]}, {"inputs", inputs}, {"outputs", sbtest::messages(blanks)}})
        .body;
  }

  std::unique_ptr<qb::test::SandboxProcess> sandbox;
  std::optional<MintClient> mint;
  std::string keyset;
};

TEST_F(MintDleqTest, EverySignatureCarriesAProofOfTheKeyOfItsAmount) {
  EXPECT_EQ(mint->get("/v1/info").body["nuts"]["12"], json({{"supported", true}}));

  auto q = sandbox->createMintQuote(13);
  ASSERT_TRUE(q);
  auto minted = sbtest::newOutputs({1, 4, 8}, keyset);
  auto r = mint->post("/v1/mint/bolt11", {{"quote", (*q)["quote"]}, {"outputs", sbtest::messages(minted)}});
  ASSERT_EQ(r.status, 200) << r.body;
  verifyAll(minted, r.body["signatures"]);
  // The same signature with another output's B_ does not verify.
  EXPECT_FALSE(verifies(minted[1], r.body["signatures"][0]));

  auto swapped = sbtest::newOutputs({8, 4, 1}, keyset);
  auto s = mint->post("/v1/swap", {{"inputs", mint->unblind(minted, r.body["signatures"])},
                                   {"outputs", sbtest::messages(swapped)}});
  ASSERT_EQ(s.status, 200) << s.body;
  verifyAll(swapped, s.body["signatures"]);

  // Melt change (13 - 5 - reserve 2 + fee 1 back = 7: 4, 2, 1).
  auto blanks = sbtest::newOutputs({0, 0, 0}, keyset);
  auto m = melt(blanks, mint->unblind(swapped, s.body["signatures"]), 5);
  ASSERT_EQ(m["state"], "PAID") << m;
  ASSERT_EQ(m["change"].size(), 3u);
  verifyAll(blanks, m["change"]);

  // Restore hands out the very signatures, proofs included; the nonce is
  // derived, so a signature is always answered with the same proof.
  auto restored = mint->post("/v1/restore", {{"outputs", sbtest::messages(swapped)}});
  EXPECT_EQ(restored.body["signatures"], s.body["signatures"]);

  // A mint from before the proofs: none sent, none listed.
  ASSERT_TRUE(sandbox->setMint({{"dleq", false}}));
  EXPECT_FALSE(mint->get("/v1/info").body["nuts"].contains("12"));
  auto q2 = sandbox->createMintQuote(2);
  auto outs = sbtest::newOutputs({2}, keyset);
  auto r2 = mint->post("/v1/mint/bolt11", {{"quote", (*q2)["quote"]}, {"outputs", sbtest::messages(outs)}});
  EXPECT_FALSE(r2.body["signatures"][0].contains("dleq")) << r2.body;
}

// Each lie: the request that meets it, what the reply then says, and that
// the mint itself did what an honest mint does (its books conserved, the
// truth still told by the routes the lie leaves alone).
TEST_F(MintDleqTest, TheLyingMintChangesOnlyItsReplies) {
  EXPECT_EQ(sandbox->control("GET", "/_control/mint/lies").json["lies"].size(), 9u);
  EXPECT_EQ(sandbox->control("POST", "/_control/mint/lies", {{"lie", "no_such_lie"}}).status, 400);
  EXPECT_EQ(sandbox->control("POST", "/_control/mint/lies", {{"lie", "signature_amount"}, {"value", "x"}}).status, 400);

  // Signature lies on a swap, told on the first signature (or on all).
  struct SigCase {
    const char* lie;
    json value;
    std::function<void(const json& told, const json& truth)> check;
  };
  const SigCase sig_cases[] = {
      {"signature_amount", nullptr,
       [](const json& told, const json& truth) {
         EXPECT_EQ(told[0]["amount"], std::uint64_t{1} << 62);
         EXPECT_EQ(told[0]["C_"], truth[0]["C_"]);
       }},
      {"signature_amount", 16, [](const json& told, const json&) { EXPECT_EQ(told[0]["amount"], 16); }},
      {"signature_keyset", nullptr,
       [](const json& told, const json& truth) {
         EXPECT_NE(told[0]["id"], truth[0]["id"]);
         EXPECT_EQ(told[0]["id"].get<std::string>().size(), truth[0]["id"].get<std::string>().size());
       }},
      {"dleq_wrong", nullptr,
       [](const json& told, const json& truth) {
         EXPECT_EQ(told[0]["dleq"]["e"], truth[0]["dleq"]["e"]);
         EXPECT_NE(told[0]["dleq"]["s"], truth[0]["dleq"]["s"]);
         EXPECT_EQ(told[1], truth[1]);
       }},
      {"dleq_missing", nullptr,
       [](const json& told, const json&) {
         for (const auto& s : told) EXPECT_FALSE(s.contains("dleq"));
       }},
  };
  for (const auto& c : sig_cases) {
    SCOPED_TRACE(c.lie);
    const json inputs = fund({2, 1});
    json options = json::object();
    if (!c.value.is_null()) options["value"] = c.value;
    ASSERT_TRUE(sandbox->lie(c.lie, options));
    auto outs = sbtest::newOutputs({2, 1}, keyset);
    auto told = mint->post("/v1/swap", {{"inputs", inputs}, {"outputs", sbtest::messages(outs)}});
    ASSERT_EQ(told.status, 200) << told.body;
    // The restore route lies too ("times" counts per route); once used up it tells the truth.
    auto told_again = mint->post("/v1/restore", {{"outputs", sbtest::messages(outs)}});
    EXPECT_EQ(told_again.body["signatures"], told.body["signatures"]);
    auto truth = mint->post("/v1/restore", {{"outputs", sbtest::messages(outs)}});
    EXPECT_NE(truth.body["signatures"], told.body["signatures"]);
    verifyAll(outs, truth.body["signatures"]);
    c.check(told.body["signatures"], truth.body["signatures"]);
    ASSERT_TRUE(sandbox->clearFaults());
  }

  // Quote lies.
  auto q = sandbox->createMintQuote(21, "", false);
  ASSERT_TRUE(q);
  const std::string bolt11 = (*q)["request"];
  ASSERT_TRUE(sandbox->lie("melt_quote_amount"));
  auto inflated = mint->post("/v1/melt/quote/bolt11", {{"request", bolt11}, {"unit", "sat"}});
  EXPECT_EQ(inflated.body["amount"], 61);
  ASSERT_TRUE(sandbox->clearFaults());
  ASSERT_TRUE(sandbox->lie("melt_quote_unit", {{"value", "msat"}}));
  auto unit = mint->post("/v1/melt/quote/bolt11", {{"request", bolt11}, {"unit", "sat"}});
  EXPECT_EQ(unit.body["unit"], "msat");
  EXPECT_EQ(unit.body["amount"], 21);
  const std::string unit_state = "/v1/melt/quote/bolt11/" + unit.body["quote"].get<std::string>();
  EXPECT_EQ(mint->get(unit_state).body["unit"], "msat");
  EXPECT_EQ(mint->get(unit_state).body["unit"], "sat") << "each route lies once by default";
  ASSERT_TRUE(sandbox->lie("mint_quote_unit"));
  auto mq = mint->post("/v1/mint/quote/bolt11", {{"amount", 5}, {"unit", "sat"}});
  EXPECT_EQ(mq.body["unit"], "usd");

  // 5xx after taking the inputs: the melt happened.
  const json inputs = fund({32});
  ASSERT_TRUE(sandbox->lie("melt_5xx"));
  auto blanks = sbtest::newOutputs({0, 0}, keyset);
  auto melt = mint->post("/v1/melt/bolt11", {{"quote", inflated.body["quote"]}, {"inputs", inputs},
                                             {"outputs", sbtest::messages(blanks)}});
  EXPECT_EQ(melt.status, 500);
  EXPECT_EQ(melt.body, json({{"detail", "lightning backend unavailable"}, {"code", 0}}));
  EXPECT_EQ(mint->states(inputs), std::vector<std::string>{"SPENT"});
  EXPECT_EQ(mint->get("/v1/melt/quote/bolt11/" + inflated.body["quote"].get<std::string>()).body["state"], "PAID");
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + (*q)["quote"].get<std::string>()).body["state"], "PAID");

  // Reported PAID but refused for issue: an unpaid quote, then a paid one.
  auto unpaid = sandbox->createMintQuote(4, "", false);
  ASSERT_TRUE(sandbox->lie("paid_unissued", {{"times", 2}}));
  const std::string id = (*unpaid)["quote"];
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + id).body["state"], "PAID");
  auto outs = sbtest::newOutputs({4}, keyset);
  auto refused = mint->post("/v1/mint/bolt11", {{"quote", id}, {"outputs", sbtest::messages(outs)}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), 20007);
  ASSERT_TRUE(sandbox->control("POST", "/_control/invoices/pay", {{"bolt11", (*unpaid)["request"]}}).status == 200);
  EXPECT_EQ(mint->post("/v1/mint/bolt11", {{"quote", id}, {"outputs", sbtest::messages(outs)}}).code(), 20007);
  // Used up: the quote is paid and issues.
  auto issued = mint->post("/v1/mint/bolt11", {{"quote", id}, {"outputs", sbtest::messages(outs)}});
  EXPECT_EQ(issued.status, 200) << issued.body;

  auto books = sandbox->mintLedger();
  ASSERT_TRUE(books);
  EXPECT_TRUE((*books)["conserved"].get<bool>());
}

}  // namespace
