// The sandbox mint as a wallet meets it: keysets whose ids commit to their
// keys, proofs made on the client side and checked by the mint's own
// verification, swaps balanced with input fees, melts with fee return,
// pending melts settled later, signed mint quotes, quote states, restore,
// the books, every fault kind, DLEQ proofs and the lying mint.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "cashu/bolt11.h"
#include "cashu/keyset_id.h"
#include "support/sandbox_process.h"
#include "test_cashu.h"

namespace {

using sbtest::Http;
using sbtest::json;
using sbtest::Key;
using sbtest::MintClient;
using sbtest::MintReply;
using sbtest::Output;

// Plays a wallet against the sandbox mint over HTTP and checks its replies, proof states and
// books. A test calls start for its own process, gets ecash from fund, sends it through swap or a
// melt, and compares what states, restore and ledger then report. Control routes change keysets
// and settings or plant faults and lies, so the tests can tell a false or lost reply from what the
// mint really did. Blinding data stays on the client side: the Output objects sent must be kept,
// in order, to unblind the signatures that come back. Amounts are split into powers of two, the
// denominations the mint has keys for.
std::vector<std::uint64_t> split(std::uint64_t amount) {
  std::vector<std::uint64_t> out;
  for (int bit = 0; bit < 64; ++bit) {
    // Shifts before masking, since >> binds tighter than &. An amount of 13 gives 1, 4 and 8, and
    // 0 gives an empty list. The one being shifted is 64 bits wide so that the high bits do not
    // overflow an int.
    if (amount >> bit & 1) out.push_back(std::uint64_t{1} << bit);
  }
  return out;
}

// at() throws when the list is too short, so a wrong count in a test's table shows up as an error
// and not as a smaller set of inputs.
json slice(const json& list, std::size_t from, std::size_t n) {
  json out = json::array();
  for (std::size_t i = from; i < from + n; ++i) out.push_back(list.at(i));
  return out;
}

// Keeps the order of the list, so a test can check both the denominations and their sequence. It
// works for anything with an amount field, proofs and signatures alike.
std::vector<std::uint64_t> amountsOf(const json& list) {
  std::vector<std::uint64_t> out;
  for (const auto& e : list) out.push_back(e["amount"].get<std::uint64_t>());
  return out;
}

// There is no SetUp that starts the mint: each test calls start first, with the options it needs,
// since sandbox and mint are empty until then.
class MintTest : public ::testing::Test {
 protected:
  // May be called again within a test, which replaces the running sandbox by a new one with empty
  // books and no signed outputs. Tests do so per case when their cases would otherwise disturb
  // each other.
  void start(const std::vector<std::string>& args = {}) {
    auto p = qb::test::SandboxProcess::start(args);
    ASSERT_TRUE(p) << p.error().text();
    sandbox = std::move(*p);
    // The client is built anew each time because it is bound to the base URL of one process.
    mint.emplace(sandbox->baseUrl());
  }

  // Proofs of these amounts from a fresh paid quote, in the active keyset.
  json fund(const std::vector<std::uint64_t>& amounts) {
    // The amounts asked for must add up to the quote exactly or the mint refuses to issue, so the
    // quote is made for their sum.
    std::uint64_t sum = 0;
    for (auto a : amounts) sum += a;
    auto q = sandbox->createMintQuote(sum);
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value;
    // gtest reports the exception as a failure of the running test.
    if (!q) throw std::runtime_error(q.error().text());
    return mint->mint((*q)["quote"], amounts);
  }

  // Hands back the raw reply, so the same helper serves refusals and successes. To use the new
  // ecash the caller must still unblind the signatures with these very outputs.
  MintReply swap(const json& inputs, const std::vector<Output>& outputs) {
    return mint->post("/v1/swap", {{"inputs", inputs}, {"outputs", sbtest::messages(outputs)}});
  }

  // An invoice the sandbox can pay: the request of an unpaid mint quote.
  std::pair<std::string, std::string> invoice(std::uint64_t amount) {
    // The quote is left unpaid so that a melt has something to pay. The second value returned is
    // the quote's id, by which a test can see whether the invoice was really paid.
    auto q = sandbox->createMintQuote(amount, "", false);
    if (!q) throw std::runtime_error(q.error().text());
    return {(*q)["request"], (*q)["quote"]};
  }

  json ledger() {
    auto l = sandbox->mintLedger();
    if (!l) throw std::runtime_error(l.error().text());
    return *l;
  }

  // Declared before mint, so the client is destroyed first and the process after it.
  std::unique_ptr<qb::test::SandboxProcess> sandbox;
  // Optional because the address to talk to is known only after start.
  std::optional<MintClient> mint;
};

TEST_F(MintTest, KeysetIdsCommitToKeysFeeAndExpiry) {
  start();
  ASSERT_TRUE(sandbox->newKeyset({{"input_fee_ppk", 250}, {"final_expiry", 1900000000}, {"keep_others_active", true}}));
  const json list = mint->get("/v1/keysets").body["keysets"];
  // The two keysets the mint starts with, one inactive and one active, and the one added above.
  // Without keep_others_active the older active one would have been retired.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0]["active"].get<bool>()) << "the older keyset is listed first";
  EXPECT_TRUE(list[1]["active"].get<bool>());
  EXPECT_EQ(list[1]["input_fee_ppk"], 100);
  EXPECT_EQ(list[2]["input_fee_ppk"], 250);
  EXPECT_EQ(list[2]["final_expiry"], 1900000000);

  std::set<std::string> all_keys;
  for (const auto& ks : list) {
    const std::string id = ks["id"];
    auto r = mint->get("/v1/keys/" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    const json& k = r.body["keysets"][0];
    EXPECT_EQ(k["id"], id);
    std::map<std::string, std::string> keys;
    for (const auto& [amount, pk] : k["keys"].items()) keys[amount] = pk;
    EXPECT_EQ(keys.size(), 64u);
    // Together with the count of 64 this pins the denominations at both ends: 9223372036854775808
    // is 2 to the power of 63.
    EXPECT_TRUE(keys.count("1") && keys.count("9223372036854775808"));
    for (const auto& [amount, pk] : keys) {
      EXPECT_TRUE(qb::cashu::parsePub(pk)) << amount;
      all_keys.insert(pk);
    }
    std::optional<std::int64_t> expiry;
    // A keyset without the field stays nullopt, which is not the same input to the id as an expiry
    // of 0.
    if (k.contains("final_expiry")) expiry = k["final_expiry"].get<std::int64_t>();
    // Computes the id again from what the mint serves, with the client's own code. A changed key,
    // unit, fee or expiry would give another id, which is how a wallet notices it.
    EXPECT_EQ(qb::cashu::KeysetIDv2(keys, k["unit"].get<std::string>(), ks["input_fee_ppk"], expiry), id);
  }
  // The set drops duplicates, so 192 entries mean that no key is shared between amounts or between
  // keysets.
  EXPECT_EQ(all_keys.size(), 3u * 64) << "every amount of every keyset has its own key";

  auto active = mint->get("/v1/keys").body["keysets"];
  // Only active keysets are served without an id; the inactive one was still available above
  // through its own path.
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["id"], list[1]["id"]);
  EXPECT_EQ(active[1]["id"], list[2]["id"]);

  // The id has the right length and version prefix, so the refusal is about the keyset being
  // unknown and not about a malformed id.
  auto unknown = mint->get("/v1/keys/01" + std::string(64, '0'));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.code(), 12001);
}

TEST_F(MintTest, AProofMadeOnTheClientSideIsAcceptedOnceByTheMintsOwnCheck) {
  start();
  const json proofs = fund({1, 4, 8});
  EXPECT_EQ(mint->states(proofs), (std::vector<std::string>{"UNSPENT", "UNSPENT", "UNSPENT"}));

  // A signature that belongs to another secret does not verify.
  json forged = proofs;
  forged[0]["C"] = proofs[1]["C"];
  // The inputs are worth 13 and cost 1, so outputs of 12 balance. The swapped signature is then
  // the only thing wrong with the request.
  auto bad = swap(forged, sbtest::newOutputs({4, 8}, mint->activeKeyset()));
  EXPECT_EQ(bad.code(), 10003) << bad.body;
  // Starts again from the good proofs, so that the second forgery has just one defect too.
  forged = proofs;
  forged[2]["secret"] = std::string(64, 'a');
  EXPECT_EQ(swap(forged, sbtest::newOutputs({4, 8}, mint->activeKeyset())).code(), 10003);

  // Three proofs at 100 ppk cost 1 sat.
  auto outputs = sbtest::newOutputs({4, 8}, mint->activeKeyset());
  auto ok = swap(proofs, outputs);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Pairs each signature with the output it answers by position and turns them into spendable
  // proofs.
  const json fresh = mint->unblind(outputs, ok.body["signatures"]);
  EXPECT_EQ(mint->states(proofs), (std::vector<std::string>{"SPENT", "SPENT", "SPENT"}));
  EXPECT_EQ(mint->states(fresh), (std::vector<std::string>{"UNSPENT", "UNSPENT"}));

  // Uses new outputs, because the first ones are signed by now and would be refused for that
  // reason instead.
  auto again = swap(proofs, sbtest::newOutputs({4, 8}, mint->activeKeyset()));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code(), 11001);
  // The swapped proofs are good in turn: 2 proofs, fee 1.
  EXPECT_EQ(swap(fresh, sbtest::newOutputs({1, 2, 8}, mint->activeKeyset())).status, 200);
}

