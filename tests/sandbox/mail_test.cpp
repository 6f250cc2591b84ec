// The mail service as the client meets it: sealed messages that open with the
// mailbox key, listing and cursors, long polls, and the paid requests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/sandbox_process.h"
#include "test_nostr.h"

namespace {

using sbtest::Http;
using sbtest::json;
using sbtest::Key;

// Exercises the mail API over HTTP against one sandbox process that the whole suite shares. A test
// makes fresh keys, opens mailboxes with createMailbox, puts mail in through inject or /v1/send,
// reads it back with listMessages and decrypts it with openField. Since the process and its stored
// mail outlive a single test, the tests are kept apart by their fresh accounts and not by a
// restart. The request log is shared as well, so a test that reads it has to clear it first. The
// paid flows go from a 402 with an invoice, through payInvoice, to the same request repeated with
// its payment_id.
class MailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // createMailbox passes the same 4 as its last argument, so the two change together. The price
    // of 21 is what the send tests count on: 21 sats for one new recipient, 42 for two.
    auto p = qb::test::SandboxProcess::start({"--create-pow", "4", "--price-send", "21"});
    ASSERT_TRUE(p) << p.error().text();
    sandbox = std::move(*p);
  }
  // The pointer is static, so without this reset the process object would live on until static
  // destruction after main.
  static void TearDownTestSuite() { sandbox.reset(); }

  // A fresh account with a mailbox; returns its address.
  static std::string createMailbox(const Key& k, const std::string& name = "") {
    Http http(sandbox->baseUrl());
    auto r = http.callJson(k, "POST", "/v1/mailbox", {{"name", name}}, 4);
    // EXPECT and not ASSERT, because gtest's fatal macros work only in functions that return void.
    // The failure is recorded and the caller goes on with whatever address came back, or with an
    // empty one if the reply was no JSON object.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.is_object() ? r.json["addresses"][0].get<std::string>() : "";
  }

  // The query goes into the URL as it stands, so callers must escape it themselves. It expects a
  // 200; tests that want an error status from this route call it through Http directly.
  static json listMessages(const Key& k, const std::string& query = "") {
    Http http(sandbox->baseUrl());
    auto r = http.call(k, "GET", "/v1/messages?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.is_object() ? r.json["messages"] : json::array();
  }

  // Opens one sealed field with the key and parses the plaintext as JSON. A caller that passes
  // sealer gets the key the field was sealed with, which lets a test compare two fields. When
  // opening fails the result is a null JSON value, after the failure has been recorded.
  static json openField(const Key& k, const json& msg, const char* field, std::string* sealer = nullptr) {
    auto plain = sbtest::openSealed(k, msg[field].get<std::string>(), sealer);
    EXPECT_TRUE(plain) << field << " does not open";
    return plain ? json::parse(*plain) : json();
  }

  static std::unique_ptr<qb::test::SandboxProcess> sandbox;
};

std::unique_ptr<qb::test::SandboxProcess> MailTest::sandbox;

