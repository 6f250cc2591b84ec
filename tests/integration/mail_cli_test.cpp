// Every mail command through its main path, and the paid flow end to end,
// with the real binary against the sandbox's own checks.
#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qb::testing {
namespace {

using nlohmann::json;

// Runs the real binary as separate accounts and checks each run three ways: exit status, the two
// output streams, and the requests the sandbox logged. The sandbox is started once for the suite,
// so mailbox names stay taken from one test to the next, and a new test needs a name of its own.
// Tests that compare the log clear it just before the command under test, because account set-up
// makes requests too. Mail is put into mailboxes with inject, whose returned ids later serve as
// cursors and as expected results.
class MailCli : public CliFixture {
 protected:
  // The price of 21 is the amount the paid send expects on its invoice further down, so the two
  // numbers change together.
  static void SetUpTestSuite() { startSandbox({"--create-pow", "8", "--price-send", "21"}); }

  // The sandbox's log of service requests (control calls are not logged).
  json requestLog() {
    auto r = sandbox_->requests();
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
  // Gives each logged request as method, space, target, in log order. The target keeps its query
  // string and percent escapes, so a comparison also fixes the order of parameters and the exact
  // escaping.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& e : requestLog())
      out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
    return out;
  }
  std::string inject(const json& m) {
    auto id = sandbox_->inject(m);
    // ASSERT cannot be used in a function that returns a value, so a failed injection is recorded
    // here and the test goes on with an empty id. The error text is only evaluated when the check
    // fails.
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }
};

TEST_F(MailCli, AccountCommands) {
  auto a = newAccount("a");
  // Both logs are cleared before init, so the request list and the connection count below belong
  // to that one command.
  ASSERT_TRUE(sandbox_->clearRequests());
  ASSERT_TRUE(sandbox_->clearConnections());
  auto init = run(a, {"init", "alice"});
  ASSERT_EQ(init.status, 0) << init.err;
  // Standard error is not a terminal: exactly the new-key notice and the
  // mining line, no progress display.
  EXPECT_EQ(init.err, "new key saved to " + a.keyFile + " (back it up: it is the account)\nmining proof of work...\n");
  auto box = json::parse(init.out);
  EXPECT_EQ(box["addresses"][0], "alice@sandbox.test");
  // rfind with position 0 can match only at the very start, so comparing with 0 means "starts
  // with". The same idiom is used for other prefixes below.
  EXPECT_EQ(box["npub"].get<std::string>().rfind("npub1", 0), 0u);
  // Checked on the raw text because the parsed object sorts its keys: a sorted printer would put
  // "addresses" before "npub", and the parsed value could not show the difference.
  EXPECT_EQ(init.out.rfind("{\n  \"npub\": ", 0), 0u);  // two-space indentation, fields in order
  // Whether the key has a mailbox, discovery, then the mailbox with proof of
  // work, over one connection.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/mailbox", "GET /.well-known/quillbox", "POST /v1/mailbox"}));
  EXPECT_EQ(*sandbox_->connections(), 1);

  // Again: said at once, without mining, and still a failure.
  ASSERT_TRUE(sandbox_->clearRequests());
  auto again = run(a, {"init", "alice"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "quillbox: this key already has a mailbox, alice@sandbox.test; quillbox whoami shows it\n");
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /v1/mailbox"});
  // Another key asking for the same name: the service's answer and what to do.
  auto b = newAccount("b");
  // This key has no mailbox yet, so the command gets past the early check that stopped the second
  // init of the first account, mines, and is refused only by the service.
  auto taken = run(b, {"init", "alice"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(json::parse(taken.out)["error"], "name already taken");
  // Searched for rather than compared whole, since a first init with a new key also prints the
  // notice about the saved key file before the mining line.
  EXPECT_NE(
      taken.err.find("mining proof of work...\nquillbox: quillbox: 409 name already taken; choose another name\n"),
      std::string::npos)
      << taken.err;

  // An extra argument does not make whoami fail, and its result equals what init printed. This
  // runs before the alias and Lightning commands change anything on the account.
  EXPECT_EQ(runJson(a, {"whoami", "ignored"}), box);

  // The label holds angle brackets on purpose: runJson decodes the escapes, so the label compares
  // equal here, and only the raw output checked below can show that they were escaped.
  auto alias = runJson(a, {"alias", "--ttl", "2", "--from", "example.com", "--label", "shop <1>"});
  EXPECT_EQ(alias["label"], "shop <1>");
  EXPECT_EQ(alias["allow_from"], "example.com");
  EXPECT_FALSE(alias["expires_at"].is_null());
  auto aliases = runJson(a, {"aliases"});
  ASSERT_EQ(aliases["aliases"].size(), 1u);
  EXPECT_EQ(aliases["aliases"][0]["address"], alias["address"]);
  // "<" inside a printed result is escaped.
  EXPECT_NE(run(a, {"aliases"}).out.find("shop \\u003c1\\u003e"), std::string::npos);

  auto withLn = runJson(a, {"lightning", "me@ln.example"});
  EXPECT_EQ(withLn["lightning"]["forwards_to"], "me@ln.example");
  auto outbox = runJson(a, {"outbox"});
  EXPECT_TRUE(outbox.contains("bounce_limit"));
  auto plan = runJson(a, {"storage", "--months", "3"});  // months alone only shows the plan
  EXPECT_TRUE(plan.contains("tiers_sats_per_30_days"));
  EXPECT_FALSE(plan.contains("retention_until"));
}

TEST_F(MailCli, ReadingWaitingAndRemoving) {
  auto a = newAccount("a");
  auto box = initAccount(a, "reader");
  std::string address = box["addresses"][0];

  auto empty = run(a, {"ls"});
  EXPECT_EQ(empty.status, 0);
  auto emptyJson = json::parse(empty.out);
  // An empty listing may come as null or as an empty array; both count as no messages.
  EXPECT_TRUE(emptyJson["messages"].is_null() || emptyJson["messages"].empty());

  // The From header and the envelope sender differ, so the listing check on mail_from below fails
  // if one is reported in place of the other.
  std::string first = inject({{"to", address},
                              {"from", "Shop <no-reply@shop.example>"},
                              {"mail_from", "bounce@shop.example"},
                              {"subject", "Welcome"},
                              {"text", "Your code is 482913."},
                              {"html", "<p>Your code is 482913.</p>"}});
  auto list = runJson(a, {"ls"});
  ASSERT_EQ(list["messages"].size(), 1u);
  auto m = list["messages"][0];
  EXPECT_EQ(m["id"], first);
  EXPECT_EQ(m["subject"], "Welcome");
  EXPECT_EQ(m["mail_from"], "bounce@shop.example");
  EXPECT_EQ(m["codes"], json::array({"482913"}));
  EXPECT_TRUE(m["warnings"].is_array());
  EXPECT_FALSE(m.contains("sealed"));
  EXPECT_FALSE(m.contains("sealed_body"));

  // By default the HTML part is left out even though the message has one; --html asks for it.
  auto read = runJson(a, {"read", first});
  EXPECT_EQ(read["text"], "Your code is 482913.");
  EXPECT_FALSE(read.contains("html"));
  EXPECT_EQ(runJson(a, {"read", "--html", first})["html"], "<p>Your code is 482913.</p>");

  // code from the start of the mailbox prints the code as plain text.
  auto code = run(a, {"code", "--after", "beginning", "--timeout", "5"});
  EXPECT_EQ(code.status, 0) << code.err;
  EXPECT_EQ(code.out, "482913\n");

  // A newer message after a cursor.
  std::string second = inject({{"to", address}, {"from", "x@y.example"}, {"subject", "Second"}, {"text", "no code"}});
  // The cursor is the first message, and the second has already arrived, so the wait has its
  // answer without any new mail.
  auto waited = runJson(a, {"wait", "--after", first, "--timeout", "5"});
  EXPECT_EQ(waited["id"], second);
  EXPECT_EQ(runJson(a, {"ls", "--after", first})["messages"].size(), 1u);

  // A wait that runs out: the error only, no service body; it names the
  // mail that came before it began.
  auto timeout = run(a, {"wait", "--timeout", "0"});
  // Without --after the wait starts from the present, so both injected messages count as earlier
  // mail. That gives the 2 in the error, and the first message as the oldest id.
  EXPECT_EQ(timeout.status, 1);
  EXPECT_EQ(timeout.out, "");
  EXPECT_EQ(timeout.err,
            "quillbox: timed out waiting for mail: no new mail since the wait began; 2 messages arrived before (the "
            "oldest id " +
                first + "): --after beginning takes the oldest\n");

  auto rm = run(a, {"rm", first});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "{\n  \"ok\": true\n}\n");
  // Now unknown: the service's answer on standard output, the error on standard error.
  auto gone = run(a, {"read", first});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(json::parse(gone.out)["error"], "message not found");
  EXPECT_EQ(gone.err, "quillbox: quillbox: 404 message not found\n");

  // Ids with "/" and spaces stay one escaped path segment; ":" and "@" are kept.
  ASSERT_TRUE(sandbox_->clearRequests());
  EXPECT_EQ(run(a, {"read", "a/b c:d@e"}).status, 1);
  // An id that looks like a flag is still taken as an id: the request goes out and fails with
  // status 1, where a flag error would give 2 and send nothing.
  EXPECT_EQ(run(a, {"rm", "-x"}).status, 1);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/messages/a%2Fb%20c:d@e", "DELETE /v1/messages/-x"}));
}

TEST_F(MailCli, LinkAndListingLimit) {
  auto a = newAccount("a");
  std::string address = initAccount(a, "linker")["addresses"][0];
  // The order of these three injections matters: listings are newest first, and the cursors below
  // count on the message with links lying between two without.
  std::string plain = inject({{"to", address}, {"from", "x@y.example"}, {"subject", "No link"}, {"text", "Hello."}});
  std::string magic = inject({{"to", address},
                              {"from", "Shop <hi@shop.example>"},
                              {"subject", "Sign in"},
                              {"text", "Sign in: https://shop.example/magic?t=abc&u=1 or see https://shop.example/"}});
  std::string third = inject({{"to", address}, {"from", "x@y.example"}, {"subject", "Later"}, {"text", "Bye."}});

  // The link of the first message that carries one (here also its action link).
  auto link = run(a, {"link", "--after", "beginning", "--timeout", "5"});
  EXPECT_EQ(link.status, 0) << link.err;
  // The link is printed as plain text with its "&" unchanged, and it is the first of the two links
  // in that message.
  EXPECT_EQ(link.out, "https://shop.example/magic?t=abc&u=1\n");
  // None newer carries a link: the wait runs out like code's.
  auto none = run(a, {"link", "--after", magic, "--timeout", "1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "quillbox: timed out waiting for mail: 1 message arrived; none held a link\n");

  // ls --limit: the newest N, asked of the service as its "limit".
  ASSERT_TRUE(sandbox_->clearRequests());
  auto two = runJson(a, {"ls", "--limit", "2"});
  ASSERT_EQ(two["messages"].size(), 2u);
  EXPECT_EQ(two["messages"][0]["id"], third);
  EXPECT_EQ(two["messages"][1]["id"], magic);
  // Two messages are newer than this cursor, and a limit of 1 keeps the newest of them, not the
  // one next after the cursor.
  EXPECT_EQ(runJson(a, {"ls", "--limit", "1", "--after", plain})["messages"][0]["id"], third);
  EXPECT_EQ(runJson(a, {"ls", "--limit", "0"})["messages"].size(), 3u);  // 0: all
  // A limit of 0 sends no limit parameter at all, which leaves a bare "?" at the end of the last
  // target.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/messages?limit=2",
                                                 "GET /v1/messages?after=" + plain + "&limit=1", "GET /v1/messages?"}));
  auto negative = run(a, {"ls", "--limit", "-1"});
  EXPECT_EQ(negative.status, 2);
  EXPECT_EQ(negative.err.rfind("invalid value \"-1\" for flag -limit: parse error\n", 0), 0u) << negative.err;
}

// A wait that ends with nothing says what it saw: mail to the address that
// came before the wait began, or mail that matched without what was wanted.
TEST_F(MailCli, WaitsThatEndWithNothingSayWhatTheySaw) {
  auto a = newAccount("a");
  std::string address = initAccount(a, "explained")["addresses"][0];
  std::string early =
      inject({{"to", address}, {"from", "x@shop.example"}, {"subject", "Sign up"}, {"text", "Your code is 314159."}});
  // The mail with the code is already there, but without --after it does not satisfy the wait; the
  // error names it, and the run from the beginning below prints its code.
  auto late = run(a, {"code", "--to", address, "--timeout", "1"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.out, "");
  EXPECT_EQ(late.err, "quillbox: timed out waiting for mail: no new mail to " + address +
                          " since the wait began; 1 message to it arrived before (id " + early +
                          "): --after beginning takes it\n");
  EXPECT_EQ(run(a, {"code", "--to", address, "--after", "beginning", "--timeout", "1"}).out, "314159\n");

  inject({{"to", address}, {"from", "x@shop.example"}, {"subject", "News"}, {"text", "No code here."}});
  inject({{"to", address}, {"from", "y@other.example"}, {"subject", "Other"}, {"text", "Nor here."}});
  inject({{"to", address}, {"from", "x@shop.example"}, {"subject", "More"}, {"text", "Still none."}});
  // Of the three messages after the cursor, two come from shop.example and one from other.example,
  // so the filter leaves 2 and neither has a code.
  auto noCode = run(a, {"code", "--from", "shop.example", "--after", early, "--timeout", "1"});
  EXPECT_EQ(noCode.status, 1);
  EXPECT_EQ(noCode.err, "quillbox: timed out waiting for mail: 2 messages matched; none held a code\n");
  // With no sender filter and from the beginning, all 4 messages count. The first does hold
  // 314159, but without the "G-" the pattern asks for.
  auto otherForm = run(a, {"code", "--pattern", "G-[0-9]{6}", "--after", "beginning", "--timeout", "1"});
  EXPECT_EQ(otherForm.err,
            "quillbox: timed out waiting for mail: 4 messages arrived; none held a code matching G-[0-9]{6}\n");
  // An unclosed group is reported with status 1, unlike a flag value that cannot be parsed, which
  // ends with 2.
  auto badPattern = run(a, {"code", "--pattern", "(", "--timeout", "1"});
  EXPECT_EQ(badPattern.status, 1);
  EXPECT_TRUE(badPattern.err.starts_with("quillbox: the code pattern is not a regular expression: ")) << badPattern.err;
}

// code --pattern and link --match choose among what the mail holds; ls takes
// the waits' filters.
TEST_F(MailCli, PatternsChooseAndListingFilters) {
  auto a = newAccount("a");
  std::string address = initAccount(a, "chooser")["addresses"][0];
  std::string alias = runJson(a, {"alias", "--label", "shop"})["address"];
  inject({{"to", address},
          {"from", "News <news@paper.example>"},
          {"subject", "Today"},
          {"text", "Read https://paper.example/view-online and https://paper.example/unsubscribe"}});
  std::string order = inject({{"to", alias},
                              {"from", "Shop <hi@shop.example>"},
                              {"subject", "Order 12345678: sign in"},
                              {"text",
                               "Track https://t.shop.example/pixel.gif then sign in: "
                               "https://shop.example/login?t=abc. Code G-582044."}});
  // The mail has a tracking link before the sign-in link, so taking the first link would fail
  // here. The full stop that ends the sentence must not become part of the result.
  auto action = run(a, {"link", "--from", "shop", "--after", "beginning", "--timeout", "1"});
  EXPECT_EQ(action.out, "https://shop.example/login?t=abc\n") << action.err;
  // The pattern is tried on each link by itself: "$" matches at the end of the unsubscribe link,
  // and the view-online link before it is passed over.
  auto matched = run(a, {"link", "--match", "unsubscribe$", "--after", "beginning", "--timeout", "1"});
  EXPECT_EQ(matched.out, "https://paper.example/unsubscribe\n") << matched.err;
  auto code = run(a, {"code", "--after", "beginning", "--timeout", "1"});
  EXPECT_EQ(code.out, "G-582044\n") << code.err;  // the order number is none
  // When the pattern has a group, only the group is printed: G-582044 gives 582044.
  auto group = run(a, {"code", "--pattern", "G-([0-9]+)", "--after", "beginning", "--timeout", "1"});
  EXPECT_EQ(group.out, "582044\n") << group.err;

  EXPECT_EQ(runJson(a, {"ls"})["messages"].size(), 2u);
  auto toAlias = runJson(a, {"ls", "--to", alias});
  ASSERT_EQ(toAlias["messages"].size(), 1u);
  EXPECT_EQ(toAlias["messages"][0]["id"], order);
  // Sender and subject match without regard to case, and on part of the text.
  EXPECT_EQ(runJson(a, {"ls", "--from", "PAPER.example", "--subject", "today"})["messages"].size(), 1u);
  // Filters combine: one message fits the sender and the other fits the subject, but none fits
  // both.
  EXPECT_EQ(runJson(a, {"ls", "--from", "paper", "--subject", "order"})["messages"].size(), 0u);
  // Both messages match this recipient, so the limit of 1 must yield the newer one.
  EXPECT_EQ(runJson(a, {"ls", "--to", "sandbox.test", "--limit", "1"})["messages"][0]["id"], order);
}

// The whole request list is compared, so a single extra poll fails the test. The mailbox is empty,
// so the look-up finds no cursor and the holds carry no "after" parameter.
TEST_F(MailCli, WaitNeverPollsFasterThanTheHold) {
  auto a = newAccount("a");
  initAccount(a);
  ASSERT_TRUE(sandbox_->clearRequests());
  auto r = run(a, {"wait", "--timeout", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillbox: timed out waiting for mail: no new mail since the wait began\n");
  // The cursor look-up, then holds of 2 s and 1 s.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/messages?limit=1", "GET /v1/messages?wait=2",
                                                 "GET /v1/messages?wait=1"}));
}

TEST_F(MailCli, WaitCodeAndLinkTakeDurations) {
  auto a = newAccount("a");
  std::string address = initAccount(a)["addresses"][0];
  ASSERT_TRUE(sandbox_->clearRequests());
  auto r = run(a, {"wait", "--timeout", "3s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillbox: timed out waiting for mail: no new mail since the wait began\n");
  // Three seconds, as "--timeout 3" waits them.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/messages?limit=1", "GET /v1/messages?wait=2",
                                                 "GET /v1/messages?wait=1"}));

