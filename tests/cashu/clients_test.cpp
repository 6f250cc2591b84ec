// The mint and Lightning-address clients: exact requests, and how answers and
// refusals are read.
#include <gtest/gtest.h>

#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "cashu/coinperch.h"
#include "cashu/mint.h"
#include "nlohmann/json.hpp"
#include "support/fake_transport.h"

namespace qb::cashu {
namespace {

using qb::testing::FakeTransport;

// Each test gets its own FakeTransport, shared between the fixture and the client. A test queues
// answers through fake, the client takes them in the order queued, and the requests it sent are
// then read back from fake->requests.
class MintClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeTransport>();
    // The address ends in three slashes to show that NewMint cuts them all: the URLs expected
    // below read ".../Bitcoin/v1/...", with the path's capital letter kept.
    mint = Mint::NewMint("https://mint.test/Bitcoin///");
    // This must follow the assignment above, which replaces the whole client, its transport
    // included.
    mint.HTTP.transport = fake;
  }
  std::shared_ptr<FakeTransport> fake;
  Mint mint;
  Context ctx = Context::background();
};

TEST_F(MintClient, BuildsEveryRequestExactly) {
  // The values hold "<", ">" and "&" so that the bodies below show how these are escaped, and one
  // amount is 0 to show that a zero is written and not left out.
  std::vector<BlindedMessage> outs{{1, "01ab", "02<b>"}, {0, "01ab", "03cc"}};
  std::vector<Proof> ins{{8, "01ab", "s&1", "02dd"}};
  // One answer for each of the nine calls below. An empty object is enough for the calls that are
  // asserted, since absent lists read as empty; Keys is the exception, as it fails when the asked
  // id is not returned, so its result is dropped and just its request is looked at.
  for (int i = 0; i < 9; ++i) fake->reply(200, "{}");
  ASSERT_TRUE(mint.Keysets(ctx));
  (void)mint.Keys(ctx, "01ab");
  // An empty signature leaves the "signature" member out of the body, while "abcd" in the next
  // call adds it after the quote.
  ASSERT_TRUE(mint.MintTokens(ctx, "q1", outs, ""));
  ASSERT_TRUE(mint.MintTokens(ctx, "q1", outs, "abcd"));
  ASSERT_TRUE(mint.Swap(ctx, ins, outs));
  ASSERT_TRUE(mint.NewMeltQuote(ctx, "lnbc1"));
  // With no change outputs the body still carries "outputs":[], not a missing member or null.
  ASSERT_TRUE(mint.Melt(ctx, "mq", ins, {}));
  ASSERT_TRUE(mint.CheckState(ctx, {"02aa", "02bb"}));
  ASSERT_TRUE(mint.Restore(ctx, outs));

  struct Want {
    const char* method;
    const char* url;
    const char* body;
  } want[] = {
      {"GET", "https://mint.test/Bitcoin/v1/keysets", ""},
      {"GET", "https://mint.test/Bitcoin/v1/keys/01ab", ""},
      {"POST", "https://mint.test/Bitcoin/v1/mint/bolt11",
       R"({"outputs":[{"amount":1,"id":"01ab","B_":"02\u003cb\u003e"},{"amount":0,"id":"01ab","B_":"03cc"}],"quote":"q1"})"},
      {"POST", "https://mint.test/Bitcoin/v1/mint/bolt11",
       R"({"outputs":[{"amount":1,"id":"01ab","B_":"02\u003cb\u003e"},{"amount":0,"id":"01ab","B_":"03cc"}],"quote":"q1","signature":"abcd"})"},
      {"POST", "https://mint.test/Bitcoin/v1/swap",
       R"({"inputs":[{"amount":8,"id":"01ab","secret":"s\u00261","C":"02dd"}],"outputs":[{"amount":1,"id":"01ab","B_":"02\u003cb\u003e"},{"amount":0,"id":"01ab","B_":"03cc"}]})"},
      {"POST", "https://mint.test/Bitcoin/v1/melt/quote/bolt11", R"({"request":"lnbc1","unit":"sat"})"},
      {"POST", "https://mint.test/Bitcoin/v1/melt/bolt11",
       R"({"inputs":[{"amount":8,"id":"01ab","secret":"s\u00261","C":"02dd"}],"outputs":[],"quote":"mq"})"},
      {"POST", "https://mint.test/Bitcoin/v1/checkstate", R"({"Ys":["02aa","02bb"]})"},
      {"POST", "https://mint.test/Bitcoin/v1/restore",
       R"({"outputs":[{"amount":1,"id":"01ab","B_":"02\u003cb\u003e"},{"amount":0,"id":"01ab","B_":"03cc"}]})"},
  };
  // An ASSERT, because the loop below indexes the requests by the size of this table and would
  // read past the end if a call had sent nothing.
  ASSERT_EQ(fake->requests.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& r = fake->requests[i];
    EXPECT_EQ(r.method, want[i].method) << i;
    EXPECT_EQ(r.url, want[i].url) << i;
    EXPECT_EQ(r.body, want[i].body) << i;
    EXPECT_EQ(fake->header(i, "User-Agent"), "quillbox-wallet");
    // The header goes with a body: the two GET requests must not carry it, the seven POST requests
    // must.
    EXPECT_EQ(fake->hasHeader(i, "Content-Type"), r.body.size() > 0) << i;
    if (!r.body.empty()) {
      EXPECT_EQ(fake->header(i, "Content-Type"), "application/json");
    }
    EXPECT_EQ(r.timeout, std::chrono::seconds(90));
    // The answer limit is 4 MiB, that is 4,194,304 bytes.
    EXPECT_EQ(r.maxBody, 4u * 1024 * 1024);
  }
}