TEST_F(MintTest, SwapBalancesWithTheInputFeeOfEveryInputsKeyset) {
  start();  // active keyset at 100 ppk
  // The number of proofs is exactly what the table uses up: 3 + 10 + 11 + 0 + 1 = 25 here and 2 +
  // 2 = 4 of the free keyset. A new case needs more of them.
  json at100 = fund(std::vector<std::uint64_t>(25, 1));
  // Without keep_others_active the new keyset takes over, so at0 below is issued in it while at100
  // belongs to a keyset that is now inactive. Its proofs can still be spent.
  ASSERT_TRUE(sandbox->newKeyset({{"input_fee_ppk", 0}}));
  json at0 = fund(std::vector<std::uint64_t>(4, 1));
  const std::string active = mint->activeKeyset();

  struct Case {
    const char* name;
    std::size_t from100, from0;
    std::uint64_t fee;
  };
  // The fee is summed in thousandths over all inputs and rounded up once. Eleven proofs at 100
  // make 1100, so 2 sats; one at 100 and two at 0 make 100, so 1 sat.
  const Case cases[] = {
      {"three proofs at 100 ppk round up to one sat", 3, 0, 1},  {"ten proofs at 100 ppk are one sat", 10, 0, 1},
      {"eleven proofs at 100 ppk are two sats", 11, 0, 2},       {"proofs of a free keyset cost nothing", 0, 2, 0},
      {"fees of mixed keysets add up before rounding", 1, 2, 1},
  };
  std::size_t used100 = 0, used0 = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json inputs = slice(at100, used100, c.from100);
    for (const auto& p : slice(at0, used0, c.from0)) inputs.push_back(p);
    used100 += c.from100;
    used0 += c.from0;
    // Each input is worth 1 sat, so their number is their total value. Eleven inputs with a fee of
    // 2 balance at 9.
    const std::uint64_t balanced = inputs.size() - c.fee;
    // One sat too many and one too few are both refused, and the swap after the loop shows that
    // neither attempt spent the inputs. The smallest balanced value in the table is 2, so the
    // lower attempt still has an output.
    for (std::uint64_t wrong : {balanced + 1, balanced - 1}) {
      auto r = swap(inputs, sbtest::newOutputs(split(wrong), active));
      EXPECT_EQ(r.code(), 11002) << "outputs of " << wrong << ": " << r.body;
    }
    auto r = swap(inputs, sbtest::newOutputs(split(balanced), active));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  auto books = ledger();
  // The fees of the five accepted swaps in table order; the ten refused ones must add nothing.
  EXPECT_EQ(books["input_fees_sats"], 1 + 1 + 2 + 0 + 1);
  EXPECT_TRUE(books["conserved"].get<bool>());
}

TEST_F(MintTest, RefusesWhatAnHonestMintRefusesAndSpendsNothingThen) {
  start({"--mint-input-fee-ppk", "0"});
  const std::string active = mint->activeKeyset();
  // The older, inactive keyset comes first in the list, and start adds no others here.
  const std::string inactive = mint->get("/v1/keysets").body["keysets"][0]["id"];
  // A B_ the mint has signed before.
  auto earlier = sbtest::newOutputs({1}, active);
  ASSERT_EQ(swap(fund({1}), earlier).status, 200);

  using Build = std::function<json(const json& input)>;  // the swap body for one fresh input of 8
  auto body = [](const json& inputs, const std::vector<Output>& outputs) {
    return json{{"inputs", inputs}, {"outputs", sbtest::messages(outputs)}};
  };
  struct Case {
    const char* name;
    int code;
    Build build;
  };
  const Case cases[] = {
      {"the same input twice", 11007,
       [&](const json& p) {
         // Outputs of 16 match the doubled input, so the amounts balance and only the repetition
         // is left to object to.
         return body(json::array({p, p}), sbtest::newOutputs({16}, active));
       }},
      {"the same B_ twice", 11008,
       [&](const json& p) {
         auto o = sbtest::newOutputs({4}, active);
         // Two outputs of 4 balance the input of 8; what is wrong is that they are the same
         // output.
         o.push_back(o[0]);
         return body(json::array({p}), o);
       }},
      {"a B_ signed before", 10002,
       [&](const json& p) {
         auto o = sbtest::newOutputs({1, 2, 4}, active);
         // These outputs add up to 7 against an input of 8, yet code 10002 is expected: the reused
         // B_ is reported ahead of the imbalance.
         o[0] = earlier[0];
         return body(json::array({p}), o);
       }},
      {"an output in an unknown keyset", 12001,
       [&](const json& p) { return body(json::array({p}), sbtest::newOutputs({8}, "01" + std::string(64, 'f'))); }},
      {"an output in the inactive keyset", 12002,
       [&](const json& p) { return body(json::array({p}), sbtest::newOutputs({8}, inactive)); }},
      {"an amount without a key", 11006,
       [&](const json& p) {
         // 3 + 5 = 8 balances, but neither number is a power of two, so the keyset has no key for
         // them.
         return body(json::array({p}), sbtest::newOutputs({3, 5}, active));
       }},
      {"an input of an unknown keyset", 12001,
       [&](const json& p) {
         json q = p;
         q["id"] = "01" + std::string(64, 'f');
         return body(json::array({q}), sbtest::newOutputs({8}, active));
       }},
      {"an input signed for another amount", 10003,
       [&](const json& p) {
         json q = p;
         // The proof was signed with the key for 8. Claiming 4, with outputs of 4, balances on
         // paper and fails when the signature is checked with the key for 4.
         q["amount"] = 4;
         return body(json::array({q}), sbtest::newOutputs({4}, active));
       }},
      {"outputs worth more than the inputs", 11002,
       [&](const json& p) {
         return body(json::array({p}), sbtest::newOutputs({1, 8}, active));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new input for each case, because the last line of the loop spends it.
    const json input = fund({8})[0];
    auto r = mint->post("/v1/swap", c.build(input));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_TRUE(r.body["detail"].is_string() && !r.body["detail"].get<std::string>().empty());
    EXPECT_EQ(mint->states(json::array({input})), std::vector<std::string>{"UNSPENT"}) << "nothing was spent";
    // The state route could be wrong; swapping the input for real proves that the refusal left it
    // usable.
    EXPECT_EQ(swap(json::array({input}), sbtest::newOutputs({8}, active)).status, 200);
  }

  // A reused B_ is refused on minting too.
  auto q = sandbox->createMintQuote(1);
  ASSERT_TRUE(q);
  // The quote is paid and the amount of 1 fits, so only the earlier signature on this B_ stands in
  // the way.
  auto reused = mint->post("/v1/mint/bolt11", {{"quote", (*q)["quote"]}, {"outputs", sbtest::messages(earlier)}});
  EXPECT_EQ(reused.code(), 10002);
}

TEST_F(MintTest, MeltPaysTheInvoiceAndReturnsChangeOnBlankOutputs) {
  start();  // 100 ppk: one input costs 1 sat
  struct Case {
    const char* name;
    std::vector<std::uint64_t> inputs;
    // reserve is the most the quote sets aside for the Lightning fee, charged is what the payment
    // then takes of it. The difference is returned as change if there are blanks.
    std::uint64_t reserve, charged;
    std::size_t blanks;
    std::vector<std::uint64_t> change;  // largest first
    // What is left over when there are too few blanks to carry all pieces of the change.
    std::uint64_t kept;
  };
  // Every case pays 20 sats. In the first, 32 - 20 - 1 charged - 1 input fee = 10, returned as 8
  // and 2. With one blank only the 8 fits and 2 are kept. In the fifth, 64 - 20 - 0 - 1 = 43 is 32
  // + 8 + 2 + 1, so two blanks take 32 and 8 and the mint keeps 3.
  const Case cases[] = {
      {"change split over two blanks", {32}, 4, 1, 2, {8, 2}, 0},
      {"one blank takes the largest piece", {32}, 4, 1, 1, {8}, 2},
      {"no blanks: the mint keeps the rest", {32}, 4, 1, 0, {}, 10},
      {"exact inputs: no change", {16, 8, 1}, 4, 4, 2, {}, 0},
      {"more pieces than blanks", {64}, 2, 0, 2, {32, 8}, 3},
      {"fee reserve of zero", {16, 4, 1}, 0, 0, 0, {}, 0},
  };
  // Running totals over all cases. They are compared with the ledger at the end, which works
  // because this test keeps one sandbox throughout.
  std::uint64_t minted = 0, held = 0, paid = 0, fees = 0, kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox->setMint({{"fee_reserve", c.reserve}, {"fee_charged", c.charged}}));
    auto [bolt11, invoice_quote] = invoice(20);
    auto quote = mint->post("/v1/melt/quote/bolt11", {{"request", bolt11}, {"unit", "sat"}});
    ASSERT_EQ(quote.status, 200) << quote.body;
    EXPECT_EQ(quote.body["amount"], 20);
    EXPECT_EQ(quote.body["fee_reserve"], c.reserve);
    EXPECT_EQ(quote.body["state"], "UNPAID");

    const json inputs = fund(c.inputs);
    // Rounds the thousandths up to whole sats: one input gives (100 + 999) / 1000 = 1, and three
    // give (300 + 999) / 1000 = 1.
    const std::uint64_t input_fee = (c.inputs.size() * 100 + 999) / 1000;
    minted += sbtest::total(inputs);
    // Blank outputs carry amount 0, since the client cannot know the change in advance; the mint
    // names the amounts in the signatures it returns.
    auto blanks = sbtest::newOutputs(std::vector<std::uint64_t>(c.blanks, 0), mint->activeKeyset());
    auto melt = mint->post("/v1/melt/bolt11",
                           {{"quote", quote.body["quote"]}, {"inputs", inputs}, {"outputs", sbtest::messages(blanks)}});
    ASSERT_EQ(melt.status, 200) << melt.body;
    EXPECT_EQ(melt.body["state"], "PAID");
    EXPECT_EQ(melt.body["payment_preimage"].get<std::string>().size(), 64u);
    // The reply may come without a change field when nothing is returned, so a missing one is read
    // as an empty list.
    const json change = melt.body.value("change", json::array());
    EXPECT_EQ(amountsOf(change), c.change);
    const json change_proofs = mint->unblind(blanks, change);
    EXPECT_EQ(mint->states(change_proofs), std::vector<std::string>(c.change.size(), "UNSPENT"));
    EXPECT_EQ(mint->states(inputs), std::vector<std::string>(c.inputs.size(), "SPENT"));
    held += sbtest::total(change_proofs);
    paid += 20;
    fees += c.charged + input_fee;
    kept += c.kept;

    // The invoice is paid: here it was a mint quote's, which can now be minted.
    EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + invoice_quote).body["state"], "PAID");
    // The quote is already paid, and that is what gets reported, although these inputs would not
    // cover it. The change proofs stay unspent and rightly count as held.
    EXPECT_EQ(mint->post("/v1/melt/bolt11", {{"quote", quote.body["quote"]}, {"inputs", change_proofs}}).code(), 20006);
    // The invoice itself is settled too, so a new quote for it is refused as well.
    EXPECT_EQ(mint->post("/v1/melt/quote/bolt11", {{"request", bolt11}, {"unit", "sat"}}).code(), 20006);
  }

  // Inputs that do not cover amount, reserve and input fee are refused whole.
  ASSERT_TRUE(sandbox->setMint({{"fee_reserve", 4}}));
  auto quote = mint->post("/v1/melt/quote/bolt11", {{"request", invoice(20).first}, {"unit", "sat"}});
  // The quote asks for 20 + 4 = 24 and one sat goes to the input fee, which leaves only 23.
  const json short_inputs = fund({16, 8});  // 24 - 1 < 24
  // The proofs were issued and the refused melt left them unspent, so they count as both minted
  // and held.
  minted += 24;
  held += 24;
  auto refused = mint->post("/v1/melt/bolt11",
                            {{"quote", quote.body["quote"]}, {"inputs", short_inputs}, {"outputs", json::array()}});
  EXPECT_EQ(refused.code(), 11002) << refused.body;
  EXPECT_EQ(mint->states(short_inputs), (std::vector<std::string>{"UNSPENT", "UNSPENT"}));

  // An expired melt quote pays nothing.
  auto stale = mint->post("/v1/melt/quote/bolt11", {{"request", invoice(5).first}, {"unit", "sat"}});
  ASSERT_TRUE(sandbox->expireQuote(stale.body["quote"]));
  // 16 would be plenty for 5 sats with a reserve of 4 and a fee of 1, so the expiry is the only
  // reason to refuse.
  const json unspent = fund({16});
  minted += 16;
  held += 16;
  EXPECT_EQ(mint->post("/v1/melt/bolt11", {{"quote", stale.body["quote"]}, {"inputs", unspent}}).code(), 20007);

  // Every sat minted is held, paid out, or kept by the mint.
  EXPECT_EQ(minted, held + paid + fees + kept);
  auto books = ledger();
  EXPECT_EQ(books["minted_sats"], minted);
  EXPECT_EQ(books["invoices_paid_sats"], paid);
  EXPECT_EQ(books["lightning_fees_sats"].get<std::uint64_t>() + books["input_fees_sats"].get<std::uint64_t>(), fees);
  EXPECT_EQ(books["overpaid_kept_sats"], kept);
  EXPECT_EQ(books["outstanding_sats"], held);
  EXPECT_TRUE(books["conserved"].get<bool>());
}

