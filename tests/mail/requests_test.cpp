// What the client puts on the wire for each operation, and how it reads the
// answers: paths, queries, bodies byte for byte, escaping, decoding rules.
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "mail/fake_service.h"

namespace qb::mail {
namespace {

using testing::FakeTransport;
using testing::header;
using testing::Service;

// Runs the real client against a scripted transport and compares both ends of an exchange as text:
// the request the fake recorded, and the answer encoded back to JSON or read from the result's
// fields. Replies must be queued before the call and are used up in order, one per request. The
// table tests build a new Service for each row, so request numbers start at 0 and no reply is left
// over from the row before. Mailbox creation is the one call here that takes two requests, and its
// tests also decode the signed event in the second.
const Context kCtx = Context::background();

// One call and the request it must cause. The calls drop their results, so a row says nothing
// about how the answer is read.
struct WireCase {
  const char* name;
  std::function<void(const Client&)> call;
  const char* method;
  // Path and query as sent, after escaping, without the base URL.
  const char* target;
  const char* body;  // "" when none is sent
};

// The rows also fix what happens to empty values: CreateAlias, SetLightning and BuyStorage send
// them as "", Send leaves out its empty trailing fields but keeps subject and text, and a missing
// recipient list becomes null.
TEST(Wire, EveryOperationSendsItsExactRequest) {
  using V = std::vector<std::string>;
  const WireCase cases[] = {
      {"mailbox", [](const Client& c) { (void)c.Mailbox(kCtx); }, "GET", "/v1/mailbox", ""},
      {"alias defaults", [](const Client& c) { (void)c.CreateAlias(kCtx, 24, "", ""); }, "POST", "/v1/aliases",
       R"({"allow_from":"","label":"","ttl_hours":24})"},
      {"alias with html-ish label", [](const Client& c) { (void)c.CreateAlias(kCtx, 2, "a.com,b.org", "<x> & y"); },
       "POST", "/v1/aliases", R"({"allow_from":"a.com,b.org","label":"\u003cx\u003e \u0026 y","ttl_hours":2})"},
      {"aliases", [](const Client& c) { (void)c.Aliases(kCtx); }, "GET", "/v1/aliases", ""},
      {"outbox", [](const Client& c) { (void)c.Outbox(kCtx); }, "GET", "/v1/outbox", ""},
      {"storage", [](const Client& c) { (void)c.Storage(kCtx); }, "GET", "/v1/storage", ""},
      {"lightning empty", [](const Client& c) { (void)c.SetLightning(kCtx, ""); }, "PUT", "/v1/lightning",
       R"({"address":""})"},
      {"lightning", [](const Client& c) { (void)c.SetLightning(kCtx, "me@coinperch.app"); }, "PUT", "/v1/lightning",
       R"({"address":"me@coinperch.app"})"},
      {"list bare", [](const Client& c) { (void)c.Messages(kCtx, "", 0, 0); }, "GET", "/v1/messages?", ""},
      {"list all params", [](const Client& c) { (void)c.Messages(kCtx, "abc", 1, 30); }, "GET",
       "/v1/messages?after=abc&limit=1&wait=30", ""},
      {"list negatives dropped", [](const Client& c) { (void)c.Messages(kCtx, "a b+c/\xc3\xa9", -1, -5); }, "GET",
       "/v1/messages?after=a+b%2Bc%2F%C3%A9", ""},
      {"list wait only", [](const Client& c) { (void)c.Messages(kCtx, "", 0, 7); }, "GET", "/v1/messages?wait=7", ""},
      {"read escaped", [](const Client& c) { (void)c.Message(kCtx, "x/y z;?,#:@$&+=~", false); }, "GET",
       "/v1/messages/x%2Fy%20z%3B%3F%2C%23:@$&+=~", ""},
      {"read html", [](const Client& c) { (void)c.Message(kCtx, "id1", true); }, "GET", "/v1/messages/id1?html=1", ""},
      {"delete", [](const Client& c) { (void)c.DeleteMessage(kCtx, "a%b"); }, "DELETE", "/v1/messages/a%25b", ""},
      {"send minimal", [](const Client& c) { (void)c.Send(kCtx, std::nullopt, "s", "t", "", "", "", ""); }, "POST",
       "/v1/send", R"({"to":null,"subject":"s","text":"t"})"},
      {"send full keeps field order",
       [](const Client& c) {
         (void)c.Send(kCtx, V{"a@x", "b@y"}, "Hi", "body", "Ann", "r@x", "<m1>", "pay1");
       },
       "POST", "/v1/send",
       R"({"to":["a@x","b@y"],"subject":"Hi","text":"body","from_name":"Ann","reply_to":"r@x","in_reply_to":"\u003cm1\u003e","payment_id":"pay1"})"},
      {"send repeated with payment", [](const Client& c) { (void)c.Send(kCtx, V{"a@x"}, "", "", "", "", "", "p"); },
       "POST", "/v1/send", R"({"to":["a@x"],"subject":"","text":"","payment_id":"p"})"},
      {"buy storage default", [](const Client& c) { (void)c.BuyStorage(kCtx, 90, 1, ""); }, "POST", "/v1/storage",
       R"({"days":90,"months":1,"payment_id":""})"},
      {"buy storage paid", [](const Client& c) { (void)c.BuyStorage(kCtx, 365, 3, "inv_7"); }, "POST", "/v1/storage",
       R"({"days":365,"months":3,"payment_id":"inv_7"})"},
      {"invoice escaped", [](const Client& c) { (void)c.InvoiceStatus(kCtx, "in/v 1"); }, "GET",
       "/v1/invoices/in%2Fv%201", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Service s;
    tc.call(s.client);
    ASSERT_EQ(s.fake->requests.size(), 1u);
    // The reference points into the fake's own list, so it is valid only while s lives and no
    // further request is recorded.
    const HttpRequest& r = s.fake->requests[0];
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(s.fake->target(0), tc.target);
    EXPECT_EQ(r.body, tc.body);
    // Compares two yes-or-no answers: the header must be there exactly when the row expects a
    // body. An empty C string has '\0' as its first character.
    EXPECT_EQ(header(r, "Content-Type").has_value(), *tc.body != '\0');
    auto auth = header(r, "Authorization");
    ASSERT_TRUE(auth.has_value());
    // rfind with start 0 can match only at the front, so this is a prefix test. The token after
    // the scheme is left to authEvent.
    EXPECT_EQ(auth->rfind("Nostr ", 0), 0u);
  }
}

TEST(Wire, PathSegmentEscaping) {
  // Escaping goes byte by byte: é gives %C3%A9, and the lone byte \xff, which is not valid UTF-8,
  // still gives %FF. The row with \x00 passes its length of 3, as a plain C string would end at
  // the first byte.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-_.~$&+=:@", "AZaz09-_.~$&+=:@"},
      {"/", "%2F"},
      {"?", "%3F"},
      {";", "%3B"},
      {",", "%2C"},
      {" ", "%20"},
      {"%", "%25"},
      {"#!'()*", "%23%21%27%28%29%2A"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePathSegment(in), want) << in;
}

TEST(Wire, QueryComponentEscaping) {
  // Stricter than the path form: $, &, +, = , : and @ are escaped too. A literal + must become
  // %2B, since + stands for a space here, and a bare & or = would split the parameter.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"+", "%2B"},
      {"&=?#/", "%26%3D%3F%23%2F"},
      {"$:@,;", "%24%3A%40%2C%3B"},
      {"%", "%25"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeQueryComponent(in), want) << in;
}

// How replies are read, shown through the JSON the front end would print.
struct ReadCase {
  const char* name;
  // The operations return different types, so each row turns its result into JSON text and one
  // table can hold them all.
  std::function<Result<std::string>(const Client&)> call;
  const char* reply;
  const char* printed;
};

// Passes a failure on unchanged and encodes a success, so a row that fails to decode shows the
// client's own error.
template <class T>
Result<std::string> printed(Result<T> r) {
  if (!r) return fail(r.error());
  return json::encode(*r);
}

TEST(Replies, DecodingRules) {
  // Absent and null are treated alike for codes and warnings, which print as [], while dkim stays
  // null and an absent time prints as year 1. A listing keeps the difference: no member gives
  // null, an empty array gives []. Member names match in another letter case and unknown ones are
  // ignored.
  const ReadCase cases[] = {
      {"message without codes, warnings or dkim", [](const Client& c) { return printed(c.Message(kCtx, "m", false)); },
       R"({"id":"m","auth":{"spf":"pass"},"size":3})",
       R"({"id":"m","to":"","mail_from":"","from":"","subject":"","received_at":"0001-01-01T00:00:00Z","auth":{"spf":"pass","dkim":null,"aligned":false},"codes":[],"warnings":[],"size":3})"},
      {"message with null codes and warnings, other-case member",
       [](const Client& c) { return printed(c.Message(kCtx, "m", false)); },
       R"({"ID":"m","Subject":"Hi","codes":null,"warnings":null,"received_at":"2026-03-01T10:00:00.250+02:00","unknown":1})",
       R"({"id":"m","to":"","mail_from":"","from":"","subject":"Hi","received_at":"2026-03-01T10:00:00.25+02:00","auth":{"spf":"","dkim":null,"aligned":false},"codes":[],"warnings":[],"size":0})"},
      {"alias without expiry", [](const Client& c) { return printed(c.CreateAlias(kCtx, 1, "", "")); },
       R"({"address":"x@quillbox.app"})",
       R"({"address":"x@quillbox.app","label":"","allow_from":"","expires_at":null,"created_at":"0001-01-01T00:00:00Z"})"},
      {"storage without an end", [](const Client& c) { return printed(c.Storage(kCtx)); },
       R"({"retention_days":30,"default_days":30,"tiers_sats_per_30_days":{"90":100,"365":300}})",
       R"({"retention_days":30,"default_days":30,"tiers_sats_per_30_days":{"365":300,"90":100}})"},
      {"storage with an end", [](const Client& c) { return printed(c.Storage(kCtx)); },
       R"({"retention_days":90,"retention_until":"2027-01-01T00:00:00Z"})",
       R"({"retention_days":90,"default_days":0,"retention_until":"2027-01-01T00:00:00Z"})"},
      {"empty success body", [](const Client& c) { return printed(c.Mailbox(kCtx)); }, "",
       R"({"npub":"","addresses":null,"created_at":"0001-01-01T00:00:00Z","retention_days":0})"},
      {"listing without member", [](const Client& c) { return printed(c.Messages(kCtx, "", 0, 0)); }, R"({"other":[]})",
       "null"},
      {"empty listing", [](const Client& c) { return printed(c.Messages(kCtx, "", 0, 0)); }, R"({"messages":[]})",
       "[]"},
      {"alias listing without member", [](const Client& c) { return printed(c.Aliases(kCtx)); }, "{}", "null"},
      {"alias listing in other case", [](const Client& c) { return printed(c.Aliases(kCtx)); },
       R"({"Aliases":[{"address":"a@x","expires_at":"2026-01-01T00:00:00Z"}]})",
       R"([{"address":"a@x","label":"","allow_from":"","expires_at":"2026-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z"}])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Service s;
    // The tiers in the storage reply come back as "365" before "90" because the keys are ordered
    // as text, not as numbers. A time keeps its offset and loses trailing zeros, so .250+02:00
    // prints as .25+02:00.
    s.fake->reply(200, tc.reply);
    auto got = tc.call(s.client);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.printed);
  }
}

TEST(Replies, WrongTypeFailsDespiteSuccessStatus) {
  // One Service serves all three calls, as each call uses up the reply queued just before it.
  Service s;
  s.fake->reply(200, R"({"npub":"npub1x","retention_days":"30"})");
  EXPECT_FALSE(s.client.Mailbox(kCtx).has_value());
  // A wrong type inside one element fails the whole listing; the client does not return the good
  // part.
  s.fake->reply(200, R"({"messages":[{"id":"a","size":"big"}]})");
  EXPECT_FALSE(s.client.Messages(kCtx, "", 0, 0).has_value());
  s.fake->reply(200, "not json");
  EXPECT_FALSE(s.client.InvoiceStatus(kCtx, "i").has_value());
}

TEST(Replies, RefusalIsAnAPIErrorWithTheBody) {
  Service s;
  const std::string body = R"({"error":"payment required","invoice":"lnbc1","payment_id":"p1"})";
  s.fake->reply(402, body);
  auto r = s.client.BuyStorage(kCtx, 90, 1, "");
  ASSERT_FALSE(r.has_value());
  // The typed error keeps the raw body, so a caller can still read the invoice and payment_id
  // needed to pay and try again. The text shows only the status and the words of the error member.
  const auto* api = r.error().find<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 402);
  EXPECT_EQ(api->Body, body);
  EXPECT_EQ(r.error().text(), "quillbox: 402 payment required");
}

TEST(Replies, DeleteReadsNoBody) {
  Service s;
  // The status alone decides: a body that is not JSON does no harm with 200, while 404 becomes an
  // APIError.
  s.fake->reply(200, "this is not JSON");
  EXPECT_TRUE(s.client.DeleteMessage(kCtx, "m").has_value());
  s.fake->reply(404, R"({"error":"no such message"})");
  auto r = s.client.DeleteMessage(kCtx, "m");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find<APIError>(), nullptr);
}

TEST(Send, DecodesTheBodyWhateverTheStatus) {
  // Send returns a result and an error side by side, and a row may expect both, one or neither.
  // The 502 row has both, so the outcome for each recipient survives a refusal; an empty 200 has
  // neither.
  struct Case {
    const char* name;
    std::function<Result<HttpResponse>(const HttpRequest&)> answer;
    // An empty string differs from nullptr: the 402 answer that is not JSON still gives a result,
    // with no message id in it.
    const char* messageID;  // nullptr: no result
    // Set only for a refusal by the service. A transport failure sets failed but leaves this
    // empty, as its error is no APIError.
    std::optional<long> apiStatus;
    bool failed;
  };
  // Captures by copy, because the returned function runs later, inside the client call, when
  // status and body are gone.
  auto reply = [](long status, std::string body) {
    return [=](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{status, body}; };
  };
  const Case cases[] = {
      {"accepted", reply(200, R"({"message_id":"s1","results":[{"to":"a@x","ok":true}]})"), "s1", std::nullopt, false},
      {"refused with results", reply(502, R"({"error":"all failed","message_id":"s2","results":[]})"), "s2", 502, true},
      {"payment required, not JSON", reply(402, "pay lnbc1 please\n"), "", 402, true},
      {"wrong type ignored", reply(200, R"({"message_id":"s3","paid_sats":"x"})"), "s3", std::nullopt, false},
      {"empty body", reply(200, ""), nullptr, std::nullopt, false},
      {"transport failure", [](const HttpRequest&) -> Result<HttpResponse> { return fail("connection refused"); },
       nullptr, std::nullopt, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Service s;
    // Scripted with a function instead of a fixed reply, since the last row has to fail before
    // there is any HTTP answer.
    s.fake->replyWith(tc.answer);
    auto out = s.client.Send(kCtx, std::vector<std::string>{"a@x"}, "s", "t", "", "", "", "");
    EXPECT_EQ(out.result.has_value(), tc.messageID != nullptr);
    // Checked again because EXPECT_EQ above does not stop the test, and a mismatch there would
    // otherwise dereference an empty result or a null pointer.
    if (out.result && tc.messageID) {
      EXPECT_EQ(out.result->MessageID, tc.messageID);
    }
    EXPECT_EQ(out.error.has_value(), tc.failed);
    const APIError* api = out.error ? out.error->find<APIError>() : nullptr;
    EXPECT_EQ(api != nullptr, tc.apiStatus.has_value());
    if (api && tc.apiStatus) {
      EXPECT_EQ(api->Status, *tc.apiStatus);
    }
  }
}

TEST(Send, PrintedResultLeavesOutEmptyOptionalFields) {
  Service s;
  s.fake->reply(
      200,
      R"({"message_id":"x","from":"f@q","results":[{"to":"a","ok":true,"mx":"","detail":"250","tls":true,"temporary":false,"queued":false}],"paid_sats":0,"payment_id":""})");
  // The reply spells out the optional fields with "", 0 or false, and none of these may be printed
  // again: mx, temporary, queued, paid_sats and payment_id all vanish, while ok, detail and tls
  // stay.
  auto out = s.client.Send(kCtx, std::nullopt, "", "", "", "", "", "");
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(json::encode(*out.result),
            R"({"message_id":"x","from":"f@q","results":[{"to":"a","ok":true,"detail":"250","tls":true}]})");
}

// The event inside a "Nostr <base64>" header value.
json::Value authEvent(const HttpRequest& r) {
  auto h = header(r, "Authorization");
  EXPECT_TRUE(h.has_value());
  // Skips the six characters of "Nostr ", the space included.
  auto raw = base64Decode(std::string_view(*h).substr(6));
  EXPECT_TRUE(raw.has_value());
  auto ev = json::parse(std::string(raw->begin(), raw->end()));
  EXPECT_TRUE(ev.has_value());
  return *ev;
}

std::optional<json::Value> nonceTag(const json::Value& ev) {
  for (const auto& t : ev["tags"]) {
    // The size is tested first, so an empty tag is passed over without reading its first item.
    if (t.size() >= 1 && t[0] == "nonce") return t;
  }
  return std::nullopt;
}

TEST(CreateMailbox, DiscoveryThenProofOfWorkItAnnounces) {
  struct Case {
    const char* name;
    // Discovery is decoded whatever its status, so a 404 whose body is valid JSON does not stop
    // the creation.
    long discoveryStatus;
    const char* discovery;
    // The expected difficulty as text, since event tags hold strings.
    const char* wantTarget;  // nullptr: no proof of work
  };
  const Case cases[] = {
      {"no create_pow", 200, R"({"service":"quillbox"})", nullptr},
      {"zero, and a 404 that still decodes", 404, R"({"create_pow":0})", nullptr},
      {"eight bits", 200, R"({"create_pow":8})", "8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Service s;
    // Queued in the order the client asks: first discovery, then the mailbox request. Swapped, the
    // client would read the mailbox answer as discovery and find no create_pow in it.
    s.fake->reply(tc.discoveryStatus, tc.discovery);
    s.fake->reply(200, R"({"npub":"npub1abc","addresses":["a@quillbox.app"]})");
    auto mb = s.client.CreateMailbox(kCtx, "");
    ASSERT_TRUE(mb.has_value()) << mb.error().text();
    EXPECT_EQ(mb->Npub, "npub1abc");
    ASSERT_EQ(s.fake->requests.size(), 2u);
    EXPECT_EQ(s.fake->requests[0].method, "GET");
    EXPECT_EQ(s.fake->target(0), "/.well-known/quillbox");
    // Discovery is public and goes out unsigned; only the request that creates the mailbox carries
    // the key's signature.
    EXPECT_FALSE(header(s.fake->requests[0], "Authorization").has_value());
    EXPECT_EQ(s.fake->requests[1].method, "POST");
    EXPECT_EQ(s.fake->target(1), "/v1/mailbox");
    EXPECT_EQ(s.fake->requests[1].body, R"({"name":""})");
    auto ev = authEvent(s.fake->requests[1]);
    auto nonce = nonceTag(ev);
    EXPECT_EQ(nonce.has_value(), tc.wantTarget != nullptr);
    if (nonce && tc.wantTarget) {
      // A nonce tag reads name, counter, target, so index 2 is the announced difficulty.
      EXPECT_EQ((*nonce)[2], tc.wantTarget);
      // Eight leading zero bits are two hex digits, so an id that meets the target starts with
      // "00". The counter itself varies and is not compared.
      EXPECT_EQ(ev["id"].get<std::string>().substr(0, 2), "00");
    }
  }
}

TEST(CreateMailbox, BrokenDiscoveryStopsBeforeTheMailboxRequest) {
  Service s;
  s.fake->reply(200, "<html>maintenance</html>");
  EXPECT_FALSE(s.client.CreateMailbox(kCtx, "me").has_value());
  // Without readable discovery the client cannot know whether proof of work is wanted, so it must
  // give up before it asks for a mailbox.
  EXPECT_EQ(s.fake->requests.size(), 1u);
}

TEST(CreateMailbox, SendsTheName) {
  Service s;
  // Queued for discovery only and naming no create_pow. The mailbox request then falls to the
  // fake's default answer, an empty object, which the client accepts as a success.
  s.fake->reply(200, "{}");
  ASSERT_TRUE(s.client.CreateMailbox(kCtx, "ann & co").has_value());
  ASSERT_EQ(s.fake->requests.size(), 2u);
  EXPECT_EQ(s.fake->requests[1].body, R"({"name":"ann \u0026 co"})");
}

}  // namespace
}  // namespace qb::mail
