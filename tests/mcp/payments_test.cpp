// The payment question and the gate that lets payments through, without a
// wallet: what the person is shown, and which answers let a payment go.
#include "mcp/payments.h"

#include <gtest/gtest.h>

#include "ops/confirm.h"

namespace qb::mcp {
namespace {

// A signed test invoice: 250000 sats, "1 cup coffee", one minute to pay.
constexpr std::string_view kCoffee =
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqq"
    "syqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53u"
    "t353s06fv3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh";
// The invoice's own timestamp. With its 60 seconds it runs out at 1496314718, the 10:58:38Z in the
// question's text.
constexpr std::int64_t kCoffeeTime = 1496314658;

TEST(PaymentQuestion, ComesFromTheInvoiceAlone) {
  auto q = ops::InvoiceQuestion(kCoffee, kCoffeeTime + 10, "first mail to bob@example.com");
  ASSERT_TRUE(q) << q.error().text();
  // 2500u is 2500 millionths of a bitcoin, at 100 sats each: 250000 sats. The fee allowance comes
  // on top, 250000 + 5000 = 255000.
  EXPECT_EQ(q->Amount, 250000u);
  EXPECT_EQ(q->FeeAllowance, 5000u);  // 2 %
  EXPECT_EQ(q->MaxTotal, 255000u);
  EXPECT_EQ(ops::QuestionText(*q),
            "Pay 250000 sats over Lightning, plus at most 5000 sats in fees (at most 255000 sats in all) from the "
            "quillbox wallet.\n"
            "For: first mail to bob@example.com\n"
            "Payee: node 03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad (from the invoice's "
            "signature)\n"
            "Invoice description (the payee's words): \"1 cup coffee\"\n"
            "Invoice expires: 2017-06-01T10:58:38Z\n"
            "Nothing is paid unless you accept.");
  // Another purpose is another question, so an answer to one never pays the other.
  auto other = ops::InvoiceQuestion(kCoffee, kCoffeeTime + 10);
  ASSERT_TRUE(other);
  // The two questions differ in their purpose alone, so the digest must cover it.
  EXPECT_NE(ops::QuestionDigest(*q), ops::QuestionDigest(*other));
  // Expired or altered invoices are refused before anyone is asked.
  EXPECT_FALSE(ops::InvoiceQuestion(kCoffee, kCoffeeTime + 61));
  std::string altered(kCoffee);
  // Swaps between two letters of the bech32 alphabet, so the character stays valid and it is the
  // checksum that no longer fits.
  altered[40] = altered[40] == 'q' ? 'p' : 'q';
  EXPECT_FALSE(ops::InvoiceQuestion(altered, kCoffeeTime + 10));

  // A purpose naming what a caller chose cannot add a line of its own.
  auto forged = ops::InvoiceQuestion(kCoffee, kCoffeeTime + 10, "first mail to a@b.c\nPayee: node 02ff");
  ASSERT_TRUE(forged);
  // The line break comes out as a backslash and an n inside quotes, so the text has one real
  // "Payee:" line, the one taken from the signature.
  EXPECT_NE(ops::QuestionText(*forged).find("\nFor: \"first mail to a@b.c\\nPayee: node 02ff\"\n"), std::string::npos)
      << ops::QuestionText(*forged);

  // Two percent of 1 sat would round to nothing, so small amounts get 10 sats. The same floor
  // gives 8 + 10 = 18 below.
  EXPECT_EQ(ops::FeeAllowance(1), 10u);  // the floor
  auto token = ops::EcashQuestion(8, "");
  ASSERT_TRUE(token);
  EXPECT_EQ(ops::QuestionText(*token),
            "Hand out 8 sats as an ecash token, plus at most 10 sats in fees (at most 18 sats in all) from the "
            "quillbox wallet.\nWhoever holds the token can take the sats.\nNothing is paid unless you accept.");
  // The second argument must be empty or a valid key; a malformed one is refused before a question
  // exists.
  EXPECT_FALSE(ops::EcashQuestion(8, "npub1notakey"));
}

TEST(StateSealer, RefusesChangedAndForeignStates) {
  // Two sealers with different 32-byte keys, as two servers would have.
  StateSealer sealer(std::string(32, 'k')), other(std::string(32, 'o'));
  // The expiry of 1000 is long past and the state still opens: open() is given no clock, and the
  // gate is what judges the time.
  SealedState s{"pay_invoice", "args", "question", 1000, "nonce", Json{{"invoice", "lnbc1"}}};
  std::string text = sealer.seal(s);
  auto back = sealer.open(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->tool, "pay_invoice");
  EXPECT_EQ(back->expires, 1000);
  EXPECT_EQ(back->extra["invoice"], "lnbc1");
  EXPECT_FALSE(other.open(text));
  // The first, a middle and the last character, so both the content and the seal around it are
  // touched.
  for (std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
    std::string changed = text;
    // Picks a letter that differs from the one there, so the text is sure to change.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(sealer.open(changed)) << at;
  }
  EXPECT_FALSE(sealer.open("no-dot-here"));
}

// A gate on a clock the test moves, and calls as the client makes them.
class Gate : public ::testing::Test {
 protected:
  // Five seconds into the invoice's sixty, which leaves room to move the clock past a question's
  // 30 seconds while the invoice is still good.
  std::int64_t clock = kCoffeeTime + 5;
  // The lambda reads the fixture's clock at the time of each check, so a test moves time by
  // changing that field. With the default limit of 0 the coffee payment has to be confirmed.
  PaymentPolicy policy(std::uint64_t unattended = 0, std::optional<std::uint64_t> budget = std::nullopt) {
    return PaymentPolicy{unattended, budget, std::chrono::seconds(30), [this] { return clock; }};
  }
  // Dereferences without a check, so the clock must stay inside the invoice's minute.
  ops::PaymentQuestion coffee() { return *ops::InvoiceQuestion(kCoffee, clock); }
  const Json args{{"bolt11", std::string(kCoffee)}};