TEST_F(MintTest, MeltingAMailInvoiceMarksItPaid) {
  // A proof of work of 0 lets the mailbox calls below go without the extra argument that the mail
  // tests pass.
  start({"--create-pow", "0", "--price-send", "21", "--mint-input-fee-ppk", "0"});
  Http http(sandbox->baseUrl());
  Key alice = Key::generate(), bob = Key::generate();
  ASSERT_EQ(http.callJson(alice, "POST", "/v1/mailbox", {{"name", "alice"}}).status, 201);
  auto bob_box = http.callJson(bob, "POST", "/v1/mailbox", {{"name", "bob"}});
  ASSERT_EQ(bob_box.status, 201);
  json send = {{"to", {bob_box.json["addresses"][0]}}, {"subject", "hi"}, {"text", "paid by ecash"}};
  auto bill = http.callJson(alice, "POST", "/v1/send", send);
  ASSERT_EQ(bill.status, 402) << bill.body;
  // A real invoice: the client's decoder reads the price and checks the signature.
  auto decoded = qb::cashu::DecodeBolt11(bill.json["invoice"].get<std::string>());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->SatsRoundedUp(), 21u);
  EXPECT_EQ(decoded->Network, "bcrt");

  auto quote = mint->post("/v1/melt/quote/bolt11", {{"request", bill.json["invoice"]}, {"unit", "sat"}});
  ASSERT_EQ(quote.status, 200) << quote.body;
  EXPECT_EQ(quote.body["amount"], 21);
  // 24 sats cover the 21 and the fee reserve, and the input fee is switched off. With no blank
  // outputs sent, there is nothing to return change on.
  auto melt = mint->post("/v1/melt/bolt11",
                         {{"quote", quote.body["quote"]}, {"inputs", fund({16, 8})}, {"outputs", json::array()}});
  ASSERT_EQ(melt.status, 200) << melt.body;
  EXPECT_EQ(melt.body["state"], "PAID");
  // Ties the mint's reply to the decoded invoice: the SHA-256 of the preimage must be the
  // invoice's payment hash.
  EXPECT_TRUE(qb::cashu::CheckPreimage(*decoded, melt.body["payment_preimage"].get<std::string>()));

  const std::string pid = bill.json["payment_id"];
  // The mail side learns of the payment although payInvoice was not called; the melt alone settled
  // the invoice.
  EXPECT_EQ(http.call(alice, "GET", "/v1/invoices/" + pid).json["status"], "paid");
  send["payment_id"] = pid;
  EXPECT_EQ(http.callJson(alice, "POST", "/v1/send", send).status, 200);

  auto unknown = mint->post("/v1/melt/quote/bolt11", {{"request", "lnbc2101pnotours"}, {"unit", "sat"}});
  EXPECT_EQ(unknown.status, 400);
  // The invoice has been paid by now, which alone would be refused with 20006 as in the melt test
  // above. The wrong unit is reported first.
  EXPECT_EQ(mint->post("/v1/melt/quote/bolt11", {{"request", bill.json["invoice"]}, {"unit", "usd"}}).code(), 11005);
}