  // One message holds both a code and a link, so it serves both commands. It is already there, so
  // the long timeouts below are only upper bounds.
  inject({{"to", address},
          {"from", "x@y.example"},
          {"subject", "Code"},
          {"text", "Your code is 271828, or sign in at https://y.example/in"}});
  auto code = run(a, {"code", "--after", "beginning", "--timeout", "1m30s"});
  EXPECT_EQ(code.status, 0) << code.err;
  EXPECT_EQ(code.out, "271828\n");
  auto link = run(a, {"link", "--timeout", "2h", "--after", "beginning"});
  EXPECT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(link.out, "https://y.example/in\n");
  auto soon = run(a, {"link", "--timeout", "soon"});
  EXPECT_EQ(soon.status, 2);
  // Only the start is compared, because the usage text of the command follows.
  EXPECT_EQ(soon.err.rfind("invalid value \"soon\" for flag -timeout: parse error\nUsage of link:\n", 0), 0u)
      << soon.err;
}

TEST_F(MailCli, LocationsThatAreNoURLSendNothing) {
  auto a = newAccount("a");
  initAccount(a);
  // This account is never initialised, so it has no key file, and the init case below can show
  // that a refused location creates none.
  auto b = newAccount("b");
  const std::string hostPort = sandbox_->baseUrl().substr(std::string("http://").size());  // 127.0.0.1:PORT
  ASSERT_TRUE(sandbox_->clearRequests());
  // Connections are counted apart from requests, because one opened without a request would leave
  // the request log empty.
  ASSERT_TRUE(sandbox_->clearConnections());
  const struct {
    Account who;
    const char* variable;
    std::string value;
    std::vector<std::string> args;
  } cases[] = {
      {a, "QUILLBOX_URL", hostPort, {"whoami"}},
      {b, "QUILLBOX_URL", hostPort, {"init", "bob"}},
      {a, "QUILLBOX_URL", "http://" + hostPort + " /", {"ls"}},
      {a, "QUILLBOX_MINT", hostPort + "/mint", {"wallet", "setup"}},
      {a, "QUILLBOX_COINPERCH_URL", hostPort + "/coinperch", {"wallet", "setup"}},
  };
  // Four values lack the scheme; the third has one but holds a space before the final slash. Each
  // error must name the variable and quote the value as given.
  for (const auto& c : cases) {
    auto r = run(c.who, c.args, "", {{c.variable, c.value}});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.out, "") << c.value;
    EXPECT_EQ(r.err.rfind(std::string("quillbox: ") + c.variable + " \"" + c.value + "\" is not a URL: ", 0), 0u)
        << r.err;
  }
  EXPECT_EQ(targets(), std::vector<std::string>{});
  EXPECT_EQ(*sandbox_->connections(), 0);
  // The location is checked before anything is written: init leaves no key behind, and wallet
  // setup leaves no wallet file.
  EXPECT_FALSE(std::filesystem::exists(b.keyFile));
  EXPECT_FALSE(std::filesystem::exists(a.walletFile));
}