TEST_F(MintClient, ReadsAnswers) {
  fake->reply(
      200,
      R"({"keysets":[{"id":"00x","unit":"sat","active":false},{"id":"01y","unit":"sat","active":true,"input_fee_ppk":100}]})");
  auto ks = mint.Keysets(ctx);
  ASSERT_TRUE(ks);
  ASSERT_EQ(ks->size(), 2u);
  EXPECT_EQ((*ks)[1].InputFeePPK, 100u);

  // Keys: the entry whose id equals the asked one byte for byte.
  fake->reply(
      200,
      R"({"keysets":[{"id":"01AB","unit":"sat","keys":{}},{"id":"01ab","unit":"sat","keys":{"1":"02aa"},"final_expiry":5}]})");
  // The entry "01AB" comes first and has no keys, so a match that ignored case would pick it and
  // the lookup of "1" below would throw.
  auto k = mint.Keys(ctx, "01ab");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Keys.at("1"), "02aa");
  EXPECT_EQ(k->FinalExpiry, 5);
  fake->reply(200, R"({"keysets":[{"id":"01AB"}]})");
  // With just the other spelling in the answer the call fails, and the error names the id that was
  // asked.
  EXPECT_EQ(mint.Keys(ctx, "01ab").error().text(), "mint: keyset 01ab not returned");

  // States: each Y asked is named at most once; an answer that names one
  // twice (whatever the two say) or names one not asked is refused whole.
  fake->reply(200, R"({"states":[{"Y":"b","state":"SPENT"},{"Y":"a","state":"UNSPENT"}]})");
  // The answer gives b before a and says nothing of c. The result is looked up by Y, so order does
  // not matter, and a Y without an answer is simply absent from the map; callers must check for it
  // before using at().
  auto st = mint.CheckState(ctx, {"a", "b", "c"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->at("a"), ProofState::Unspent);
  EXPECT_EQ(st->at("b"), ProofState::Spent);
  EXPECT_FALSE(st->contains("c"));
  for (const char* lie :
       {R"({"states":[{"Y":"a","state":"SPENT"},{"Y":"b","state":"SPENT"},{"Y":"a","state":"UNSPENT"}]})",
        R"({"states":[{"Y":"a","state":"SPENT"},{"Y":"a","state":"SPENT"}]})",
        R"({"states":[{"Y":"a","state":"SPENT"},{"Y":"z","state":"UNSPENT"}]})"}) {
    fake->reply(200, lie);
    auto refused = mint.CheckState(ctx, {"a", "b"});
    ASSERT_FALSE(refused) << lie;
    // Searching backwards from position 0 finds the text there or nowhere, so this is a test for a
    // prefix; what follows the prefix may differ between the three answers.
    EXPECT_EQ(refused.error().text().rfind("mint: the state answer names ", 0), 0u) << refused.error().text();
  }

  // Restore: "promises" stands in for empty "signatures".
  fake->reply(200, R"({"outputs":[{"amount":1,"id":"01","B_":"02"}],"promises":[{"amount":4,"id":"01","C_":"03"}]})");
  auto rs = mint.Restore(ctx, {});
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->Signatures.size(), 1u);
  EXPECT_EQ(rs->Signatures[0].Amount, 4u);
  // When both lists are filled, "signatures" wins: the amount read is 2, not the 4 from
  // "promises".
  fake->reply(200, R"({"outputs":[],"signatures":[{"amount":2,"C_":"03"}],"promises":[{"amount":4,"C_":"03"}]})");
  EXPECT_EQ(mint.Restore(ctx, {})->Signatures.at(0).Amount, 2u);

  fake->reply(
      200,
      R"({"quote":"mq","amount":20,"fee_reserve":2,"state":"PAID","expiry":9,"payment_preimage":"pp","change":[{"amount":1,"id":"01","C_":"02"}]})");
  auto mq = mint.Melt(ctx, "mq", {}, {});
  ASSERT_TRUE(mq);
  EXPECT_EQ(mq->State, MeltQuoteState::Paid);
  EXPECT_EQ(mq->Change.size(), 1u);
}