TEST_F(MintTest, PendingMeltsSettleLaterAndKeepTheirChangeForRestore) {
  // at_melt is the outcome the mint is told to give when the melt arrives, final_state what the
  // quote ends at. inputs_state follows from it: inputs are spent only if the payment went
  // through.
  struct Case {
    const char* name;
    std::string at_melt;  // melt outcome setting
    std::string settle;   // "" when the melt does not end pending
    std::string final_state, inputs_state;
    std::vector<std::uint64_t> change;
  };
  const Case cases[] = {
      {"pending, then paid", "PENDING", "PAID", "PAID", "SPENT", {8, 2}},
      {"pending, then unpaid", "PENDING", "UNPAID", "UNPAID", "UNSPENT", {}},
      {"unpaid at once", "UNPAID", "", "UNPAID", "UNSPENT", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox per case, so the pending and conserved figures below belong to this case
    // alone.
    start();
    ASSERT_TRUE(sandbox->setMint({{"fee_reserve", 4}, {"fee_charged", 1}, {"melt_outcome", c.at_melt}}));
    auto [bolt11, invoice_quote] = invoice(20);
    const std::string quote = mint->post("/v1/melt/quote/bolt11", {{"request", bolt11}, {"unit", "sat"}}).body["quote"];
    const json inputs = fund({32});
    auto blanks = sbtest::newOutputs({0, 0}, mint->activeKeyset());
    // Kept in one piece so that the identical request can be sent again while the melt is pending.
    const json melt_body = {{"quote", quote}, {"inputs", inputs}, {"outputs", sbtest::messages(blanks)}};
    auto melt = mint->post("/v1/melt/bolt11", melt_body);
    ASSERT_EQ(melt.status, 200) << melt.body;
    EXPECT_EQ(melt.body["state"], c.at_melt);
    // Neither outcome has paid yet at this point, so there is no preimage to show and no change to
    // hand out.
    EXPECT_TRUE(melt.body["payment_preimage"].is_null());
    EXPECT_FALSE(melt.body.contains("change"));

    if (!c.settle.empty()) {
      EXPECT_EQ(mint->states(inputs), std::vector<std::string>{"PENDING"});
      EXPECT_EQ(mint->get("/v1/melt/quote/bolt11/" + quote).body["state"], "PENDING");
      EXPECT_EQ(mint->post("/v1/melt/bolt11", melt_body).code(), 20005);
      // The outputs of 31 balance the input of 32 after the fee, so the lock on the pending input
      // is the sole reason for the refusal.
      EXPECT_EQ(swap(inputs, sbtest::newOutputs({1, 2, 4, 8, 16}, mint->activeKeyset())).code(), 20005);
      // Takes a blank of the pending melt and gives it an amount, as if it were an ordinary
      // output. Were it accepted, the B_ could not be signed as change later.
      Output reuse = blanks[0];
      reuse.amount = 1;
      EXPECT_EQ(swap(fund({1}), {reuse}).code(), 10002) << "blank outputs stay reserved";
      EXPECT_EQ(ledger()["pending_sats"], 32);
      // Ends the pending state from outside, standing in for the Lightning payment that succeeds
      // or fails later.
      auto settled = sandbox->settleMelt(quote, c.settle);
      ASSERT_TRUE(settled) << settled.error().text();
      EXPECT_EQ((*settled)["state"], c.final_state);
    }

    // The change did not come with the melt reply, so the client has to find it by asking for the
    // quote again: 32 - 20 - 1 - 1 = 10, as 8 and 2.
    auto shown = mint->get("/v1/melt/quote/bolt11/" + quote).body;
    EXPECT_EQ(shown["state"], c.final_state);
    EXPECT_EQ(amountsOf(shown.value("change", json::array())), c.change);
    EXPECT_EQ(mint->states(inputs), std::vector<std::string>{c.inputs_state});
    // The invoice belongs to a mint quote, which tells independently of the melt quote whether
    // money moved.
    EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + invoice_quote).body["state"],
              c.final_state == "PAID" ? "PAID" : "UNPAID");

    // Restore hands out exactly the change signatures, paired with their blanks.
    auto restored = mint->post("/v1/restore", {{"outputs", sbtest::messages(blanks)}});
    ASSERT_EQ(restored.status, 200);
    EXPECT_EQ(amountsOf(restored.body["signatures"]), c.change);
    ASSERT_EQ(restored.body["outputs"].size(), c.change.size());
    for (std::size_t i = 0; i < c.change.size(); ++i) {
      EXPECT_EQ(restored.body["outputs"][i]["B_"], blanks[i].B);
      // The very same signature as in the quote's change, not a second one for the same blank.
      // With no change the loop does not run.
      EXPECT_EQ(restored.body["signatures"][i], shown["change"][i]);
    }
    const json change = mint->unblind(blanks, restored.body["signatures"]);
    EXPECT_EQ(mint->states(change), std::vector<std::string>(c.change.size(), "UNSPENT"));
    if (c.inputs_state == "UNSPENT") {
      // After a failed payment the inputs are free again and can be spent in full, less the 1 sat
      // input fee.
      EXPECT_EQ(swap(inputs, sbtest::newOutputs({1, 2, 4, 8, 16}, mint->activeKeyset())).status, 200);
    }
    auto books = ledger();
    EXPECT_EQ(books["pending_sats"], 0);
    EXPECT_TRUE(books["conserved"].get<bool>());
  }
}

TEST_F(MintTest, SignedMintRequestsVerifyTheOfficialVectors) {
  std::ifstream in(QB_VECTORS_DIR "/nut20_mint_quote_signature.json");
  ASSERT_TRUE(in) << "vectors missing";
  const json vectors = json::parse(in);
  // Runs each vector against both kinds of mint, so that a signature in the wrong form is tried as
  // well as one in the right form.
  for (bool legacy_mint : {false, true}) {
    for (const auto& v : vectors["cases"]) {
      SCOPED_TRACE(v["name"].get<std::string>() + (legacy_mint ? ", legacy-only mint" : ", current mint"));
      // A fresh mint each time: the cases share B_ values, and a mint signs a B_ once.
      start(legacy_mint ? std::vector<std::string>{"--mint-legacy-quote-sig"} : std::vector<std::string>{});
      // The signed message includes the quote id, so the quote has to be created under the
      // vector's own id and key, which this control route allows. The amount is the number of
      // outputs, which balances when each is worth 1 sat.
      auto q = sandbox->control("POST", "/_control/mint/quotes",
                                {{"amount", v["outputs"].size()}, {"id", v["quote"]}, {"pubkey", v["pubkey"]}});
      ASSERT_EQ(q.status, 200) << q.body;
      // The signature covers amounts and B_ only, so the outputs can name this mint's keyset.
      json outputs = v["outputs"];
      for (auto& o : outputs) o["id"] = mint->activeKeyset();
      auto r =
          mint->post("/v1/mint/bolt11", {{"quote", v["quote"]}, {"outputs", outputs}, {"signature", v["signature"]}});
      // Accepted only if the vector is valid and its form is the one this mint speaks. A valid
      // legacy signature at a current mint gives true == false and must be refused.
      const bool accepted = v["valid"].get<bool>() && (v["form"] == "legacy") == legacy_mint;
      if (accepted) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        EXPECT_EQ(r.code(), 20008) << r.body;
      }
    }
  }
}

TEST_F(MintTest, LockedQuotesNeedTheQuoteKeysSignatureInTheFormTheMintSpeaks) {
  start();
  const Key owner = Key::generate(), other = Key::generate();
  struct Case {
    const char* name;
    bool legacy_mint;
    // Points at one of the two keys above, which outlive the table.
    const Key* signer;  // nullptr: no signature
    bool legacy_form;
    bool reorder;  // outputs reordered after signing
    bool accepted;
  };
  // Each row changes one thing: the signer, the order of the outputs, or the form against the kind
  // of mint. The two accepted rows are those where the quote's own key signs in the form the mint
  // expects.
  const Case cases[] = {
      {"current form by the quote's key", false, &owner, false, false, true},
      {"another key", false, &other, false, false, false},
      {"no signature", false, nullptr, false, false, false},
      {"outputs reordered after signing", false, &owner, false, true, false},
      {"legacy form to a current mint", false, &owner, true, false, false},
      {"legacy form to an older mint", true, &owner, true, false, true},
      {"current form to an older mint", true, &owner, false, false, false},
  };
  // Amounts of one, two and three bytes.
  const std::vector<std::uint64_t> amounts = {1, 256, 65536};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches the running mint between the two forms, so all cases share one sandbox. The setting
    // is sent for each case, so no case inherits it from the one before.
    ASSERT_TRUE(sandbox->setMint({{"legacy_quote_sig_only", c.legacy_mint}}));
    // 65793 is 1 + 256 + 65536, the sum of the three outputs.
    auto q = sandbox->createMintQuote(65793, owner.pub);
    ASSERT_TRUE(q);
    const std::string quote = (*q)["quote"];
    EXPECT_EQ((*q)["pubkey"], owner.pub);
    auto outputs = sbtest::newOutputs(amounts, mint->activeKeyset());
    json msgs = sbtest::messages(outputs);
    json body = {{"quote", quote}, {"outputs", msgs}};
    if (c.signer) body["signature"] = sbtest::signQuote(*c.signer, quote, msgs, c.legacy_form);
    // The set of outputs and their total stay the same, so a refusal shows that the signature also
    // covers their order.
    if (c.reorder) std::swap(body["outputs"][0], body["outputs"][2]);
    auto r = mint->post("/v1/mint/bolt11", body);
    if (c.accepted) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(sbtest::total(mint->unblind(outputs, r.body["signatures"])), 65793u);
      continue;
    }
    EXPECT_EQ(r.code(), 20008) << r.body;
    // The refusal used nothing up: the right signature still mints.
    body["outputs"] = msgs;
    // Signs in the form this mint accepts, whatever the case tried before. The outputs are the
    // original ones, which works only if the refused attempt signed none of them.
    body["signature"] = sbtest::signQuote(owner, quote, msgs, c.legacy_mint);
    EXPECT_EQ(mint->post("/v1/mint/bolt11", body).status, 200);
  }
  // An unlocked quote needs no signature.
  auto open = sandbox->createMintQuote(4);
  ASSERT_TRUE(open);
  EXPECT_EQ(sbtest::total(mint->mint((*open)["quote"], {4})), 4u);
}