TEST_F(MailTest, SealedHeaderAndBodyOpenWithTheMailboxKeyOnly) {
  Key alice = Key::generate();
  const std::string address = createMailbox(alice);
  auto id = sandbox->inject({{"to", address},
                             {"from", "Shop <noreply@shop.test>"},
                             {"subject", "Your sign-in code"},
                             {"text", "Your code is 482913.\nOr open https://shop.test/verify?t=abc&u=1 today."},
                             {"html", "<p>Code <b>482913</b></p>"}});
  ASSERT_TRUE(id) << id.error().text();

  json list = listMessages(alice);
  ASSERT_EQ(list.size(), 1u);
  // A reference into list, which therefore has to stay alive and unchanged up to the last
  // openSealed below.
  const json& m = list[0];
  EXPECT_EQ(m["id"], *id);
  EXPECT_TRUE(m["received_at"].get<std::string>().ends_with("Z"));
  EXPECT_GT(m["size"].get<int>(), 0);

  std::string header_key, body_key;
  json header = openField(alice, m, "sealed", &header_key);
  json body = openField(alice, m, "sealed_body", &body_key);
  EXPECT_EQ(header_key, body_key) << "one ephemeral key per message";
  EXPECT_NE(header_key, alice.pub);
  EXPECT_EQ(header["to"], address);
  EXPECT_EQ(header["from"], "Shop <noreply@shop.test>");
  EXPECT_EQ(header["mail_from"], "noreply@shop.test");
  EXPECT_EQ(header["subject"], "Your sign-in code");
  // The code stands in both the text and the HTML of the message but is expected once.
  EXPECT_EQ(header["codes"], json::array({"482913"}));
  EXPECT_EQ(header["auth"]["spf"], "pass");
  EXPECT_TRUE(header["warnings"].is_array());
  EXPECT_EQ(body["text"], "Your code is 482913.\nOr open https://shop.test/verify?t=abc&u=1 today.");
  EXPECT_FALSE(body.contains("html")) << "HTML only when asked for";
  ASSERT_EQ(body["links"].size(), 1u);
  // The whole query string belongs to the link, the second parameter after the & included, while
  // the words that follow the URL do not.
  EXPECT_EQ(body["links"][0]["url"], "https://shop.test/verify?t=abc&u=1");
  EXPECT_EQ(body["links"][0]["action"], true);

  Http http(sandbox->baseUrl());
  // The list left the HTML out; reading the single message with html=1 is what brings it into the
  // sealed body.
  auto full = http.call(alice, "GET", "/v1/messages/" + *id + "?html=1");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(openField(alice, full.json, "sealed_body")["html"], "<p>Code <b>482913</b></p>");

  Key mallory = Key::generate();
  EXPECT_FALSE(sbtest::openSealed(mallory, m["sealed"].get<std::string>()));
  EXPECT_FALSE(sbtest::openSealed(mallory, m["sealed_body"].get<std::string>()));
}

TEST_F(MailTest, FindsCodesAndActionLinks) {
  Key k = Key::generate();
  const std::string address = createMailbox(k);
  // The expected codes are in the order in which they are found, those of the subject before those
  // of the text. Each link is paired with its action flag.
  struct Case {
    const char* subject;
    const char* text;
    std::vector<std::string> codes;
    std::vector<std::pair<std::string, bool>> links;
  };
  // Each row sets what counts as a code beside look-alikes that do not. In "Sign in" only 1234 is
  // a code, while the order number, the date and the time are passed over. In "Verify" the code
  // keeps its inner space as "123 456" and the phone number is ignored.
  const Case cases[] = {
      {"Welcome", "Your verification code: A7K9Q2", {"A7K9Q2"}, {}},
      {"Code 731904", "", {"731904"}, {}},
      {"Sign in", "Use 1234 to sign in. Order #5678 shipped on 2024-05-01 at 12:30.", {"1234"}, {}},
      {"Receipt", "Copyright 2025. Thanks for your order of 3 items.", {}, {}},
      {"Security", "PIN: 4242; backup 55667788", {"4242", "55667788"}, {}},
      {"Your order", "Thanks for your order 12345678, invoice no. 55213. Questions? Order #5678.", {}, {}},
      {"Sign-in code G-582044", "Or type X7K-9QZ. Version 2.1-RC3, route A-12, ISO-8601.", {"G-582044", "X7K-9QZ"}, {}},
      {"Verify", "Your code is 123 456. Call +1 555 123 4567.", {"123 456"}, {}},
      {"Log in", "Enter 987 654 (order 12345678 is on its way)", {"987 654"}, {}},
      {"Reset",
       "Go to https://x.test/reset/123456, or read https://x.test/blog.",
       {},
       {{"https://x.test/reset/123456", true}, {"https://x.test/blog", false}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sandbox->inject({{"to", address}, {"from", "a@x.test"}, {"subject", c.subject}, {"text", c.text}}));
  }
  json list = listMessages(k);
  // The loop below pairs messages and cases by position alone, so a missing or extra message has
  // to stop the test here.
  ASSERT_EQ(list.size(), std::size(cases));
  // With ten cases, i = 0 compares the first listed message with cases[9], "Reset", and i = 9
  // compares the last one with cases[0], "Welcome".
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[std::size(cases) - 1 - i];  // newest first
    SCOPED_TRACE(c.text);
    EXPECT_EQ(openField(k, list[i], "sealed")["codes"].get<std::vector<std::string>>(), c.codes);
    std::vector<std::pair<std::string, bool>> links;
    const json body = openField(k, list[i], "sealed_body");
    for (const auto& l : body["links"]) links.emplace_back(l["url"], l["action"]);
    EXPECT_EQ(links, c.links);
  }
}

