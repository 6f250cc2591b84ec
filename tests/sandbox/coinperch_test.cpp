// The Lightning-address service as the wallet meets it: its envelope, its
// NIP-98 check ("u" without the query, the method as sent), the user's
// settings, paged quote lists, and payments that become quotes at the
// sandbox mint, locked to the user's key when asked.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/sandbox_process.h"
#include "test_cashu.h"

namespace {

using sbtest::AuthEvent;
using sbtest::Http;
using sbtest::json;
using sbtest::Key;
using sbtest::Response;

// Prefix of each service route used below. It is a plain char pointer, so it must be wrapped in
// std::string before a literal can be added to it.
constexpr const char* kApi = "/coinperch/api/v2";

class CoinperchTest : public ::testing::Test {
 protected:
  // Each test starts its own sandbox process, so settings, payments and injected faults don't
  // carry over between tests and the counts below can be exact. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    auto p = qb::test::SandboxProcess::start();
    ASSERT_TRUE(p) << p.error().text();
    sandbox = std::move(*p);
  }

  // A request signed the way the service wants it: "u" is the URL without
  // the query. `tamper` changes the event before it is signed.
  Response call(const Key& key, const std::string& method, const std::string& target, const std::string& body = "",
                const std::function<void(AuthEvent&)>& tamper = nullptr) {
    Http http(sandbox->baseUrl());
    // Without a '?', find gives npos and substr keeps the whole target. For
    // "/wallet/quotes?limit=50" the signed "u" ends at "quotes", while the request sent below
    // keeps its query.
    AuthEvent ev = sbtest::nip98Event(http.base() + target.substr(0, target.find('?')), method, body);
    // Must come before the signing: the signature then covers the altered event, so a refusal is
    // due to the altered field and not to a broken signature.
    if (tamper) tamper(ev);
    sbtest::sign(ev, key);
    return http.send(method, target, body, {{"Authorization", sbtest::headerValue(ev)}});
  }

  // The EXPECT does not stop the test. If the reply is no JSON object the caller gets a null
  // value, whose fields compare unequal to what is expected, so the caller's own check fails too.
  json user(const Key& key) {
    auto r = call(key, "GET", std::string(kApi) + "/user/info");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.is_object() ? r.json["data"]["user"] : json();
  }