TEST_F(MintTest, MintQuoteStates) {
  start();
  struct Case {
    const char* name;
    // Steps applied in this order: created paid or not, minted once, then expired. The order
    // matters for the last case, since an expired quote could no longer be minted.
    bool paid, minted_before, expired;
    int code;  // 0: mints
  };
  // When two reasons apply, the earlier issue outranks the expiry: the last case gives 20002 and
  // not 20007.
  const Case cases[] = {
      {"unpaid", false, false, false, 20001},
      {"paid", true, false, false, 0},
      {"issued", true, true, false, 20002},
      {"expired", true, false, true, 20007},
      {"issued, then expired", true, true, true, 20002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = sandbox->createMintQuote(2, "", c.paid);
    ASSERT_TRUE(q);
    const std::string id = (*q)["quote"];
    EXPECT_EQ((*q)["state"], c.paid ? "PAID" : "UNPAID");
    if (c.minted_before) mint->mint(id, {2});
    if (c.expired) {
      ASSERT_TRUE(sandbox->expireQuote(id));
    }
    // New outputs each time, so that an issued quote is refused for its state and not for a B_
    // that was signed before.
    auto outputs = sbtest::newOutputs({2}, mint->activeKeyset());
    auto r = mint->post("/v1/mint/bolt11", {{"quote", id}, {"outputs", sbtest::messages(outputs)}});
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.code(), c.code) << r.body;
    }
    const bool issued = c.minted_before || c.code == 0;
    // Expiry is not a state of its own here: a quote that was paid and then expired is still shown
    // as PAID.
    EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + id).body["state"], issued ? "ISSUED" : (c.paid ? "PAID" : "UNPAID"));
  }

  // An unpaid quote becomes mintable once its invoice is paid.
  auto q = mint->post("/v1/mint/quote/bolt11", {{"amount", 8}, {"unit", "sat"}});
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(q.body["state"], "UNPAID");
  // Pays by the invoice text, as a payer outside the mint would, and not by the quote's id.
  EXPECT_EQ(sandbox->control("POST", "/_control/invoices/pay", {{"bolt11", q.body["request"]}}).status, 200);
  EXPECT_EQ(sbtest::total(mint->mint(q.body["quote"], {8})), 8u);
  // Outputs that do not add up to the quote.
  auto q2 = sandbox->createMintQuote(8);
  ASSERT_TRUE(q2);
  auto outputs = sbtest::newOutputs({4}, mint->activeKeyset());
  // The outputs are worth 4 for a quote of 8. Less than the quote is refused too, not only more.
  EXPECT_EQ(mint->post("/v1/mint/bolt11", {{"quote", (*q2)["quote"]}, {"outputs", sbtest::messages(outputs)}}).code(),
            11002);
}

TEST_F(MintTest, RestoreAnswersSignedOutputsOnlyInTheirOrder) {
  start();
  auto q = sandbox->createMintQuote(15);
  ASSERT_TRUE(q);
  const std::string keyset = mint->activeKeyset();
  auto outputs = sbtest::newOutputs({1, 2, 4, 8}, keyset);
  auto minted = mint->post("/v1/mint/bolt11", {{"quote", (*q)["quote"]}, {"outputs", sbtest::messages(outputs)}});
  ASSERT_EQ(minted.status, 200) << minted.body;
  const json sigs = minted.body["signatures"];

  // Asked the way recovery asks: every amount 1, unknown outputs mixed in.
  auto never = sbtest::newOutputs({1, 1}, keyset);
  // Asks out of the original order, mixes in two outputs the mint has not seen and leaves out
  // outputs[1], which was signed.
  std::vector<Output> asked = {outputs[2], never[0], outputs[0], never[1], outputs[3]};
  json msgs = sbtest::messages(asked);
  // A recovering wallet does not know the amounts, so the lookup has to go by B_ alone; the reply
  // must then supply the true amounts.
  for (auto& m : msgs) m["amount"] = 1;
  auto r = mint->post("/v1/restore", {{"outputs", msgs}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body["outputs"].size(), 3u);
  ASSERT_EQ(r.body["signatures"].size(), 3u);
  // Positions in outputs of those that should come back: the order asked in, with the unknown ones
  // dropped.
  const std::size_t expect[] = {2, 0, 3};
  std::vector<Output> found;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.body["outputs"][i]["B_"], outputs[expect[i]].B);
    EXPECT_EQ(r.body["outputs"][i]["amount"], outputs[expect[i]].amount);
    EXPECT_EQ(r.body["signatures"][i], sigs[expect[i]]);
    // Signatures carry no secret, so the outputs must be lined up with them again before
    // unblinding.
    found.push_back(outputs[expect[i]]);
  }
  const json proofs = mint->unblind(found, r.body["signatures"]);
  // 4 + 1 + 8; the signed 2 was not asked for.
  EXPECT_EQ(sbtest::total(proofs), 13u);
  EXPECT_EQ(mint->states(proofs), std::vector<std::string>(3, "UNSPENT"));
}

TEST_F(MintTest, EveryFaultKindOnAMintRoute) {
  start();
  struct Case {
    const char* name;
    json fault;
    int status;      // of the faulted request; 0: no answer
    // Decides everything checked after the reply: whether the quote is issued, whether restore
    // finds signatures and how the retry is answered.
    bool processed;  // the quote was issued all the same
  };
  const Case cases[] = {
      {"error status with a code", {{"action", "status"}, {"status", 400}, {"code", 11001}}, 400, false},
      {"dropped before processing", {{"action", "drop_before"}}, 0, false},
      {"dropped after processing", {{"action", "drop_after"}}, 0, true},
      {"delayed", {{"action", "delay"}, {"delay_ms", 100}}, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = sandbox->createMintQuote(6);
    ASSERT_TRUE(q);
    const std::string id = (*q)["quote"];
    json fault = c.fault;
    // A fault is matched by method and full path, so the mint's /mint prefix is part of it
    // although the client's own calls leave it out.
    fault["route"] = "POST /mint/v1/mint/bolt11";
    ASSERT_TRUE(sandbox->addFault(fault));
    auto outputs = sbtest::newOutputs({2, 4}, mint->activeKeyset());
    const json body = {{"quote", id}, {"outputs", sbtest::messages(outputs)}};
    // Hides the fixture's start method inside this loop body. The steady clock is used because
    // wall-clock changes must not affect the measured delay.
    const auto start = std::chrono::steady_clock::now();
    auto r = mint->post("/v1/mint/bolt11", body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.fault.contains("delay_ms")) {
      EXPECT_GE(took, std::chrono::milliseconds(c.fault["delay_ms"].get<int>())) << "the reply was not delayed";
    }
    if (c.status == 400) {
      EXPECT_EQ(r.body, json({{"detail", "injected fault"}, {"code", 11001}}));
    }
    // This request goes to another route, so it is free of the fault and tells what the mint
    // really did.
    EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + id).body["state"], c.processed ? "ISSUED" : "PAID");
    // The signatures of a lost reply are there for restore; otherwise nothing was signed.
    auto restored = mint->post("/v1/restore", {{"outputs", sbtest::messages(outputs)}});
    EXPECT_EQ(restored.body["signatures"].size(), c.processed ? 2u : 0u);
    // Sends the identical body again. If the first one was processed, the quote is used up and
    // restore is the way to the 6 sats; if not, neither the quote nor the outputs were touched and
    // the retry mints.
    auto retry = mint->post("/v1/mint/bolt11", body);
    if (c.processed) {
      EXPECT_EQ(retry.code(), 20002);
      EXPECT_EQ(sbtest::total(mint->unblind(outputs, restored.body["signatures"])), 6u);
    } else {
      EXPECT_EQ(retry.status, 200) << retry.body;
    }
  }
}