TEST_F(MailTest, InjectReachesAMailboxByNpubOrKey) {
  Key k = Key::generate();
  const std::string address = createMailbox(k);
  Http http(sandbox->baseUrl());
  const std::string npub = http.call(k, "GET", "/v1/mailbox").json["npub"];
  for (const std::string& to : {npub, k.pub}) {
    // Uses the control route itself and not inject, because the reply's address shows which
    // mailbox the npub or key was resolved to.
    auto r = sandbox->control("POST", "/_control/inject", {{"to", to}, {"from", "a@x.test"}, {"subject", "s"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["address"], address);
  }
  EXPECT_EQ(listMessages(k).size(), 2u);
  EXPECT_EQ(sandbox->control("POST", "/_control/inject", {{"to", "nobody@sandbox.test"}}).status, 404);
}

TEST_F(MailTest, ListsNewestFirstWithCursorLimitAndEscapedIds) {
  Key k = Key::generate();
  const std::string address = createMailbox(k);
  std::vector<std::string> ids;
  // The middle id holds a slash and a space, so it must be escaped wherever it enters a URL: %2F
  // and %20 in a path, %2F and + in a query.
  for (const char* id : {"first", "a/b c", "third"}) {
    auto r = sandbox->inject({{"to", address}, {"from", "x@y.test"}, {"subject", id}, {"text", "hi"}, {"id", id}});
    ASSERT_TRUE(r) << r.error().text();
    ids.push_back(*r);
  }
  auto idsOf = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
  };
  EXPECT_EQ(idsOf(listMessages(k)), (std::vector<std::string>{"third", "a/b c", "first"}));
  // The cursor message itself is left out, and what follows it still comes newest first.
  EXPECT_EQ(idsOf(listMessages(k, "after=first")), (std::vector<std::string>{"third", "a/b c"}));
  EXPECT_EQ(idsOf(listMessages(k, "limit=1")), (std::vector<std::string>{"third"}));
  EXPECT_EQ(idsOf(listMessages(k, "after=a%2Fb+c")), (std::vector<std::string>{"third"}));

  Http http(sandbox->baseUrl());
  auto one = http.call(k, "GET", "/v1/messages/a%2Fb%20c");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json["id"], "a/b c");

  EXPECT_EQ(http.call(k, "DELETE", "/v1/messages/a%2Fb%20c").status, 200);
  auto gone = http.call(k, "GET", "/v1/messages/a%2Fb%20c");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json, json({{"error", "message not found"}}));
  // A deleted message still works as a cursor.
  EXPECT_EQ(idsOf(listMessages(k, "after=a%2Fb+c")), (std::vector<std::string>{"third"}));
  // An id that was not seen before is an error, unlike the deleted one just above, so the service
  // has to remember deleted ids.
  EXPECT_EQ(http.call(k, "GET", "/v1/messages?after=nosuch").status, 404);
  EXPECT_EQ(http.call(k, "GET", "/v1/messages?limit=-1").status, 400);

  // Another account sees none of it.
  Key other = Key::generate();
  createMailbox(other);
  EXPECT_TRUE(listMessages(other).empty());
  // The id exists, but for this account the answer is the same 404 as for a message that is not
  // there.
  EXPECT_EQ(http.call(other, "GET", "/v1/messages/third").status, 404);
}

