// The operations every front end calls, against the sandbox: the rules that
// exist once here (the link of a message, the 402 record, the funding
// invoice's three steps) and the Account shared by threads.
#include "ops/account.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "mail/wait.h"
#include "nostr/nip19.h"
#include "support/sandbox_suite.h"
#include "support/temp_dir.h"

namespace qb::ops {
namespace {

TEST(PaymentRequired, ReadFromA402AnswerOnly) {
  const std::string full =
      R"({"error":"payment required","payment_id":"inv_1","invoice":"lnbcrt1x","amount_sats":21,"detail":"new recipient"})";
  struct Case {
    const char* name;
    Error err;
    bool found;
  } cases[] = {
      {"402", mail::APIError::make(402, full), true},
      {"wrapped 402", Error::wrap("send: ", mail::APIError::make(402, full)), true},
      {"402 without an id", mail::APIError::make(402, R"({"invoice":"lnbcrt1x","amount_sats":21})"), false},
      {"402 not JSON", mail::APIError::make(402, "pay up"), false},
      {"500 with an invoice", mail::APIError::make(500, full), false},
      {"no answer at all", Error("connection refused"), false},
  };
  for (const auto& c : cases) {
    auto p = paymentRequired(c.err);
    ASSERT_EQ(p.has_value(), c.found) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->PaymentID, "inv_1") << c.name;
    EXPECT_EQ(p->Invoice, "lnbcrt1x") << c.name;
    EXPECT_EQ(p->Amount, 21) << c.name;
    EXPECT_EQ(p->Detail, "new recipient") << c.name;
  }
}

mail::Message withLinks(std::vector<mail::Link> links) {
  mail::Message m;
  m.Links = std::move(links);
  return m;
}

// Which link is "the link": the service's action link, else the first; a
// pattern picks the first URL it matches instead. The web lists that one first.
TEST(TheLink, ActionLinkFirstLinkOrTheFirstMatch) {
  const mail::Link pixel{"https://t.example/open.gif?u=1", false};
  const mail::Link view{"https://shop.example/view-in-browser", false};
  const mail::Link signIn{"https://shop.example/magic?t=abc", true};
  const mail::Link reset{"https://shop.example/reset?t=def", true};
  struct Case {
    const char* name;
    mail::Message m;
    const char* match;  // nullptr: none
    const char* want;   // nullptr: no link
  } cases[] = {
      {"the action link, after a pixel and a view link", withLinks({pixel, view, signIn}), nullptr, signIn.URL.c_str()},
      {"the first of two action links", withLinks({pixel, reset, signIn}), nullptr, reset.URL.c_str()},
      {"none marked: the first", withLinks({pixel, view}), nullptr, pixel.URL.c_str()},
      {"no links at all", withLinks({}), nullptr, nullptr},
      {"links absent", mail::Message{}, nullptr, nullptr},
      {"a match over the action mark", withLinks({pixel, signIn, view}), "view-in", view.URL.c_str()},
      {"the first that matches", withLinks({pixel, reset, signIn}), "shop\\.example/.*t=", reset.URL.c_str()},
      {"a match anchored at the start", withLinks({pixel, signIn}), "^https://t\\.", pixel.URL.c_str()},
      {"nothing matches", withLinks({pixel, signIn}), "unsubscribe", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::regex> re;
    if (c.match != nullptr) re = *compilePattern(c.match, "the link pattern");
    const mail::Link* got = linkOf(c.m, re ? &*re : nullptr);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->URL, c.want) << c.name;
  }
  const mail::Message three = withLinks({pixel, view, signIn});
  auto order = linksInOrder(three);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0]->URL, signIn.URL);
  EXPECT_EQ(order[1]->URL, pixel.URL);
  EXPECT_EQ(order[2]->URL, view.URL);
  EXPECT_TRUE(linksInOrder(withLinks({})).empty());
}