// A refusal reads "mint: <status> <detail> (code <code>)". The detail is used when it is a string;
// otherwise the body stands in for it with outer whitespace trimmed, as the 502 and the numeric
// detail show. A code that is absent or not a number reads as 0. Status 300 is refused as well,
// even though its body parses.
TEST_F(MintClient, RefusalsAndBadAnswers) {
  struct Case {
    long status;
    std::string body;
    std::string text;
    std::int64_t code;
  } cases[] = {
      {400, R"({"detail":"Token already spent.","code":11001})", "mint: 400 Token already spent. (code 11001)", 11001},
      {502, "  <html>Bad Gateway</html>\n", "mint: 502 <html>Bad Gateway</html> (code 0)", 0},
      {400, R"({"detail":5,"code":20008})", R"(mint: 400 {"detail":5,"code":20008} (code 20008))", 20008},
      {404, "", "mint: 404  (code 0)", 0},
      {300, R"({"code":"x","detail":"moved"})", "mint: 300 moved (code 0)", 0},
  };
  for (const auto& c : cases) {
    fake->reply(c.status, c.body);
    auto r = mint.Keysets(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // The status and code must also be reachable as a typed error, so that callers need not pick
    // them out of the text.
    const auto* me = r.error().find<MintError>();
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->Status, c.status);
    EXPECT_EQ(me->Code, c.code);
    // Wrapping adds context in front of the error, and the code must still be found beneath it:
    // 11001 stays 11001 after "claim q: ".
    EXPECT_EQ(mintErrorCode(Error::wrap("claim q: ", r.error())), c.code);
  }
  fake->reply(204, "");
  EXPECT_FALSE(mint.NewMeltQuote(ctx, "x"));  // no body is not a quote
  // The status is good but the member has the wrong type, which must fail instead of reading as an
  // empty list.
  fake->reply(200, R"({"signatures":"nope"})");
  EXPECT_FALSE(mint.Swap(ctx, {}, {}));
  // A failure of the transport itself comes back with its text unchanged, without the "mint: "
  // prefix that marks an answer from the mint.
  fake->replyWith([](const HttpRequest&) -> Result<HttpResponse> { return fail("Post \"x\": connection refused"); });
  EXPECT_EQ(mint.Swap(ctx, {}, {}).error().text(), "Post \"x\": connection refused");
}