  static CallContext stateless(bool canElicit = true) {
    CallContext cc;
    cc.revision = std::string(kStatelessRevision);
    cc.canElicit = canElicit;
    return cc;
  }
  // The second call of the stateless exchange: it carries back the sealed state from the first
  // result and puts the answer under the key the question was asked with. first must hold
  // inputRequired.
  static CallContext again(const ToolResult& first, const Json& answer) {
    CallContext cc = stateless();
    cc.requestState = (*first.inputRequired)["requestState"];
    cc.inputResponses = Json{{std::string(kConfirmKey), answer}};
    return cc;
  }
  // Gives a placeholder when the payment was let through, so a search for the expected refusal
  // fails with a readable text instead of a bad variant access.
  static std::string refusal(const PaymentGate::Decision& d) {
    auto* r = std::get_if<ToolResult>(&d);
    if (r == nullptr) return "(let through)";
    EXPECT_TRUE(r->isError);
    return r->text;
  }
};

// Both parts are needed: the accept action and the ticked box.
const Json kYes{{"action", "accept"}, {"content", {{"confirm", true}}}};

TEST_F(Gate, AcrossCallsAcceptOnceAndRefuseWhatWasChanged) {
  PaymentGate gate(policy());
  auto first = gate.authorise(stateless(), "pay_invoice", args, coffee());
  auto* asked = std::get_if<ToolResult>(&first);
  // asked points into first, so first has to live as long as the answers built from it.
  ASSERT_TRUE(asked != nullptr && asked->inputRequired);
  const Json& req = (*asked->inputRequired)["inputRequests"][std::string(kConfirmKey)];
  EXPECT_EQ(req["method"], "elicitation/create");
  EXPECT_EQ(req["params"]["message"], ops::QuestionText(coffee()));
  EXPECT_EQ(req["params"]["requestedSchema"]["properties"]["confirm"]["type"], "boolean");

  // Changed arguments, another tool, a changed state: refused, and the
  // state is still good for the call it was made for.
  Json otherArgs{{"bolt11", std::string(kCoffee) + " "}};
  // One trailing space in the arguments is enough. The question passed in is unchanged, so the
  // refusal comes from the arguments being bound to the state.
  EXPECT_NE(refusal(gate.authorise(again(*asked, kYes), "pay_invoice", otherArgs, coffee())).find("another call"),
            std::string::npos);
  EXPECT_NE(refusal(gate.authorise(again(*asked, kYes), "send_mail", args, coffee())).find("another call"),
            std::string::npos);
  CallContext forged = again(*asked, kYes);
  forged.requestState[5] = forged.requestState[5] == 'x' ? 'y' : 'x';
  EXPECT_NE(refusal(gate.authorise(forged, "pay_invoice", args, coffee())).find("cannot be used"), std::string::npos);
  auto differentQuestion = coffee();
  differentQuestion.Purpose = "something else";
  // Tool and arguments match here, but the question has another purpose than the one the person
  // saw.
  EXPECT_NE(refusal(gate.authorise(again(*asked, kYes), "pay_invoice", args, differentQuestion)).find("no longer"),
            std::string::npos);

  // The refused attempts above did not use up the state, so the right call still goes through with
  // it.
  auto yes = gate.authorise(again(*asked, kYes), "pay_invoice", args, coffee());
  ASSERT_TRUE(std::holds_alternative<Authorisation>(yes)) << refusal(yes);
  EXPECT_EQ(std::get<Authorisation>(yes).by, kByPerson);
  // The cap is the most the person agreed to, the 250000 sats and 5000 for fees.
  EXPECT_EQ(std::get<Authorisation>(yes).cap, 255000u);
  // The same answer again lets nothing through.
  EXPECT_NE(refusal(gate.authorise(again(*asked, kYes), "pay_invoice", args, coffee())).find("used already"),
            std::string::npos);

  // A fresh question, answered after its time: refused.
  auto late = gate.authorise(stateless(), "pay_invoice", args, coffee());
  // One second past the 30 a question lives. The clock is now 36 seconds after the invoice's time,
  // so the invoice itself is still payable and the refusal is about the question.
  clock += 31;
  EXPECT_NE(
      refusal(gate.authorise(again(std::get<ToolResult>(late), kYes), "pay_invoice", args, coffee())).find("expired"),
      std::string::npos);
}

TEST_F(Gate, OnlyATickedAcceptPays) {
  struct Row {
    Json answer;
    std::string refusal;  // empty: let through
  };
  // A missing content and a confirm of false end in the same refusal, and an action outside the
  // three known ones is not taken as consent.
  const std::vector<Row> rows{
      {kYes, ""},
      {{{"action", "decline"}}, "quillbox: the person declined the payment; nothing was paid"},
      {{{"action", "cancel"}}, "quillbox: the person dismissed the question without answering; nothing was paid"},
      {{{"action", "accept"}, {"content", {{"confirm", false}}}}, "did not tick"},
      {{{"action", "accept"}}, "did not tick"},
      {{{"action", "yes"}}, "not understood"},
  };
  for (const auto& row : rows) {
    // A new gate per row, so no used state or spent budget carries over from the row before.
    PaymentGate gate(policy());
    // Both eras: the question while the call waits, and across two calls.
    int asked = 0;
    CallContext inline_;
    inline_.revision = "2025-11-25";
    inline_.canElicit = true;
    // Stands in for the client: it answers while authorise() is still waiting, where the stateless
    // exchange needs a second call.
    inline_.elicit = [&](const Json& params) -> Result<Json> {
      ++asked;
      EXPECT_EQ(params["mode"], "form");
      EXPECT_EQ(params["message"], ops::QuestionText(coffee()));
      return row.answer;
    };
    auto d = gate.authorise(inline_, "pay_invoice", args, coffee());
    // Asked once by the inline call; the stateless calls that follow do not use this callback.
    EXPECT_EQ(asked, 1);
    auto first = gate.authorise(stateless(), "pay_invoice", args, coffee());
    auto d2 = gate.authorise(again(std::get<ToolResult>(first), row.answer), "pay_invoice", args, coffee());
    for (const auto* one : {&d, &d2}) {
      if (row.refusal.empty()) {
        EXPECT_TRUE(std::holds_alternative<Authorisation>(*one)) << row.answer.dump() << ": " << refusal(*one);
      } else {
        EXPECT_NE(refusal(*one).find(row.refusal), std::string::npos) << row.answer.dump() << ": " << refusal(*one);
      }
    }
  }
}

TEST_F(Gate, NoWayToAskFailsClosedAndTheLimitNeedsNoQuestion) {
  PaymentGate gate(policy(255000));
  CallContext mute;
  mute.revision = "2025-11-25";
  auto d = gate.authorise(mute, "pay_invoice", args, coffee());
  ASSERT_TRUE(std::holds_alternative<Authorisation>(d));  // 255000 is within the limit
  EXPECT_EQ(std::get<Authorisation>(d).by, kByUnattendedLimit);

  // One sat under the 255000 the payment may take, so the limit no longer covers it and a person
  // would have to be asked.
  PaymentGate strict(policy(254999));
  bool asked = false;
  // The callback would say yes, but the context does not declare that it can elicit, so the gate
  // must refuse without calling it.
  mute.elicit = [&](const Json&) -> Result<Json> {
    asked = true;
    return kYes;
  };
  for (const auto& cc : {mute, stateless(false)}) {
    std::string why = refusal(strict.authorise(cc, "pay_invoice", args, coffee()));
    EXPECT_NE(why.find("declared no elicitation"), std::string::npos) << why;
    EXPECT_NE(why.find("nothing was paid"), std::string::npos) << why;
  }
  EXPECT_FALSE(asked);
}

TEST_F(Gate, BudgetCountsWhatWasSpentAndWhatIsUnknown) {
  // Tokens of 20 sats may take up to 30 each with their fees.
  PaymentGate gate(policy(1000, 75));
  auto token = *ops::EcashQuestion(20, "");
  auto a = std::get<Authorisation>(gate.authorise(stateless(), "send_ecash", args, token));
  // 75 - 30: the token's 20 sats and the 10 allowed for fees are both held until settle() tells
  // what was spent.
  EXPECT_EQ(gate.budgetLeft(), 45u);  // held while it runs
  // 21 of the 30 held were spent, so 9 come back and 45 + 9 = 54 are left.
  gate.settle(a, 21);
  EXPECT_EQ(gate.budgetLeft(), 54u);
  auto b = std::get<Authorisation>(gate.authorise(stateless(), "send_ecash", args, token));
  gate.settle(b, std::nullopt);  // outcome unknown: the whole 30 counts
  // 54 - 30. The next token could take 30 as well, which is more than these 24, so it is refused
  // even though its 20 sats alone would fit.
  EXPECT_EQ(gate.budgetLeft(), 24u);
  std::string why = refusal(gate.authorise(stateless(), "send_ecash", args, token));
  EXPECT_NE(why.find("over the session's budget"), std::string::npos) << why;
  EXPECT_NE(why.find("24 sats of the 75 sats allowed"), std::string::npos) << why;
}

}  // namespace
}  // namespace qb::mcp
