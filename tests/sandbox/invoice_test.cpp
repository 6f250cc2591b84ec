// Invoices and mint information as other wallets meet them: every invoice
// the sandbox issues is read by the client's decoder (code the sandbox does
// not share), paid melts hand out the preimage that hashes to the invoice's
// payment hash, a second mint pays the first one's invoices, and the mint
// describes itself the way wallets expect.
#include <gtest/gtest.h>

#include "cashu/bdhke.h"
#include "cashu/bolt11.h"
#include "support/sandbox_process.h"
#include "test_cashu.h"

namespace {

using sbtest::json;
using sbtest::MintClient;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class InvoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = qb::test::SandboxProcess::start({"--mint-input-fee-ppk", "0"});
    ASSERT_TRUE(p) << p.error().text();
    sandbox = std::move(*p);
    mint.emplace(sandbox->baseUrl());
    mint2.emplace(sandbox->baseUrl(), "/mint2");
  }

  json invoices() { return sandbox->control("GET", "/_control/invoices").json; }

  // Proofs from a paid quote made through the control routes of one mint.
  json fund(MintClient& m, const std::string& control, const std::vector<std::uint64_t>& amounts) {
    std::uint64_t sum = 0;
    for (auto a : amounts) sum += a;
    auto q = sandbox->control("POST", control + "/quotes", {{"amount", sum}});
    EXPECT_EQ(q.status, 200) << q.body;
    return m.mint(q.json["quote"], amounts);
  }

  // An unpaid mint quote at the first mint: {request, quote id}.
  std::pair<std::string, std::string> bill(std::uint64_t amount, const std::string& description = "") {
    json body = {{"amount", amount}, {"unit", "sat"}};
    if (!description.empty()) body["description"] = description;
    auto q = mint->post("/v1/mint/quote/bolt11", body);
    EXPECT_EQ(q.status, 200) << q.body;
    return {q.body["request"], q.body["quote"]};
  }

  std::unique_ptr<qb::test::SandboxProcess> sandbox;
  std::optional<MintClient> mint, mint2;
};

TEST_F(InvoiceTest, InvoicesAreRealSignedAndPayableByHash) {
  const auto before = std::time(nullptr);
  auto [request, quote] = bill(21, "tip jar");
  auto inv = qb::cashu::DecodeBolt11(request);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->Network, "bcrt");
  EXPECT_EQ(inv->AmountMsat, 21000u);
  EXPECT_EQ(inv->Description, "tip jar");
  EXPECT_EQ(inv->Expiry, 86400u) << "the quote's lifetime";
  EXPECT_TRUE(inv->PaymentSecret);
  EXPECT_GE(inv->Timestamp, static_cast<std::uint64_t>(before) - 1);
  EXPECT_FALSE(inv->ExpiredAt(std::time(nullptr)));

  const json list = invoices();
  ASSERT_EQ(list["invoices"].size(), 1u);
  const json& entry = list["invoices"][0];
  EXPECT_EQ(entry["bolt11"], request);
  EXPECT_EQ(qb::hexEncode(inv->Payee.data(), inv->Payee.size()), list["node_pubkey"]) << "signed by the node key";
  EXPECT_EQ(qb::hexEncode(inv->PaymentHash.data(), inv->PaymentHash.size()), entry["payment_hash"]);
  EXPECT_TRUE(entry["preimage"].is_null()) << "unpaid: the preimage is still secret";

  // Two invoices never share hash or secret; without a description one names the purpose.
  auto [other, other_quote] = bill(21);
  auto inv2 = qb::cashu::DecodeBolt11(other);
  ASSERT_TRUE(inv2);
  EXPECT_NE(inv2->PaymentHash, inv->PaymentHash);
  EXPECT_NE(*inv2->PaymentSecret, *inv->PaymentSecret);
  EXPECT_FALSE(inv2->Description->empty());

  // Paid by payment hash through the control interface: the quote becomes PAID.
  auto paid = sandbox->control("POST", "/_control/invoices/pay", {{"payment_hash", entry["payment_hash"]}});
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_TRUE(qb::cashu::CheckPreimage(*inv, paid.json["preimage"].get<std::string>()));
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + quote).body["state"], "PAID");
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + other_quote).body["state"], "UNPAID");
  EXPECT_EQ(sandbox->control("POST", "/_control/invoices/pay", {{"payment_hash", std::string(64, '0')}}).status, 404);

  // A Lightning-address payment is a real invoice too.
  auto key = sbtest::Key::generate();
  auto la = sandbox->payLightningAddress(key.pub, 5);
  ASSERT_TRUE(la) << la.error().text();
  auto all = invoices()["invoices"];
  ASSERT_EQ(all.size(), 3u);
  auto third = qb::cashu::DecodeBolt11(all[2]["bolt11"].get<std::string>());
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->SatsRoundedUp(), 5u);
}