// The code: the service's first; a pattern takes the first of the service's
// codes it matches whole, else its first match in the subject or text (the
// first group when it has one).
TEST(TheCode, FirstCodeOrWhatThePatternPicks) {
  mail::Message m;
  m.Subject = "Order 12345678 shipped";
  m.Codes = std::vector<std::string>{"12345678", "582044"};
  m.Text = "Your order 12345678.\nSign-in code: G-582044 (or X7K-9QZ)\nCall 123 456 for help.";
  struct Case {
    const char* pattern;  // nullptr: none
    const char* want;     // "": none
  } cases[] = {
      {nullptr, "12345678"},
      {"[0-9]{6}", "582044"},      // whole codes only: not the first six digits of the order number
      {"G-[0-9]{6}", "G-582044"},  // not among the service's codes: from the text
      {"[A-Z0-9]{3}-[A-Z0-9]{3}", "X7K-9QZ"},
      {"code: ([A-Z]-[0-9]+)", "G-582044"},  // its group
      {"[0-9]{3} [0-9]{3}", "123 456"},
      {"(?:Order) ([0-9]+)", "12345678"},  // the subject before the text
      {"Z{9}", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::regex> re;
    if (c.pattern != nullptr) re = *compilePattern(c.pattern, "the code pattern");
    EXPECT_EQ(codeOf(m, re ? &*re : nullptr), c.want) << (c.pattern ? c.pattern : "no pattern");
  }
  EXPECT_EQ(codeOf(mail::Message{}), "");
  // A long line is matched in pieces, and a pattern that is none is refused.
  mail::Message longBody;
  longBody.Text = std::string(200000, 'a') + " code Q-1";
  const std::regex q = *compilePattern("Q-[0-9]", "p");
  EXPECT_EQ(codeOf(longBody, &q), "Q-1");
  auto bad = compilePattern("([0-9]", "the code pattern");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("the code pattern is not a regular expression: ")) << bad.error().text();
}

class AccountOps : public test::SandboxSuite<AccountOps> {
 public:
  static std::vector<std::string> sandboxArgs() { return {"--create-pow", "4"}; }

 protected:
  void SetUp() override {
    SandboxSuite::SetUp();
    if (HasFatalFailure()) return;
    auto c = mail::Client::New(sandbox_->baseUrl(), nostr::encodeNsec(nostr::SecretKey::generate()));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client_.emplace(std::move(*c));
    auto box = client_->CreateMailbox(ctx_, "");
    ASSERT_TRUE(box.has_value()) << box.error().text();
    address_ = box->Addresses->front();
    account_.emplace(*client_, Places{dir_ + "/wallet.json", sandbox_->mintUrl(), sandbox_->coinperchUrl()});
  }

  static WaitRequest fromTheBeginning() {
    WaitRequest req;
    req.after = "beginning";
    req.timeout = std::chrono::seconds(5);
    return req;
  }

  // Pays a bolt11 invoice of the sandbox mint.
  static bool payQuote(const std::string& bolt11) {
    return sandbox_->control("POST", "/_control/invoices/pay", {{"bolt11", bolt11}}).status == 200;
  }

  Context ctx_ = Context::background();
  qb::testing::TempDir tmp_{"qb-ops"};
  const std::string dir_ = tmp_.path();
  std::optional<mail::Client> client_;
  std::optional<Account> account_;
  std::string address_;
};

// Through the wait: the link is the one the service marks as its action
// link; a message without links is passed over.
TEST_F(AccountOps, TheLinkIsTheActionLink) {
  ASSERT_TRUE(
      sandbox_->inject({{"to", address_}, {"from", "a@shop.example"}, {"subject", "no links"}, {"text", "hi"}}));
  auto id = sandbox_->inject({{"to", address_},
                              {"from", "a@shop.example"},
                              {"subject", "welcome"},
                              {"text",
                               "News at https://shop.example/news then confirm at "
                               "https://shop.example/confirm?t=abc"}});
  ASSERT_TRUE(id) << id.error().text();
  auto found = account_->WaitForLink(ctx_, fromTheBeginning());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->Message.ID, *id);
  ASSERT_EQ(found->Message.Links->size(), 2u);
  EXPECT_TRUE(found->Message.Links->at(1).Action);
  EXPECT_EQ(found->Link, "https://shop.example/confirm?t=abc");
  WaitRequest news = fromTheBeginning();
  news.linkMatch = "/news$";
  EXPECT_EQ(account_->WaitForLink(ctx_, news)->Link, "https://shop.example/news");

  auto code = account_->WaitForCode(ctx_, WaitRequest{.after = "beginning", .timeout = std::chrono::seconds(0)});
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().is(mail::ErrWaitTimedOut)) << code.error().text();
}