// The client is built afresh for each test from a fixed key, and SetUp only puts the fake
// transport into it. The static helpers take the signed event out of a request header and build
// pages of quotes to answer with.
class CoinperchClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeTransport>();
    cp.HTTP.transport = fake;
  }
  // The event inside an Authorization value.
  static nlohmann::json event(const std::string& auth) {
    EXPECT_EQ(auth.rfind("Nostr ", 0), 0u);
    auto raw = base64Decode(auth.substr(6));
    EXPECT_TRUE(raw);
    return nlohmann::json::parse(std::string(raw->begin(), raw->end()));
  }
  static std::string tag(const nlohmann::json& ev, const std::string& name) {
    for (const auto& t : ev["tags"])
      if (t[0] == name) return t[1];
    return "<none>";
  }
  // Builds an answer of n quotes with running ids: page(20, 100) holds q100 to q119.
  static std::string page(int n, int from) {
    nlohmann::json qs = nlohmann::json::array();
    for (int i = 0; i < n; ++i)
      qs.push_back({{"mintUrl", "m"}, {"quoteId", "q" + std::to_string(from + i)}, {"amount", 1}, {"state", "PAID"}});
    return nlohmann::json{{"error", false}, {"data", {{"quotes", qs}}}}.dump();
  }
  static constexpr const char* kKey = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
  std::shared_ptr<FakeTransport> fake;
  Coinperch cp = Coinperch::NewCoinperch("https://cp.test//", *nostr::SecretKey::parse(kKey));
  Context ctx = Context::background();
};

TEST_F(CoinperchClient, RequestsAndTheirSignatures) {
  fake->reply(200, R"({"error":false,"data":{"user":{"pubkey":"p","mintUrl":"https://m/","lockQuote":true}}})");
  // An answer without "data" is enough for the two setters, while User needs it, as the last case
  // of Refusals shows.
  fake->reply(200, R"({"error":false})");
  fake->reply(200, R"({"error":false})");
  auto u = cp.User(ctx);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->MintURL, "https://m") << "the trailing \"/\" is cut as the answer is read";
  EXPECT_TRUE(u->LockQuote);
  ASSERT_TRUE(cp.SetMint(ctx, "https://mint/<x>"));
  ASSERT_TRUE(cp.SetLock(ctx));

  const auto& rs = fake->requests;
  EXPECT_EQ(rs[0].url, "https://cp.test/api/v2/user/info");
  EXPECT_EQ(rs[0].body, "");
  EXPECT_FALSE(fake->hasHeader(0, "Content-Type"));
  EXPECT_EQ(rs[1].method, "PATCH");
  EXPECT_EQ(rs[1].url, "https://cp.test/api/v2/user/mint");
  EXPECT_EQ(rs[1].body, R"({"mint_url":"https://mint/\u003cx\u003e"})");
  EXPECT_EQ(rs[2].body, R"({"lockQuotes":true})");
  EXPECT_EQ(fake->header(2, "Content-Type"), "application/json");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fake->header(i, "User-Agent"), "quillbox-wallet");
    EXPECT_EQ(rs[i].timeout, std::chrono::seconds(30));
    auto ev = event(fake->header(i, "Authorization"));
    // 27235 is the event kind that NIP-98 gives to HTTP authorization.
    EXPECT_EQ(ev["kind"], 27235);
    EXPECT_EQ(tag(ev, "method"), rs[i].method);
    EXPECT_EQ(tag(ev, "u"), rs[i].url);
    EXPECT_EQ(tag(ev, "nonce"), "<none>");
    // The payload tag is the SHA-256 of the body exactly as sent, escapes included, so the body
    // must be final before it is signed. A request without a body carries no such tag.
    std::string payload = rs[i].body.empty() ? "<none>" : hexEncode(sha256(rs[i].body).data(), 32);
    EXPECT_EQ(tag(ev, "payload"), payload);
  }
}