TEST_F(MailTest, LongPollAnswersWhenMailArrives) {
  Key k = Key::generate();
  const std::string address = createMailbox(k);
  auto first = sandbox->inject({{"to", address}, {"from", "a@b.test"}, {"subject", "old"}, {"text", "x"}});
  ASSERT_TRUE(first);
  // Earlier tests left their requests in the shared log. Only after clearing it does a non-empty
  // log mean that the poll has arrived.
  ASSERT_TRUE(sandbox->clearRequests());

  // The poll may hold for 100 s; the client gives up after 60, so only an
  // early answer passes.
  auto poll = std::async(std::launch::async, [&] {
    Http http(sandbox->baseUrl(), false, 60);
    return http.call(k, "GET", "/v1/messages?after=" + *first + "&wait=100");
  });
  for (int tries = 0;; ++tries) {  // until the poll has reached the sandbox
    // Gives up after 1000 rounds of 20 ms, about 20 seconds. Returning here still waits for the
    // poll to end, because the future of std::async blocks in its destructor.
    ASSERT_LT(tries, 1000) << "the poll never arrived";
    auto log = sandbox->requests();
    ASSERT_TRUE(log);
    if (!log->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sent only once the poll is logged. A message that was there before the poll would be answered
  // at once and prove nothing about waking a held request.
  auto second = sandbox->inject({{"to", address}, {"from", "a@b.test"}, {"subject", "new"}, {"text", "y"}});
  ASSERT_TRUE(second);
  auto r = poll.get();
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json["messages"].size(), 1u);
  EXPECT_EQ(r.json["messages"][0]["id"], *second);

  // With nothing new the hold runs out and the list is empty.
  Http http(sandbox->baseUrl());
  auto empty = http.call(k, "GET", "/v1/messages?after=" + *second + "&wait=1");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.json["messages"].empty());
}

TEST_F(MailTest, NewRecipientCostsAnInvoiceThatWorksOnceWhenPaid) {
  Key alice = Key::generate(), bob = Key::generate();
  const std::string alice_addr = createMailbox(alice);
  const std::string bob_addr = createMailbox(bob);
  Http http(sandbox->baseUrl());
  const json send = {{"to", {bob_addr}}, {"subject", "hello"}, {"text", "meet at 5"}};

  auto refused = http.callJson(alice, "POST", "/v1/send", send);
  ASSERT_EQ(refused.status, 402) << refused.body;
  EXPECT_EQ(refused.json["error"], "payment required");
  EXPECT_EQ(refused.json["amount_sats"], 21);
  // In a BOLT11 prefix the amount is in bitcoin with a multiplier: 210n is 210 nano-bitcoin, which
  // is 21 sats. The 1 after it is the separator.
  EXPECT_TRUE(refused.json["invoice"].get<std::string>().starts_with("lnbcrt210n1"));
  const std::string pid = refused.json["payment_id"];

  auto status = http.call(alice, "GET", "/v1/invoices/" + pid);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json, json({{"id", pid}, {"status", "unpaid"}, {"amount_sats", 21}}));
  EXPECT_EQ(http.call(bob, "GET", "/v1/invoices/" + pid).status, 404) << "only the owner sees it";

  json with_payment = send;
  with_payment["payment_id"] = pid;
  auto unpaid = http.callJson(alice, "POST", "/v1/send", with_payment);
  // Naming an unpaid invoice does not create a second one; the reply is again 402 with the same
  // id, so a client can simply retry until it is paid.
  ASSERT_EQ(unpaid.status, 402);
  EXPECT_EQ(unpaid.json["payment_id"], pid) << "the pending invoice is shown again";

  ASSERT_TRUE(sandbox->payInvoice(pid));
  EXPECT_EQ(http.call(alice, "GET", "/v1/invoices/" + pid).json["status"], "paid");
  auto sent = http.callJson(alice, "POST", "/v1/send", with_payment);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json["from"], alice_addr);
  EXPECT_EQ(sent.json["paid_sats"], 21);
  EXPECT_EQ(sent.json["payment_id"], pid);
  ASSERT_EQ(sent.json["results"].size(), 1u);
  EXPECT_EQ(sent.json["results"][0]["to"], bob_addr);
  EXPECT_EQ(sent.json["results"][0]["ok"], true);

  json inbox = listMessages(bob);
  ASSERT_EQ(inbox.size(), 1u);
  json header = openField(bob, inbox[0], "sealed");
  EXPECT_EQ(header["mail_from"], alice_addr);
  EXPECT_EQ(header["subject"], "hello");
  EXPECT_EQ(openField(bob, inbox[0], "sealed_body")["text"], "meet at 5");

  // Bob is known now: no payment, and nothing paid is reported.
  auto again = http.callJson(alice, "POST", "/v1/send", send);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(again.json.contains("paid_sats"));
  // The used invoice does not pay for another new recipient.
  auto reuse = http.callJson(alice, "POST", "/v1/send",
                             {{"to", {"carol@elsewhere.test"}}, {"subject", "s"}, {"text", "t"}, {"payment_id", pid}});
  ASSERT_EQ(reuse.status, 402);
  // The spent id is answered with a new invoice, and the detail field says why the old one was not
  // taken.
  EXPECT_NE(reuse.json["payment_id"], pid);
  EXPECT_EQ(reuse.json["detail"], "invoice was already used");
}