TEST_F(AccountOps, ASendToANewRecipientAnswersWithItsInvoice) {
  auto sent = account_->Send(ctx_, SendRequest{.to = std::vector<std::string>{"friend@example.com"}, .text = "hi"});
  ASSERT_FALSE(sent);
  auto pr = paymentRequired(sent.error());
  ASSERT_TRUE(pr) << sent.error().text();
  EXPECT_EQ(pr->Amount, 21);
  EXPECT_TRUE(pr->Invoice.starts_with("lnbcrt")) << pr->Invoice;
  ASSERT_TRUE(sandbox_->payInvoice(pr->PaymentID));
  auto again = account_->Send(
      ctx_,
      SendRequest{.to = std::vector<std::string>{"friend@example.com"}, .text = "hi", .paymentID = pr->PaymentID});
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->PaidSats, 21);
}

// The invoice is recorded before it is shown, waited for with the wallet
// free (another thread's wallet operation goes on meanwhile), then minted.
TEST_F(AccountOps, FundingInvoiceInThreeStepsWithTheWalletFreeWhileWaiting) {
  ASSERT_TRUE(account_->SetupWallet(ctx_, false));
  auto inv = account_->CreateInvoice(ctx_, 21);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_TRUE(inv->bolt11().starts_with("lnbcrt210n1")) << inv->bolt11();

  wallet::PaymentWait brief;
  brief.timeout = std::chrono::seconds(1);
  brief.first = std::chrono::milliseconds(50);
  auto early = account_->WaitForInvoice(ctx_, *inv, brief);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(),
            "invoice not paid within 1s; it stays recorded, and wallet balance collects it once paid");

  // The waiter's sleep tells when it is inside its wait, so the wallet
  // operation below runs then and not, by thread order, before it began.
  std::promise<void> inWait;
  std::once_flag told;
  wallet::PaymentWait patient;
  patient.timeout = std::chrono::seconds(30);
  patient.first = std::chrono::milliseconds(50);
  patient.most = std::chrono::milliseconds(100);
  patient.sleep = [&](const Context&, std::chrono::steady_clock::duration d) {
    std::call_once(told, [&] { inWait.set_value(); });
    std::this_thread::sleep_for(d);
    return true;
  };
  Status waited = fail("not run");
  std::thread waiter([&] { waited = account_->WaitForInvoice(ctx_, *inv, patient); });
  ASSERT_EQ(inWait.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto meanwhile = std::async(std::launch::async, [&] { return account_->WalletBalance(ctx_); });
  const bool free = meanwhile.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(free) << "a wallet operation waited for the invoice's wait to end";
  EXPECT_TRUE(payQuote(inv->bolt11()));
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().text();
  auto balance = meanwhile.get();
  EXPECT_TRUE(balance) << balance.error().text();

  auto paid = account_->CollectInvoice(ctx_, *inv);
  ASSERT_TRUE(paid) << paid.error().text();
  EXPECT_EQ(paid->Amount, 21u);
  EXPECT_EQ(paid->Balance, 21u);
  EXPECT_EQ(paid->Quote, inv->invoice.Record.Quote);
}

// A limit left out of a change keeps its value, in the file; the new one
// binds the next send.
TEST_F(AccountOps, LimitsChangeOnlyWhatIsGiven) {
  ASSERT_TRUE(account_->SetupWallet(ctx_, false));
  auto before = account_->SetLimits({});
  ASSERT_TRUE(before) << before.error().text();
  auto after = account_->SetLimits({.perPayment = 5});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->PerPayment, 5u);
  EXPECT_EQ(after->PerDay, before->PerDay);
  const Account fresh(*client_, account_->places());
  auto read = fresh.SetLimits({});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, *after);

  auto inv = account_->CreateInvoice(ctx_, 10);
  ASSERT_TRUE(inv) << inv.error().text();
  ASSERT_TRUE(payQuote(inv->bolt11()));
  ASSERT_TRUE(account_->CollectInvoice(ctx_, *inv));
  auto over = account_->SendToken(ctx_, 6, "");
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find<wallet::LimitError>(), nullptr) << over.error().text();
  auto within = account_->SendToken(ctx_, 2, "");
  ASSERT_TRUE(within) << within.error().text();
  EXPECT_EQ(within->Amount, 2u);
}

}  // namespace
}  // namespace qb::ops