TEST_F(MailCli, PaidSendAndStorage) {
  auto a = newAccount("a");
  auto b = newAccount("b");
  initAccount(a, "sender");
  std::string to = initAccount(b, "receiver")["addresses"][0];

  // First mail to a new recipient: 402 with the invoice on standard output.
  auto refused = run(a, {"send", "--to", to, "--subject", "Hi & <bye>"}, "line one\nline two\n");
  EXPECT_EQ(refused.status, 1);
  auto invoice = json::parse(refused.out);
  EXPECT_EQ(refused.out.back(), '\n');
  EXPECT_EQ(refused.err, "quillbox: quillbox: 402 payment required\n");
  std::string paymentID = invoice["payment_id"];

  auto status = runJson(a, {"invoice", paymentID});
  EXPECT_EQ(status["id"], paymentID);
  EXPECT_EQ(status["amount_sats"], 21);
  // The sandbox marks the invoice paid, standing in for a Lightning payment, so this test needs no
  // wallet.
  ASSERT_TRUE(sandbox_->payInvoice(paymentID));
  EXPECT_EQ(runJson(a, {"invoice", paymentID})["status"], "paid");

  // The same command and body again, now with the payment id, which is how a paid invoice is tied
  // to its send.
  auto sent =
      run(a, {"send", "--to", to, "--subject", "Hi & <bye>", "--payment-id", paymentID}, "line one\nline two\n");
  ASSERT_EQ(sent.status, 0) << sent.err;
  auto result = json::parse(sent.out);
  EXPECT_FALSE(result["message_id"].get<std::string>().empty());
  EXPECT_EQ(result["results"][0]["to"], to);
  EXPECT_TRUE(result["results"][0]["ok"]);

  auto inbox = runJson(b, {"ls"});
  // Exactly one message shows that the refused first attempt delivered nothing.
  ASSERT_EQ(inbox["messages"].size(), 1u);
  EXPECT_EQ(inbox["messages"][0]["subject"], "Hi & <bye>");
  auto body = runJson(b, {"read", inbox["messages"][0]["id"]});
  EXPECT_EQ(body["text"], "line one\nline two\n");  // the body read from standard input, untrimmed

  // Storage purchase: 402, pay, again with the payment id.
  auto buy = run(a, {"storage", "--days", "90"});
  EXPECT_EQ(buy.status, 1);
  std::string storageInvoice = json::parse(buy.out)["payment_id"];
  ASSERT_TRUE(sandbox_->payInvoice(storageInvoice));
  auto bought = runJson(a, {"storage", "--days", "90", "--payment-id", storageInvoice});
  EXPECT_EQ(bought["retention_days"], 90);
  EXPECT_EQ(bought["payment_id"], storageInvoice);
}

TEST_F(MailCli, SendWithoutRecipientsIsTheServicesCall) {
  auto a = newAccount("a");
  initAccount(a);
  ASSERT_TRUE(sandbox_->clearRequests());
  auto r = run(a, {"send", "--text", "x"});
  EXPECT_EQ(r.status, 1);
  auto log = requestLog();
  // Fatal, because the next line indexes the first entry. One request also shows that the command
  // left the decision about missing recipients to the service.
  ASSERT_EQ(log.size(), 1u);
  // The logged body is compared as text, which fixes the field order, the null for no recipients
  // and the empty subject.
  EXPECT_EQ(log[0]["body"], R"({"to":null,"subject":"","text":"x"})");
}

}  // namespace
}  // namespace qb::testing