TEST_F(MintTest, ALostSwapOrMeltReplyStillChangedTheMint) {
  start({"--mint-input-fee-ppk", "0"});
  const std::string keyset = mint->activeKeyset();

  const json swap_inputs = fund({8});
  auto swap_outputs = sbtest::newOutputs({8}, keyset);
  ASSERT_TRUE(sandbox->addFault({{"route", "POST /mint/v1/swap"}, {"action", "drop_after"}}));
  // Status 0 means that no answer arrived. The client cannot tell this from a request that never
  // reached the mint, which is why the states and restore are asked next.
  EXPECT_EQ(swap(swap_inputs, swap_outputs).status, 0);
  EXPECT_EQ(mint->states(swap_inputs), std::vector<std::string>{"SPENT"});
  EXPECT_EQ(mint->post("/v1/restore", {{"outputs", sbtest::messages(swap_outputs)}}).body["signatures"].size(), 1u);

  auto [bolt11, invoice_quote] = invoice(10);
  const std::string quote = mint->post("/v1/melt/quote/bolt11", {{"request", bolt11}, {"unit", "sat"}}).body["quote"];
  const json melt_inputs = fund({16});
  auto blanks = sbtest::newOutputs({0, 0}, keyset);
  ASSERT_TRUE(sandbox->addFault({{"route", "POST /mint/v1/melt/bolt11"}, {"action", "drop_after"}}));
  auto melt =
      mint->post("/v1/melt/bolt11", {{"quote", quote}, {"inputs", melt_inputs}, {"outputs", sbtest::messages(blanks)}});
  EXPECT_EQ(melt.status, 0);
  // The quote route shows what the dropped reply would have said: the payment was made and must
  // not be tried again with other inputs.
  EXPECT_EQ(mint->get("/v1/melt/quote/bolt11/" + quote).body["state"], "PAID");
  EXPECT_EQ(mint->states(melt_inputs), std::vector<std::string>{"SPENT"});
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + invoice_quote).body["state"], "PAID") << "the invoice was paid";
  // 16 - 10 - fee 1 (reserve 2) = 5 back as 4 and 1.
  EXPECT_EQ(amountsOf(mint->post("/v1/restore", {{"outputs", sbtest::messages(blanks)}}).body["signatures"]),
            (std::vector<std::uint64_t>{4, 1}));
  EXPECT_TRUE(ledger()["conserved"].get<bool>());
}

}  // namespace

namespace {

TEST_F(MintTest, AFaultCanLetEarlierRequestsPassAndCanAnswerASwapShort) {
  start({"--mint-input-fee-ppk", "0"});
  // "skip": the third keyset list fails, the ones around it do not.
  ASSERT_TRUE(sandbox->addFault({{"route", "GET /mint/v1/keysets"}, {"status", 503}, {"skip", 2}}));
  std::vector<int> statuses;
  // The first two requests pass because of the skip, the third meets the fault, and the fourth
  // passes because the fault is used up.
  for (int i = 0; i < 4; ++i) statuses.push_back(mint->get("/v1/keysets").status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 200}));
  EXPECT_EQ(sandbox->control("POST", "/_control/faults", {{"route", "*"}, {"skip", -1}}).status, 400);

  // "truncate_signatures": the swap is done in full, the answer lacks its last signature.
  const std::string keyset = mint->activeKeyset();
  const json inputs = fund({8});
  // Two of the outputs have the same amount, so the missing signature cannot be told from the
  // amounts alone; the wallet has to go by position and count.
  auto outputs = sbtest::newOutputs({4, 2, 2}, keyset);
  ASSERT_TRUE(sandbox->addFault({{"route", "POST /mint/v1/swap"}, {"action", "truncate_signatures"}}));
  auto r = swap(inputs, outputs);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(amountsOf(r.body["signatures"]), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(mint->states(inputs), std::vector<std::string>{"SPENT"});
  // Each proof named again, "UNSPENT"; one more that nobody asked about.
  ASSERT_TRUE(sandbox->lie("states_twice"));
  // One input was asked about and two entries come back, the second contradicting the first. A
  // wallet that kept the last entry for a proof would take spent money for good.
  EXPECT_EQ(mint->states(inputs), (std::vector<std::string>{"SPENT", "UNSPENT"}));
  ASSERT_TRUE(sandbox->lie("states_unasked"));
  EXPECT_EQ(mint->states(inputs), (std::vector<std::string>{"SPENT", "UNSPENT"}));
  // The lie was good for one answer, so the same question now gets a single entry.
  EXPECT_EQ(mint->states(inputs), std::vector<std::string>{"SPENT"});
  auto restored = mint->post("/v1/restore", {{"outputs", sbtest::messages(outputs)}});
  // The mint had signed all three outputs, so restore is how a wallet gets the signature the short
  // answer left out.
  EXPECT_EQ(amountsOf(restored.body["signatures"]), (std::vector<std::uint64_t>{4, 2, 2}));
  EXPECT_TRUE(ledger()["conserved"].get<bool>());
  // Used up: the next swap is answered in full.
  auto again = swap(mint->unblind(outputs, restored.body["signatures"]), sbtest::newOutputs({8}, keyset));
  EXPECT_EQ(again.body["signatures"].size(), 1u) << again.body;
}

}  // namespace

namespace {

// Keysets a wallet has to tell apart, and keysets that change under it.
TEST_F(MintTest, KeysetsCanBeAddedAndChangedAsWalletsMustCopeWith) {
  start({"--mint-input-fee-ppk", "0"});
  const std::string active = mint->activeKeyset();
  auto usd = sandbox->newKeyset({{"unit", "usd"}, {"keep_others_active", true}});
  // Put in front of the older keysets and inactive. The list is then this one, the original
  // inactive one, the original active one, the usd one and the one with the short id, which is why
  // list[2] is the active keyset from the start.
  auto first = sandbox->newKeyset({{"first", true}, {"active", false}, {"input_fee_ppk", 300}});
  auto v00 = sandbox->newKeyset({{"id_version", "00"}, {"keep_others_active", true}});
  ASSERT_TRUE(usd && first && v00);
  EXPECT_FALSE(sandbox->newKeyset({{"id_version", "02"}}));
  json list = mint->get("/v1/keysets").body["keysets"];
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], *first);
  EXPECT_EQ(list[0]["active"], false);
  EXPECT_EQ(list[0]["input_fee_ppk"], 300);
  EXPECT_EQ(list[2]["id"], active);
  EXPECT_EQ(list[2]["active"], true) << "kept active beside the new ones";
  EXPECT_EQ((*usd)["unit"], "usd");
  const std::string old_form = (*v00)["id"];
  // The old id form is 16 hex digits with version 00, much shorter than the 66 of the 01 ids used
  // elsewhere in these tests.
  EXPECT_TRUE(old_form.size() == 16 && old_form.starts_with("00")) << old_form;
  const json usd_served = mint->get("/v1/keys/" + (*usd)["id"].get<std::string>()).body["keysets"][0]["keys"];
  std::map<std::string, std::string> usd_keys;
  for (const auto& [amount, pk] : usd_served.items()) usd_keys[amount] = pk;
  // The fee is 0 because of the option given to start. Only with "usd" in the computation does the
  // id come out the same.
  EXPECT_EQ(qb::cashu::KeysetIDv2(usd_keys, "usd", 0, std::nullopt), (*usd)["id"]) << "the unit is part of the id";

  // A new fee in the list is the fee the mint charges.
  const json inputs = fund({4, 4});
  // Two inputs at 1000 ppk now cost 2 sats, so 8 no longer balances and 4 + 2 = 6 does. The proofs
  // were issued before the change, so the fee in force at the time of the swap is what counts.
  ASSERT_TRUE(sandbox->changeKeyset(active, {{"input_fee_ppk", 1000}}));
  EXPECT_EQ(swap(inputs, sbtest::newOutputs({8}, active)).code(), 11002);
  EXPECT_EQ(swap(inputs, sbtest::newOutputs({4, 2}, active)).status, 200);

  // Served keys that do not match the id; a keyset no longer listed anywhere.
  const std::string keys_path = "/v1/keys/" + active;
  const json honest = mint->get(keys_path).body["keysets"][0]["keys"];
  ASSERT_TRUE(sandbox->changeKeyset(active, {{"mismatched_keys", true}}));
  const json lying = mint->get(keys_path).body["keysets"][0]["keys"];
  // The keys of 1 and 2 have changed places and the one for 4 is untouched. Each is still a valid
  // key, so a wallet notices only by computing the id again.
  EXPECT_EQ(lying["1"], honest["2"]);
  EXPECT_EQ(lying["2"], honest["1"]);
  EXPECT_EQ(lying["4"], honest["4"]);
  ASSERT_TRUE(sandbox->changeKeyset(active, {{"listed", false}}));
  // Both routes have to leave it out, and both still list other keysets, so an empty answer would
  // not pass as a hidden one.
  for (const char* path : {"/v1/keysets", "/v1/keys"}) {
    const json listed = mint->get(path).body["keysets"];
    EXPECT_FALSE(listed.empty()) << path;
    for (const auto& ks : listed) EXPECT_NE(ks["id"], active) << path;
  }

  // The unit of an existing keyset cannot be changed, unlike its fee; an unknown id below gives
  // 404 instead of 400.
  EXPECT_EQ(sandbox->control("POST", "/_control/mint/keysets/" + active, {{"unit", "eur"}}).status, 400);
  EXPECT_EQ(sandbox->control("POST", "/_control/mint/keysets/01ff", {{"active", true}}).status, 404);
}