  // Takes the query without its leading '?'. A refused request is recorded as a failure here, so
  // tests that want a refusal use call with expectRefusal instead.
  json page(const Key& key, const std::string& query) {
    auto r = call(key, "GET", std::string(kApi) + "/wallet/quotes?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["error"], false);
    return r.json.is_object() ? r.json["data"]["quotes"] : json::array();
  }

  // The ASSERT leaves only this helper, not the calling test; it keeps the field checks below from
  // indexing a reply that is not a JSON object.
  static void expectRefusal(const Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    ASSERT_TRUE(r.json.is_object()) << r.body;
    EXPECT_EQ(r.json["error"], true);
    EXPECT_FALSE(r.json["message"].get<std::string>().empty());
    EXPECT_TRUE(r.json["data"].is_null());
  }

  std::unique_ptr<qb::test::SandboxProcess> sandbox;
};

TEST_F(CoinperchTest, KeepsTheUsersMintAndLockInItsEnvelope) {
  const Key k = Key::generate();
  // Uses call and not user, because the envelope around the user is checked as well. The key has
  // never been seen before, yet it gets an answer with default settings.
  auto info = call(k, "GET", std::string(kApi) + "/user/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json["error"], false);
  EXPECT_TRUE(info.json["message"].is_string());
  // Compares the whole object, so an extra, missing or renamed field fails as well as a wrong
  // value.
  EXPECT_EQ(info.json["data"]["user"],
            json({{"pubkey", k.pub}, {"mintUrl", sandbox->mintUrl()}, {"lockQuote", false}, {"name", ""}}));

  // The capital letter and the trailing slash are there to show that the URL is stored as given
  // and not normalized. Requests write mint_url and lockQuotes, while answers write mintUrl and
  // lockQuote.
  auto set = call(k, "PATCH", std::string(kApi) + "/user/mint", R"({"mint_url":"http://mint.test/Bitcoin/"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json["error"], false);
  auto lock = call(k, "PATCH", std::string(kApi) + "/user/lock", R"({"lockQuotes":true})");
  EXPECT_EQ(lock.status, 200) << lock.body;
  json u = user(k);
  EXPECT_EQ(u["mintUrl"], "http://mint.test/Bitcoin/");
  EXPECT_EQ(u["lockQuote"], true);
  EXPECT_EQ(user(Key::generate())["lockQuote"], false) << "settings belong to one user";

  // In turn: a mint of the wrong type, a scheme that is not accepted, a missing field, a string in
  // place of a boolean, and an array in place of an object.
  const std::pair<std::string, std::string> bad[] = {
      {"/user/mint", R"({"mint_url":5})"},
      {"/user/mint", R"({"mint_url":"ftp://mint.test"})"},
      {"/user/mint", R"({})"},
      {"/user/lock", R"({"lockQuotes":"yes"})"},
      {"/user/lock", R"([true])"},
  };
  for (const auto& [path, body] : bad) {
    SCOPED_TRACE(path + " " + body);
    expectRefusal(call(k, "PATCH", kApi + path, body), 400);
  }

  // A service that does not apply what it accepts, for set-up checks.
  ASSERT_TRUE(sandbox->setCoinperch({{"apply_lock", false}, {"apply_mint", false}}));
  // A fresh key is needed because k already has changed settings. Both PATCH calls answer 200, and
  // only reading the user back shows that the defaults still stand.
  const Key late = Key::generate();
  EXPECT_EQ(call(late, "PATCH", std::string(kApi) + "/user/lock", R"({"lockQuotes":true})").status, 200);
  EXPECT_EQ(call(late, "PATCH", std::string(kApi) + "/user/mint", R"({"mint_url":"https://m.test"})").status, 200);
  EXPECT_EQ(user(late)["lockQuote"], false);
  EXPECT_EQ(user(late)["mintUrl"], sandbox->mintUrl());
}

TEST_F(CoinperchTest, RefusesFlawedAuthorizationInItsEnvelope) {
  const Key k = Key::generate();
  const std::string base = sandbox->baseUrl();
  const std::string quotes = std::string(kApi) + "/wallet/quotes?limit=50&offset=0";
  // The control for the cases below: the same request, signed correctly, is accepted, so their 401
  // comes from the one field each of them alters.
  EXPECT_EQ(call(k, "GET", quotes).status, 200) << "\"u\" without the query is right";

  struct Case {
    const char* name;
    std::string method, target, body;
    std::function<void(AuthEvent&)> tamper;
  };
  auto setTag = [](const std::string& name, const std::string& value) {
    // Captures by copy because the returned function outlives the arguments, which are often
    // temporaries. It rewrites the value of tags already in the event and adds none.
    return [=](AuthEvent& ev) {
      for (auto& t : ev.tags) {
        if (t[0] == name) t[1] = value;
      }
    };
  };
  const Case cases[] = {
      {"\"u\" with the query", "GET", quotes, "", setTag("u", base + quotes)},
      {"method tag in another case", "GET", quotes, "", setTag("method", "get")},
      {"method tag of another method", "PATCH", std::string(kApi) + "/user/lock", R"({"lockQuotes":true})",
       setTag("method", "POST")},
      {"payload of another body", "PATCH", std::string(kApi) + "/user/lock", R"({"lockQuotes":true})",
       setTag("payload", sbtest::sha256Hex(R"({"lockQuotes":false})"))},
      {"another host", "GET", std::string(kApi) + "/user/info", "",
       setTag("u", "http://coinperch.test" + std::string(kApi) + "/user/info")},
      {"stale created_at", "GET", std::string(kApi) + "/user/info", "", [](AuthEvent& ev) { ev.created_at -= 600; }},
      {"another kind", "GET", std::string(kApi) + "/user/info", "", [](AuthEvent& ev) { ev.kind = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(call(k, c.method, c.target, c.body, c.tamper), 401);
  }
  // The PATCH cases carry a body that would turn the lock on, so a lock still off shows they were
  // refused before taking effect.
  EXPECT_EQ(user(k)["lockQuote"], false) << "no refused request changed anything";

  Http http(base);
  expectRefusal(http.send("GET", std::string(kApi) + "/user/info"), 401);
  // A header is good once.
  AuthEvent ev = sbtest::nip98Event(base + kApi + "/user/info", "GET", "");
  sbtest::sign(ev, k);
  // call signs a new event for each request and so cannot repeat a header. This one is built by
  // hand and sent twice unchanged: the first use gets 200, the second 401.
  const httplib::Headers h = {{"Authorization", sbtest::headerValue(ev)}};
  EXPECT_EQ(http.send("GET", std::string(kApi) + "/user/info", "", h).status, 200);
  expectRefusal(http.send("GET", std::string(kApi) + "/user/info", "", h), 401);
}

TEST_F(CoinperchTest, ListsEveryPaymentOnceInPages) {
  const Key k = Key::generate(), other = Key::generate();
  // Paid by hex key before the user list is read, since the npub used for the later payments is
  // taken from that list. Its amount of 1 starts the sequence that the loop continues at 2.
  auto first = sandbox->payLightningAddress(k.pub, 1);
  ASSERT_TRUE(first) << first.error().text();
  auto users = sandbox->control("GET", "/_control/coinperch/users");
  std::string k_npub;
  for (const auto& u : users.json["users"]) {
    if (u["pubkey"] == k.pub) k_npub = u["npub"];
  }
  ASSERT_FALSE(k_npub.empty());
  // Paid by hex key, npub and Lightning address in turn.
  for (std::uint64_t amount = 2; amount <= 120; ++amount) {
    // Amount 3 goes to the hex key, 4 to the npub and 2 to the address. All three forms must reach
    // the same user, and the amount doubles as the payment's sequence number.
    const std::string to = amount % 3 == 0 ? k.pub : amount % 3 == 1 ? k_npub : k_npub + "@127.0.0.1";
    ASSERT_TRUE(sandbox->payLightningAddress(to, amount));
  }
  // These amounts also occur among k's payments, so an entry leaking into k's list would show up
  // as a repeat.
  for (std::uint64_t amount : {7, 8, 9}) ASSERT_TRUE(sandbox->payLightningAddress(other.pub, amount));
  EXPECT_EQ(sandbox->control("POST", "/_control/coinperch/pay", {{"to", "npub1notakey"}, {"amount", 1}}).status, 400);

  std::vector<std::uint64_t> seen;
  std::set<std::string> ids;
  // 120 payments in pages of 50 give 50, 50 and 20. Offset 150 lies past the end and must give an
  // empty page, not an error.
  const std::size_t sizes[] = {50, 50, 20, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    json quotes = page(k, "limit=50&offset=" + std::to_string(i * 50));
    ASSERT_EQ(quotes.size(), sizes[i]) << "page " << i;
    for (const auto& q : quotes) {
      seen.push_back(q["amount"]);
      ids.insert(q["quoteId"].get<std::string>());
      EXPECT_EQ(q["mintUrl"], sandbox->mintUrl());
      EXPECT_EQ(q["state"], "PAID");
      EXPECT_EQ(q["locked"], false);
      EXPECT_GT(q["paidAt"].get<std::int64_t>(), 0);
    }
  }
  std::vector<std::uint64_t> want;
  for (std::uint64_t a = 1; a <= 120; ++a) want.push_back(a);
  // One comparison of the vectors catches gaps, repeats and wrong order; the set of ids separately
  // shows that no quote id was used twice.
  EXPECT_EQ(seen, want) << "in order of payment, each once";
  EXPECT_EQ(ids.size(), 120u);

  // A limit that is too large is cut to 100 and a missing one means 50, whereas a limit of 0 is
  // refused further down.
  EXPECT_EQ(page(k, "limit=500&offset=0").size(), 100u) << "a page holds at most 100";
  EXPECT_EQ(page(k, "offset=0").size(), 50u);
  EXPECT_EQ(page(k, "limit=50&offset=0&since=1").size(), 50u);
  // A time one hour ahead leaves out every payment, which shows that since really filters; since=1
  // above filters out none.
  EXPECT_TRUE(page(k, "limit=50&offset=0&since=" + std::to_string(sbtest::now() + 3600)).empty());
  EXPECT_EQ(page(other, "limit=50&offset=0").size(), 3u);
  expectRefusal(call(k, "GET", std::string(kApi) + "/wallet/quotes?limit=0&offset=0"), 400);
  expectRefusal(call(k, "GET", std::string(kApi) + "/wallet/quotes?limit=50&offset=x"), 400);
}

TEST_F(CoinperchTest, LockedPaymentsNeedTheUsersSignatureAndFollowTheMint) {
  const Key k = Key::generate();
  sbtest::MintClient mint(sandbox->baseUrl());

  auto open = sandbox->payLightningAddress(k.pub, 5);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["locked"], false);
  // Minted without a signature, as the quote is not locked. This also moves it to ISSUED at the
  // mint, which the listing below relies on.
  EXPECT_EQ(sbtest::total(mint.mint((*open)["quoteId"], {1, 4})), 5u);

  // Set after the first payment, so the test has one quote from before the lock and one from after
  // it.
  ASSERT_EQ(call(k, "PATCH", std::string(kApi) + "/user/lock", R"({"lockQuotes":true})").status, 200);
  ASSERT_EQ(
      call(k, "PATCH", std::string(kApi) + "/user/mint", R"({"mint_url":")" + sandbox->mintUrl() + R"(/"})").status,
      200);
  auto locked = sandbox->payLightningAddress(k.pub, 21);
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)["locked"], true);
  EXPECT_EQ((*locked)["mintUrl"], sandbox->mintUrl() + "/") << "the user's mint as the user gave it";
  const std::string id = (*locked)["quoteId"];
  // The user's key is the 32-byte x-only form. The mint expects a compressed key, and the prefix
  // 02 marks the point with even y.
  EXPECT_EQ(mint.get("/v1/mint/quote/bolt11/" + id).body["pubkey"], "02" + k.pub);

  json listed = page(k, "limit=50&offset=0");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["state"], "ISSUED") << "the state follows the mint";
  EXPECT_EQ(listed[1]["state"], "PAID");

  // 1 + 4 + 16 makes up the 21 paid. The same outputs serve all three attempts, so a refused
  // attempt must use up neither them nor the quote.
  auto outputs = sbtest::newOutputs({1, 4, 16}, mint.activeKeyset());
  json body = {{"quote", id}, {"outputs", sbtest::messages(outputs)}};
  EXPECT_EQ(mint.post("/v1/mint/bolt11", body).code(), 20008);
  // A well-formed signature over the right quote and outputs but by a stranger's key, so it must
  // fail with the same code as no signature at all.
  body["signature"] = sbtest::signQuote(Key::generate(), id, body["outputs"]);
  EXPECT_EQ(mint.post("/v1/mint/bolt11", body).code(), 20008);
  body["signature"] = sbtest::signQuote(k, id, body["outputs"]);
  auto minted = mint.post("/v1/mint/bolt11", body);
  ASSERT_EQ(minted.status, 200) << minted.body;
  EXPECT_EQ(sbtest::total(mint.unblind(outputs, minted.body["signatures"])), 21u);
  // The test told only the mint about the issue, yet the service's listing shows it.
  EXPECT_EQ(page(k, "limit=50&offset=0")[1]["state"], "ISSUED");
}

TEST_F(CoinperchTest, FaultsAnswerInTheEnvelopeOrLoseTheReply) {
  const Key k = Key::generate();
  // The fault is spent by one request: user below calls this same route and expects 200.
  ASSERT_TRUE(sandbox->addFault({{"route", "GET /coinperch/api/v2/user/info"}, {"status", 503}}));
  auto r = call(k, "GET", std::string(kApi) + "/user/info");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json, json({{"error", true}, {"message", "injected fault"}, {"data", nullptr}}));

  ASSERT_TRUE(sandbox->addFault({{"route", "PATCH /coinperch/api/v2/user/lock"}, {"action", "drop_before"}}));
  // Status 0 means that no reply arrived. It is the same for drop_before and drop_after, so a
  // client has to read the setting back to learn whether its change was made.
  EXPECT_EQ(call(k, "PATCH", std::string(kApi) + "/user/lock", R"({"lockQuotes":true})").status, 0);
  EXPECT_EQ(user(k)["lockQuote"], false);
  ASSERT_TRUE(sandbox->addFault({{"route", "PATCH /coinperch/api/v2/user/lock"}, {"action", "drop_after"}}));
  EXPECT_EQ(call(k, "PATCH", std::string(kApi) + "/user/lock", R"({"lockQuotes":true})").status, 0);
  EXPECT_EQ(user(k)["lockQuote"], true) << "the lost reply's change happened";

  ASSERT_TRUE(
      sandbox->addFault({{"route", "/coinperch/api/v2/wallet/quotes"}, {"action", "delay"}, {"delay_ms", 100}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(page(k, "limit=50&offset=0").empty());
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "the reply was not delayed";
}

}  // namespace

namespace {

// What a wallet's collection must cope with, planted by the payer's control
// call: a state the service reports on its own, and a quote made elsewhere
// (another mint, or one listed twice).
TEST_F(CoinperchTest, APaymentCanBeListedWithAGivenStateOrAQuoteMadeElsewhere) {
  const Key k = Key::generate();
  // Fields in extra are merged over the default body, so each call below names only what it
  // changes.
  auto pay = [&](const json& extra) {
    json body = {{"to", k.pub}, {"amount", 7}};
    body.update(extra);
    return sandbox->control("POST", "/_control/coinperch/pay", body);
  };
  auto mint2 = sandbox->control("POST", "/_control/mint2/quotes", {{"amount", 7}});
  ASSERT_EQ(mint2.status, 200) << mint2.body;
  const std::string elsewhere = mint2.json["quote"];

  ASSERT_EQ(pay({{"state", "UNPAID"}}).status, 200);
  ASSERT_EQ(pay({{"quote_id", elsewhere}, {"mint_url", sandbox->baseUrl() + "/mint2/"}}).status, 200);
  // Neither refused call may leave an entry behind, which the listing's size of two confirms.
  EXPECT_EQ(pay({{"state", 1}}).status, 400);
  EXPECT_EQ(pay({{"quote_id", ""}}).status, 400);

  json listed = page(k, "limit=50&offset=0");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["state"], "UNPAID") << "listed as given, though the mint has it paid";
  EXPECT_EQ(listed[1]["quoteId"], elsewhere);
  EXPECT_EQ(listed[1]["mintUrl"], sandbox->baseUrl() + "/mint2/");
  EXPECT_EQ(listed[1]["amount"], 7);
  // Only the first payment made a quote at the first mint.
  auto quotes = sandbox->control("GET", "/_control/mint/quotes");
  EXPECT_EQ(quotes.json["mint_quotes"].size(), 1u);
}

}  // namespace