TEST_F(CoinperchClient, QuotesArePagedAndTheQueryIsNotSigned) {
  // Paging goes on while pages are full: 50, 50 and then 20 make 120 quotes, and the short third
  // page ends it without a fourth request. The offsets are 0, 50 and 100.
  fake->reply(200, page(50, 0));
  fake->reply(200, page(50, 50));
  fake->reply(200, page(20, 100));
  auto qs = cp.Quotes(ctx, 0);
  ASSERT_TRUE(qs);
  EXPECT_EQ(qs->size(), 120u);
  EXPECT_EQ(qs->back().QuoteID, "q119");
  ASSERT_EQ(fake->requests.size(), 3u);
  EXPECT_EQ(fake->requests[2].url, "https://cp.test/api/v2/wallet/quotes?limit=50&offset=100");
  EXPECT_EQ(tag(event(fake->header(2, "Authorization")), "u"), "https://cp.test/api/v2/wallet/quotes");

  fake->requests.clear();
  // Exactly 50 quotes need a second request, since a full page does not tell whether more follow;
  // the empty page at offset 50 ends it.
  fake->reply(200, page(50, 0));
  fake->reply(200, page(0, 0));
  EXPECT_EQ(cp.Quotes(ctx, 7)->size(), 50u);
  ASSERT_EQ(fake->requests.size(), 2u);
  EXPECT_EQ(fake->requests[1].url, "https://cp.test/api/v2/wallet/quotes?limit=50&offset=50&since=7");

  fake->requests.clear();
  fake->reply(200, page(3, 0));
  // A negative time leaves "since" out of the query, as 0 did above; 7 put it in.
  ASSERT_TRUE(cp.Quotes(ctx, -5));
  EXPECT_EQ(fake->requests[0].url, "https://cp.test/api/v2/wallet/quotes?limit=50&offset=0");
}

TEST_F(CoinperchClient, AServiceRepeatingItsPageIsNotFollowedForEver) {
  // Three answers are queued although two requests are expected, so a client that kept asking
  // would get another full page and show up in the count. The second page brings no new id, which
  // ends the paging and leaves 50 quotes, not 100.
  for (int i = 0; i < 3; ++i) fake->reply(200, page(50, 0));
  auto qs = cp.Quotes(ctx, 0);
  ASSERT_TRUE(qs);
  EXPECT_EQ(qs->size(), 50u);
  EXPECT_EQ(fake->requests.size(), 2u);
}

TEST_F(CoinperchClient, Refusals) {
  // The text names the method, path and status, then the answer's message, or the trimmed body
  // when there is no message. An "error" of true is a refusal even with status 200.
  struct Case {
    long status;
    std::string body;
    std::string text;
  } cases[] = {
      {200, R"({"error":true,"message":"nope"})", "coinperch GET /api/v2/user/info: 200 nope"},
      {401, "", "coinperch GET /api/v2/user/info: 401 "},
      {401, " unauthorized\n", "coinperch GET /api/v2/user/info: 401 unauthorized"},
      {500, R"({"error":true})", R"(coinperch GET /api/v2/user/info: 500 {"error":true})"},
      {200, R"({"error":false})", "coinperch GET /api/v2/user/info: the answer holds no data"},
  };
  for (const auto& c : cases) {
    fake->reply(c.status, c.body);
    auto r = cp.User(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // One quote whose amount is not a number fails the whole call; it is not skipped.
  fake->reply(200, R"({"error":false,"data":{"quotes":[{"amount":"x"}]}})");
  EXPECT_FALSE(cp.Quotes(ctx, 0));
}

}  // namespace
}  // namespace qb::cashu