// Restore answers of a mint that lies: one that repeats its first answer, and
// one that claims to have signed every output it is asked about.
TEST_F(MintTest, RestoreCanRepeatItselfOrClaimEverything) {
  start({"--mint-input-fee-ppk", "0"});
  const std::string keyset = mint->activeKeyset();
  auto q = sandbox->createMintQuote(2);
  ASSERT_TRUE(q);
  auto outputs = sbtest::newOutputs({2}, keyset);
  ASSERT_EQ(mint->post("/v1/mint/bolt11", {{"quote", (*q)["quote"]}, {"outputs", sbtest::messages(outputs)}}).status,
            200);
  auto restore = [&](const std::vector<Output>& asked) {
    return mint->post("/v1/restore", {{"outputs", sbtest::messages(asked)}}).body;
  };

  ASSERT_TRUE(sandbox->setMint({{"restore_answer", "repeat"}}));
  const json first = restore(outputs);
  EXPECT_EQ(first["signatures"].size(), 1u);
  // The two new outputs were never signed, yet the answer given before to the other request comes
  // back unchanged. It names a B_ the client did not ask about, which a wallet can detect.
  EXPECT_EQ(restore(sbtest::newOutputs({1, 1}, keyset)), first);

  ASSERT_TRUE(sandbox->setMint({{"restore_answer", "sign_all"}}));
  auto never = sbtest::newOutputs({1, 1}, keyset);
  const json claimed = restore(never);
  EXPECT_EQ(amountsOf(claimed["signatures"]), (std::vector<std::uint64_t>{1, 1}));
  // Real signatures: the mint takes the proofs they make.
  EXPECT_EQ(swap(mint->unblind(never, claimed["signatures"]), sbtest::newOutputs({2}, keyset)).status, 200);
  EXPECT_FALSE(ledger()["conserved"].get<bool>()) << "ecash made from nothing shows in the books";

  ASSERT_TRUE(sandbox->setMint({{"restore_answer", "honest"}}));
  // Back to honest answers, an output that was not signed is left out again.
  EXPECT_TRUE(restore(sbtest::newOutputs({1}, keyset))["signatures"].empty());
  EXPECT_FALSE(sandbox->setMint({{"restore_answer", "sometimes"}}));
}

// Every setting the control route takes changes that setting and no other,
// and a value that does not fit changes nothing.
TEST_F(MintTest, EachSettingChangesItselfOnlyAndRefusesWhatDoesNotFit) {
  start();
  struct Case {
    const char* key;
    // value must differ from the mint's default or the case proves nothing; wrong is of the wrong
    // type, outside the range or not one of the known names.
    json value, wrong;
  };
  const Case cases[] = {
      {"fee_reserve", 7, -1},
      {"fee_charged", 0, "1"},
      {"melt_outcome", "PENDING", "SETTLED"},
      {"legacy_quote_sig_only", true, 1},
      {"wrong_preimage", true, "yes"},
      {"restore_answer", "sign_all", "sometimes"},
      {"dleq", false, nullptr},
      {"p2pk", false, 0},
      {"quote_expiry_seconds", 60, 0},
  };
  const std::string path = "/_control/mint/settings";
  // The whole settings object serves as the baseline, so a change to some other setting shows up
  // in the comparison as well.
  json before = sandbox->control("GET", path).json;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(before.contains(c.key));
    ASSERT_NE(before[c.key], c.value) << "the case must change the setting";
    auto refused = sandbox->control("POST", path, {{c.key, c.wrong}});
    EXPECT_EQ(refused.status, 400);
    // The error has to name the setting that was refused.
    EXPECT_NE(refused.json["error"].get<std::string>().find(c.key), std::string::npos) << refused.body;
    EXPECT_EQ(sandbox->control("GET", path).json, before);

    auto changed = sandbox->control("POST", path, {{c.key, c.value}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    json expected = before;
    expected[c.key] = c.value;
    EXPECT_EQ(changed.json, expected);
    EXPECT_EQ(sandbox->control("GET", path).json, expected);
    // Changes pile up from case to case and are not undone. A later case that reset an earlier
    // setting would therefore fail its comparison.
    before = expected;
  }
  // Every setting the answer shows but the input fee and the keysets is a case.
  EXPECT_EQ(before.size(), std::size(cases) + 2);
  auto fee = sandbox->control("POST", path, {{"input_fee_ppk", 5}});
  // The input fee is shown among the settings but cannot be changed here; it belongs to a keyset
  // and is changed there.
  EXPECT_EQ(fee.status, 400);
  EXPECT_EQ(sandbox->control("GET", path).json, before);
}

// A paid melt whose change names an amount the mint has no key for; the
// real change is still there for restore.
TEST_F(MintTest, AMeltsChangeCanBeAnsweredWithAnAmountWithoutAKey) {
  start({"--mint-input-fee-ppk", "0"});
  ASSERT_TRUE(sandbox->setMint({{"fee_reserve", 4}, {"fee_charged", 0}}));
  auto [bolt11, invoice_quote] = invoice(20);
  auto quote = mint->post("/v1/melt/quote/bolt11", {{"request", bolt11}, {"unit", "sat"}});
  ASSERT_EQ(quote.status, 200) << quote.body;
  const json inputs = fund({32});
  auto blanks = sbtest::newOutputs({0, 0}, mint->activeKeyset());
  ASSERT_TRUE(sandbox->addFault({{"route", "POST /mint/v1/melt/bolt11"}, {"action", "unkeyed_change"}}));
  auto melt = mint->post("/v1/melt/bolt11",
                         {{"quote", quote.body["quote"]}, {"inputs", inputs}, {"outputs", sbtest::messages(blanks)}});
  ASSERT_EQ(melt.status, 200) << melt.body;
  EXPECT_EQ(melt.body["state"], "PAID");
  // The true change is 32 - 20 = 12, as 8 and 4. The reply says 3 twice, and since 3 is not a
  // power of two a wallet finds no key to unblind with.
  EXPECT_EQ(amountsOf(melt.body["change"]), (std::vector<std::uint64_t>{3, 3}));
  auto restored = mint->post("/v1/restore", {{"outputs", sbtest::messages(blanks)}});
  EXPECT_EQ(amountsOf(restored.body["signatures"]), (std::vector<std::uint64_t>{8, 4}));
}

// The mint's DLEQ proofs, checked with the client's vector-pinned
// verification, and the lying mint: each lie of its table changes the reply
// as documented while the mint's own books stay honest.
TEST_F(MintTest, ALockedProofIsSwappedOnlyWithAWitnessByItsKey) {
  start();
  const std::string keyset = mint->activeKeyset();
  const Key bob = Key::generate(), carol = Key::generate();
  // A proof of 2 sats locked to bob: one input costs 1 sat at 100 ppk.
  auto lockedProof = [&] {
    // A P2PK secret is JSON text that names the key that may spend. The 02 in front makes bob's
    // 32-byte key a compressed point, and a freshly generated key serves as nonce so that no two
    // secrets are alike.
    const std::string secret = R"(["P2PK",{"nonce":")" + Key::generate().pub + R"(","data":"02)" + bob.pub +
                               R"(","tags":[["sigflag","SIG_INPUTS"]]}])";
    const std::vector<Output> out = {sbtest::newOutput(2, keyset, secret)};
    auto q = sandbox->createMintQuote(2);
    if (!q) throw std::runtime_error(q.error().text());
    auto r = mint->post("/v1/mint/bolt11", {{"quote", (*q)["quote"]}, {"outputs", sbtest::messages(out)}});
    // Throws for the same reason as the fixture's helpers: the lambda returns a value, so ASSERT
    // cannot be used.
    if (r.status != 200) throw std::runtime_error(r.body.dump());
    return mint->unblind(out, r.body["signatures"])[0];
  };
  auto withWitness = [](json p, const Key& by) {
    // The witness is itself a JSON text inside the proof, hence the dump. The signature is made
    // over the secret, so it fits this one proof only.
    p["witness"] = json{{"signatures", {sbtest::signText(by, p["secret"])}}}.dump();
    return json::array({p});
  };
  const json p = lockedProof();
  auto none = swap(json::array({p}), sbtest::newOutputs({1}, keyset));
  EXPECT_EQ(none.code(), 20008) << none.body;
  auto wrong = swap(withWitness(p, carol), sbtest::newOutputs({1}, keyset));
  EXPECT_EQ(wrong.code(), 20008) << wrong.body;
  // The missing and the wrong signature left the proof unspent, so the owner can still use it in
  // the next step.
  EXPECT_EQ(mint->states(json::array({p})), std::vector<std::string>{"UNSPENT"});
  auto right = swap(withWitness(p, bob), sbtest::newOutputs({1}, keyset));
  EXPECT_EQ(right.status, 200) << right.body;
  const json nuts = mint->get("/v1/info").body["nuts"];
  EXPECT_EQ(nuts["10"]["supported"], true);
  EXPECT_EQ(nuts["11"]["supported"], true);

  // A mint from before locks lists neither, and takes a locked proof from anyone.
  ASSERT_EQ(sandbox->control("POST", "/_control/mint/settings", {{"p2pk", false}}).status, 200);
  EXPECT_FALSE(mint->get("/v1/info").body["nuts"].contains("11"));
  // The new proof carries a lock like the first one but is sent without a witness. A wallet must
  // read the info route before it relies on locks.
  EXPECT_EQ(swap(json::array({lockedProof()}), sbtest::newOutputs({1}, keyset)).status, 200);
}