TEST_F(MailTest, UndeliverableSendReportsResultsAndKeepsThePayment) {
  Key k = Key::generate();
  createMailbox(k);
  Http http(sandbox->baseUrl());
  const json send = {{"to", {"nobody@sandbox.test", "x@nowhere.invalid"}}, {"subject", "s"}, {"text", "t"}};
  auto bill = http.callJson(k, "POST", "/v1/send", send);
  ASSERT_EQ(bill.status, 402);
  // Two new recipients at 21 sats each.
  EXPECT_EQ(bill.json["amount_sats"], 42);
  const std::string pid = bill.json["payment_id"];
  ASSERT_TRUE(sandbox->payInvoice(pid));
  json paid = send;
  paid["payment_id"] = pid;
  auto failed = http.callJson(k, "POST", "/v1/send", paid);
  // The send as a whole fails with 502 when not a single recipient could be reached; the reply
  // still carries a message id and one result per recipient.
  ASSERT_EQ(failed.status, 502) << failed.body;
  EXPECT_FALSE(failed.json["message_id"].get<std::string>().empty());
  ASSERT_EQ(failed.json["results"].size(), 2u);
  for (const auto& r : failed.json["results"]) EXPECT_EQ(r["ok"], false);
  // Nothing went out, so the same payment still buys the next attempt.
  auto retry =
      http.callJson(k, "POST", "/v1/send",
                    {{"to", {"a@defer.test", "b@ok.test"}}, {"subject", "s"}, {"text", "t"}, {"payment_id", pid}});
  // The payment is not tied to the recipients it was billed for: two other addresses use it up
  // here. One delivery that succeeds is enough for a 200, although the other is only queued.
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(retry.json["results"][0]["queued"], true);
  EXPECT_EQ(retry.json["results"][0]["temporary"], true);
  EXPECT_EQ(retry.json["results"][1]["ok"], true);
  auto outbox = http.call(k, "GET", "/v1/outbox");
  ASSERT_EQ(outbox.status, 200);
  ASSERT_EQ(outbox.json["pending"].size(), 1u);
  EXPECT_EQ(outbox.json["pending"][0]["to"], "a@defer.test");
  // The two refused recipients of the first attempt; the deferred one is pending and not counted
  // as a bounce.
  EXPECT_EQ(outbox.json["bounces_24h"], 2);
}