TEST_F(InvoiceTest, AMeltHandsOutThePreimageOfThePaidInvoice) {
  auto [request, quote] = bill(10);
  // Matched by payment hash: letter case and a URI prefix do not matter.
  auto mq = mint->post("/v1/melt/quote/bolt11", {{"request", "lightning:" + upper(request)}, {"unit", "sat"}});
  ASSERT_EQ(mq.status, 200) << mq.body;
  EXPECT_EQ(mq.body["amount"], 10);
  auto melt =
      mint->post("/v1/melt/bolt11", {{"quote", mq.body["quote"]}, {"inputs", fund(*mint, "/_control/mint", {8, 4})}});
  ASSERT_EQ(melt.status, 200) << melt.body;
  ASSERT_EQ(melt.body["state"], "PAID");
  const std::string preimage = melt.body["payment_preimage"];
  EXPECT_TRUE(qb::cashu::CheckPreimage(request, preimage));
  EXPECT_EQ(mint->get("/v1/melt/quote/bolt11/" + mq.body["quote"].get<std::string>()).body["payment_preimage"],
            preimage)
      << "the outcome can be asked again";
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + quote).body["state"], "PAID");

  // The lying mint: PAID, but a preimage of nothing.
  ASSERT_TRUE(sandbox->setMint({{"wrong_preimage", true}}));
  auto [request2, quote2] = bill(10);
  auto mq2 = mint->post("/v1/melt/quote/bolt11", {{"request", request2}, {"unit", "sat"}});
  auto melt2 =
      mint->post("/v1/melt/bolt11", {{"quote", mq2.body["quote"]}, {"inputs", fund(*mint, "/_control/mint", {8, 4})}});
  ASSERT_EQ(melt2.status, 200) << melt2.body;
  EXPECT_EQ(melt2.body["state"], "PAID");
  auto check = qb::cashu::CheckPreimage(request2, melt2.body["payment_preimage"].get<std::string>());
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().is(qb::cashu::kPreimageMismatch));

  // An invoice the sandbox never issued cannot be quoted.
  std::string foreign = request;
  foreign[foreign.size() - 8] = foreign[foreign.size() - 8] == 'q' ? 'p' : 'q';  // checksum broken
  EXPECT_EQ(mint->post("/v1/melt/quote/bolt11", {{"request", foreign}, {"unit", "sat"}}).status, 400);
}

TEST_F(InvoiceTest, EachMintDescribesItself) {
  auto info = mint->get("/v1/info");
  auto info2 = mint2->get("/v1/info");
  ASSERT_EQ(info.status, 200) << info.body;
  ASSERT_EQ(info2.status, 200) << info2.body;
  for (const json* i : {&info.body, &info2.body}) {
    for (const char* member : {"name", "pubkey", "version", "description"}) {
      EXPECT_TRUE((*i)[member].is_string() && !(*i)[member].get<std::string>().empty()) << member;
    }
    EXPECT_TRUE(qb::cashu::parsePub((*i)["pubkey"].get<std::string>()));
    const json& nuts = (*i)["nuts"];
    for (const char* n : {"4", "5"}) {
      EXPECT_EQ(nuts[n]["methods"], json::parse(R"([{"method":"bolt11","unit":"sat"}])")) << n;
      EXPECT_EQ(nuts[n]["disabled"], false) << n;
    }
    for (const char* n : {"7", "8", "9", "20"}) EXPECT_EQ(nuts[n]["supported"], true) << n;
  }
  EXPECT_NE(info.body["name"], info2.body["name"]);
  EXPECT_NE(info.body["pubkey"], info2.body["pubkey"]);
}

TEST_F(InvoiceTest, ASecondMintIsForeignButPaysTheFirstMintsInvoices) {
  // Keysets of their own: ecash of one is refused by the other.
  const std::string ks1 = mint->activeKeyset(), ks2 = mint2->activeKeyset();
  EXPECT_NE(ks1, ks2);
  const json ours = fund(*mint, "/_control/mint", {4});
  auto refused =
      mint2->post("/v1/swap", {{"inputs", ours}, {"outputs", sbtest::messages(sbtest::newOutputs({4}, ks2))}});
  EXPECT_EQ(refused.code(), 12001) << refused.body;

  // A foreign-mint melt: ecash of the second mint pays a quote of the first.
  auto [request, quote] = bill(10);
  auto mq = mint2->post("/v1/melt/quote/bolt11", {{"request", request}, {"unit", "sat"}});
  ASSERT_EQ(mq.status, 200) << mq.body;
  const std::uint64_t reserve = mq.body["fee_reserve"];
  auto blanks = sbtest::newOutputs({1, 1}, ks2);
  auto melt = mint2->post("/v1/melt/bolt11", {{"quote", mq.body["quote"]},
                                              {"inputs", fund(*mint2, "/_control/mint2", {8, 4})},
                                              {"outputs", sbtest::messages(blanks)}});
  ASSERT_EQ(melt.status, 200) << melt.body;
  EXPECT_EQ(melt.body["state"], "PAID");
  EXPECT_TRUE(qb::cashu::CheckPreimage(request, melt.body["payment_preimage"].get<std::string>()));
  EXPECT_LE(reserve, 2u);

  // The first mint saw the payment and now issues the ecash.
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + quote).body["state"], "PAID");
  const json minted = mint->mint(quote, {8, 2});
  EXPECT_EQ(sbtest::total(minted), 10u);

  auto books1 = sandbox->control("GET", "/_control/mint/ledger").json;
  auto books2 = sandbox->control("GET", "/_control/mint2/ledger").json;
  EXPECT_EQ(books2["invoices_paid_sats"], 10);
  EXPECT_EQ(books1["invoices_paid_sats"], 0);
  EXPECT_EQ(books1["minted_sats"], 4 + 10);
  EXPECT_TRUE(books1["conserved"].get<bool>());
  EXPECT_TRUE(books2["conserved"].get<bool>());
}

}  // namespace