// Runs with no input fee, so swaps in these tests balance at the plain sum of the inputs. SetUp
// starts the mint, so unlike in MintTest the tests do not call start themselves.
class MintDleqTest : public MintTest {
 protected:
  void SetUp() override {
    start({"--mint-input-fee-ppk", "0"});
    keyset = mint->activeKeyset();
  }

  // Alice's check of one signature for one output, with the key of the
  // amount the signature names.
  bool verifies(const Output& o, const json& sig) {
    // A signature without a proof counts as not verified and is not an error, so tests can also
    // expect false from this helper.
    if (!sig.contains("dleq")) return false;
    const json keys = mint->keys(sig["id"]);
    const std::string amount = std::to_string(sig["amount"].get<std::uint64_t>());
    // The signature may name an amount the keyset does not have. If it names a wrong one that
    // exists, the check below runs with that amount's key and fails there.
    if (!keys.contains(amount)) return false;
    auto K = qb::cashu::parsePub(keys[amount].get<std::string>());
    auto B_ = qb::cashu::parsePub(o.B);
    auto C_ = qb::cashu::parsePub(sig["C_"].get<std::string>());
    // All three points must have parsed before they are dereferenced; the && stops at the first
    // that did not.
    return K && B_ && C_ &&
           qb::cashu::VerifyDLEQ(*K, *B_, *C_, sig["dleq"]["e"].get<std::string>(), sig["dleq"]["s"].get<std::string>())
               .has_value();
  }

  void verifyAll(const std::vector<Output>& outs, const json& sigs) {
    // Without equal lengths the indexes would pair outputs with the wrong signatures. The ASSERT
    // leaves only this helper, and the calling test goes on with the failure recorded.
    ASSERT_EQ(sigs.size(), outs.size());
    for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_TRUE(verifies(outs[i], sigs[i])) << sigs[i];
  }

  // Makes a fresh invoice and a quote for it, then returns just the body of the melt reply. The
  // inputs must cover the amount and the quote's fee reserve.
  json melt(const std::vector<Output>& blanks, const json& inputs, std::uint64_t amount) {
    auto quote = mint->post("/v1/melt/quote/bolt11", {{"request", invoice(amount).first}, {"unit", "sat"}});
    return mint
        ->post("/v1/melt/bolt11",
               {{"quote", quote.body["quote"]}, {"inputs", inputs}, {"outputs", sbtest::messages(blanks)}})
        .body;
  }

  // The keyset that was active when the mint started; it stays right as long as a test adds no new
  // one that takes over.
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
  auto s = mint->post(
      "/v1/swap", {{"inputs", mint->unblind(minted, r.body["signatures"])}, {"outputs", sbtest::messages(swapped)}});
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
  // Whole signatures are compared, proofs included. A nonce drawn at random for each answer would
  // make the two differ.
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
  EXPECT_EQ(sandbox->control("GET", "/_control/mint/lies").json["lies"].size(), 12u);
  EXPECT_EQ(sandbox->control("POST", "/_control/mint/lies", {{"lie", "no_such_lie"}}).status, 400);
  EXPECT_EQ(sandbox->control("POST", "/_control/mint/lies", {{"lie", "signature_amount"}, {"value", "x"}}).status, 400);

  // Signature lies on a swap, told on the first signature (or on all).
  struct SigCase {
    const char* lie;
    json value;
    // told holds the signatures from the swap reply, truth those that restore gives for the same
    // outputs once the lie is used up.
    std::function<void(const json& told, const json& truth)> check;
  };
  const SigCase sig_cases[] = {
      {"signature_amount", nullptr,
       [](const json& told, const json& truth) {
         // The default false amount is one the keyset does have a key for, so merely looking for
         // the key does not reveal the lie. The signature itself is the true one.
         EXPECT_EQ(told[0]["amount"], std::uint64_t{1} << 62);
         EXPECT_EQ(told[0]["C_"], truth[0]["C_"]);
       }},
      {"signature_amount", 16, [](const json& told, const json&) { EXPECT_EQ(told[0]["amount"], 16); }},
      {"signature_keyset", nullptr,
       [](const json& told, const json& truth) {
         // The id is another one of the same length, so a check of the format alone would let it
         // through.
         EXPECT_NE(told[0]["id"], truth[0]["id"]);
         EXPECT_EQ(told[0]["id"].get<std::string>().size(), truth[0]["id"].get<std::string>().size());
       }},
      {"dleq_wrong", nullptr,
       [](const json& told, const json& truth) {
         EXPECT_EQ(told[0]["dleq"]["e"], truth[0]["dleq"]["e"]);
         EXPECT_NE(told[0]["dleq"]["s"], truth[0]["dleq"]["s"]);
         // The lie touches the first signature only, so a wallet that checked just the last one
         // would miss it.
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
    // Null in the table means that no value is sent and the lie uses its default.
    if (!c.value.is_null()) options["value"] = c.value;
    ASSERT_TRUE(sandbox->lie(c.lie, options));
    auto outs = sbtest::newOutputs({2, 1}, keyset);
    auto told = mint->post("/v1/swap", {{"inputs", inputs}, {"outputs", sbtest::messages(outs)}});
    ASSERT_EQ(told.status, 200) << told.body;
    // The restore route lies too ("times" counts per route); once used up it tells the truth.
    auto told_again = mint->post("/v1/restore", {{"outputs", sbtest::messages(outs)}});
    EXPECT_EQ(told_again.body["signatures"], told.body["signatures"]);
    auto truth = mint->post("/v1/restore", {{"outputs", sbtest::messages(outs)}});
    // Makes sure that the lie did change something; otherwise the checks below would compare the
    // truth with itself.
    EXPECT_NE(truth.body["signatures"], told.body["signatures"]);
    verifyAll(outs, truth.body["signatures"]);
    c.check(told.body["signatures"], truth.body["signatures"]);
    // The lie is counted per route, so routes not asked in this round would still tell it.
    // Clearing keeps it out of the next case.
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
  // Only the unit is false. The number stays 21, so a wallet that ignored the unit would see
  // nothing odd.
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
  auto melt =
      mint->post("/v1/melt/bolt11",
                 {{"quote", inflated.body["quote"]}, {"inputs", inputs}, {"outputs", sbtest::messages(blanks)}});
  EXPECT_EQ(melt.status, 500);
  EXPECT_EQ(melt.body, json({{"detail", "lightning backend unavailable"}, {"code", 0}}));
  // The error is only in the reply. A wallet that took the 500 for a failure and reused these
  // inputs would find them spent.
  EXPECT_EQ(mint->states(inputs), std::vector<std::string>{"SPENT"});
  EXPECT_EQ(mint->get("/v1/melt/quote/bolt11/" + inflated.body["quote"].get<std::string>()).body["state"], "PAID");
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + (*q)["quote"].get<std::string>()).body["state"], "PAID");

  // Reported PAID but refused for issue: an unpaid quote, then a paid one.
  auto unpaid = sandbox->createMintQuote(4, "", false);
  // Twice, because two mint requests are to be refused below: one before the invoice is paid and
  // one after.
  ASSERT_TRUE(sandbox->lie("paid_unissued", {{"times", 2}}));
  const std::string id = (*unpaid)["quote"];
  // The quote is unpaid at this point, so a wallet that believes this answer goes on to mint and
  // is refused.
  EXPECT_EQ(mint->get("/v1/mint/quote/bolt11/" + id).body["state"], "PAID");
  auto outs = sbtest::newOutputs({4}, keyset);
  auto refused = mint->post("/v1/mint/bolt11", {{"quote", id}, {"outputs", sbtest::messages(outs)}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), 20007);
  ASSERT_TRUE(sandbox->control("POST", "/_control/invoices/pay", {{"bolt11", (*unpaid)["request"]}}).status == 200);
  // The invoice is really paid now and the refusal is the second and last use of the lie on this
  // route. The same outputs can be sent again because none was signed.
  EXPECT_EQ(mint->post("/v1/mint/bolt11", {{"quote", id}, {"outputs", sbtest::messages(outs)}}).code(), 20007);
  // Used up: the quote is paid and issues.
  auto issued = mint->post("/v1/mint/bolt11", {{"quote", id}, {"outputs", sbtest::messages(outs)}});
  EXPECT_EQ(issued.status, 200) << issued.body;

  // A state answer that names no proof, then the truth.
  ASSERT_TRUE(sandbox->lie("states_unnamed"));
  // An empty list for one input asked about: the wallet has learnt nothing, which must not be read
  // as unspent.
  EXPECT_EQ(mint->states(inputs), std::vector<std::string>{});
  EXPECT_EQ(mint->states(inputs), std::vector<std::string>{"SPENT"});

  auto books = sandbox->mintLedger();
  ASSERT_TRUE(books);
  // Checked after all the lies, unlike sign_all above, which does make ecash from nothing.
  EXPECT_TRUE((*books)["conserved"].get<bool>());
}

}  // namespace