TEST_F(MailTest, StoragePurchaseIsPaidThenExtendsRetention) {
  Key k = Key::generate();
  createMailbox(k);
  Http http(sandbox->baseUrl());
  auto plan = http.call(k, "GET", "/v1/storage");
  ASSERT_EQ(plan.status, 200);
  EXPECT_EQ(plan.json["retention_days"], 30);
  EXPECT_FALSE(plan.json.contains("retention_until"));
  EXPECT_EQ(plan.json["tiers_sats_per_30_days"]["90"], 500);

  EXPECT_EQ(http.callJson(k, "POST", "/v1/storage", {{"days", 45}, {"months", 1}, {"payment_id", ""}}).status, 400);
  auto bill = http.callJson(k, "POST", "/v1/storage", {{"days", 90}, {"months", 2}, {"payment_id", ""}});
  ASSERT_EQ(bill.status, 402);
  // Two months at the 500 sats per 30 days of the 90-day tier. The 45 days above match no tier and
  // are refused with 400 before any bill is made.
  EXPECT_EQ(bill.json["amount_sats"], 1000);
  const std::string pid = bill.json["payment_id"];
  ASSERT_TRUE(sandbox->payInvoice(pid));
  // An invoice for another tier does not buy this one.
  EXPECT_EQ(http.callJson(k, "POST", "/v1/storage", {{"days", 90}, {"months", 1}, {"payment_id", pid}}).status, 402);
  // The refused one-month request did not use the invoice up, so it still buys the purchase it was
  // made for.
  auto bought = http.callJson(k, "POST", "/v1/storage", {{"days", 90}, {"months", 2}, {"payment_id", pid}});
  ASSERT_EQ(bought.status, 200) << bought.body;
  EXPECT_EQ(bought.json["retention_days"], 90);
  EXPECT_EQ(bought.json["paid_sats"], 1000);
  EXPECT_EQ(bought.json["payment_id"], pid);
  EXPECT_EQ(http.call(k, "GET", "/v1/mailbox").json["retention_days"], 90);
}

TEST_F(MailTest, AliasAcceptsOnlyAllowedSenderDomains) {
  Key k = Key::generate();
  createMailbox(k);
  Http http(sandbox->baseUrl());
  auto alias = http.callJson(k, "POST", "/v1/aliases",
                             {{"allow_from", "Shop.test, bank.test"}, {"label", "shop"}, {"ttl_hours", 2}});
  ASSERT_EQ(alias.status, 201) << alias.body;
  const std::string address = alias.json["address"];
  EXPECT_TRUE(alias.json["expires_at"].is_string());
  // A ttl_hours of 0 means no expiry, which the reply shows as null and not as a date.
  auto forever = http.callJson(k, "POST", "/v1/aliases", {{"allow_from", ""}, {"label", ""}, {"ttl_hours", 0}});
  ASSERT_EQ(forever.status, 201);
  EXPECT_TRUE(forever.json["expires_at"].is_null());
  EXPECT_EQ(http.call(k, "GET", "/v1/aliases").json["aliases"].size(), 2u);

  auto refused = sandbox->control("POST", "/_control/inject",
                                  {{"to", address}, {"from", "spam@evil.test"}, {"subject", "x"}, {"text", "y"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  // The sender is on a subdomain of an allowed domain that was entered as "Shop.test", so matching
  // ignores case and takes subdomains in.
  EXPECT_TRUE(sandbox->inject({{"to", address}, {"from", "news@mail.shop.test"}, {"subject", "x"}, {"text", "y"}}));
  json list = listMessages(k);
  ASSERT_EQ(list.size(), 1u);
  // The header names the alias the mail was sent to, not the mailbox's first address. The list
  // holds this message alone, so the refused one was not stored.
  EXPECT_EQ(openField(k, list[0], "sealed")["to"], address);
}

TEST_F(MailTest, LightningForwardingIsSetAndCleared) {
  Key k = Key::generate();
  const std::string address = createMailbox(k, "lnuser");
  EXPECT_EQ(address, "lnuser@sandbox.test");
  Http http(sandbox->baseUrl());
  EXPECT_FALSE(http.call(k, "GET", "/v1/mailbox").json.contains("lightning"));
  auto set = http.callJson(k, "PUT", "/v1/lightning", {{"address", "me@coinperch.test"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json["lightning"], json({{"forwards_to", "me@coinperch.test"}, {"addresses", {address}}}));
  EXPECT_EQ(http.callJson(k, "PUT", "/v1/lightning", {{"address", "not an address"}}).status, 400);
  // An empty address clears the forwarding, while a malformed one is refused with 400. Once
  // cleared, the lightning field is gone from the reply, as it was before the first PUT.
  auto cleared = http.callJson(k, "PUT", "/v1/lightning", {{"address", ""}});
  EXPECT_FALSE(cleared.json.contains("lightning"));
}

}  // namespace
