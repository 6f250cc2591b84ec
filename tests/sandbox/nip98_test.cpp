// The sandbox's NIP-98 check must refuse every way a client can get the
// header wrong, since the client's own tests lean on it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "support/sandbox_process.h"
#include "test_nostr.h"

namespace {

using sbtest::AuthEvent;
using sbtest::Http;
using sbtest::Key;

// The tests share one sandbox process and one registered key, so what one test sends stays in the
// sandbox's state for the next. sendWith covers the usual path: build a correct event, let hooks
// spoil it around the signing step, then send it as the Authorization header.
class Nip98Test : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite. An ASSERT that fails here only leaves
  // this function, so a failed start leaves `sandbox` null and alice without a mailbox.
  static void SetUpTestSuite() {
    // Eight bits of work means about 256 ids tried on average, cheap enough for each mailbox
    // creation here. The same 8 is passed to the creating calls and expected by the proof-of-work
    // test.
    auto p = qb::test::SandboxProcess::start({"--create-pow", "8"});
    ASSERT_TRUE(p) << p.error().text();
    sandbox = std::move(*p);
    alice = Key::generate();
    Http http(sandbox->baseUrl());
    auto r = http.callJson(alice, "POST", "/v1/mailbox", {{"name", "alice"}}, 8);
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // Ends the process with the suite instead of leaving it to the destruction of statics at program
  // exit.
  static void TearDownTestSuite() { sandbox.reset(); }

  // Sends `method target body` with a header built from the usual event,
  // changed by `tamper` before signing and by `after` once signed.
  sbtest::Response sendWith(const std::string& method, const std::string& target, const std::string& body,
                            const std::function<void(AuthEvent&)>& tamper,
                            const std::function<void(AuthEvent&)>& after = nullptr) {
    Http http(sandbox->baseUrl());
    // The URL is joined from the raw target, query and percent codes included, and the same string
    // goes into the request below. A case therefore starts from an event that matches its request.
    AuthEvent ev = sbtest::nip98Event(http.base() + target, method, body);
    // Changes made here are covered by the id and signature, so a refusal must come from the
    // changed field itself. Changes made by `after` leave the id or signature stale, which is what
    // those cases are about. Either hook may be null.
    if (tamper) tamper(ev);
    sbtest::sign(ev, alice);
    if (after) after(ev);
    return http.send(method, target, body, {{"Authorization", sbtest::headerValue(ev)}});
  }

  static std::unique_ptr<qb::test::SandboxProcess> sandbox;
  static Key alice;
};

// Static members that are not inline need one definition outside the class.
std::unique_ptr<qb::test::SandboxProcess> Nip98Test::sandbox;
Key Nip98Test::alice;

// Changes each tag of that name and adds none: if the tag is absent, the event stays as it was. A
// tag must have at least two entries, since the second is overwritten.
void setTag(AuthEvent& ev, const std::string& name, const std::string& value) {
  for (auto& t : ev.tags) {
    if (t[0] == name) t[1] = value;
  }
}

// Removes each tag of that name, and does nothing if there is none.
void dropTag(AuthEvent& ev, const std::string& name) {
  std::erase_if(ev.tags, [&](const auto& t) { return t[0] == name; });
}

// Each case spoils one thing in an otherwise correct event and expects a 401 whose error text
// names that thing. Checking the text matters, because a 401 alone could come from some other
// flaw.
TEST_F(Nip98Test, RefusesEveryFlawedEvent) {
  const std::string base = sandbox->baseUrl();
  const std::string port = std::to_string(sandbox->port());
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    std::function<void(AuthEvent&)> tamper;
    std::function<void(AuthEvent&)> after;
    const char* error;
  };
  // The lambdas that rebuild `u` capture `base` and `port` by reference, so both must outlive the
  // loop. Hooks in the first position run before signing, those in the second after it; the first
  // three cases use only the second.
  const Case cases[] = {
      {"signature flipped", "GET", "/v1/mailbox", "", nullptr,
       [](AuthEvent& ev) { ev.sig.back() = ev.sig.back() == '0' ? '1' : '0'; }, "bad signature"},
      {"signed by another key", "GET", "/v1/mailbox", "", nullptr,
       [](AuthEvent& ev) {
         // Signs a copy with a fresh key and takes over only its signature. The event keeps
         // alice's pubkey and id, so the signature is well formed but belongs to someone else.
         AuthEvent other = ev;
         sbtest::sign(other, Key::generate());
         ev.sig = other.sig;
       },
       "bad signature"},
      {"created_at changed after signing", "GET", "/v1/mailbox", "", nullptr, [](AuthEvent& ev) { ev.created_at += 1; },
       "event id does not match"},
      {"u holds the percent-decoded path", "GET", "/v1/messages/a%2Fb", "",
       [&](AuthEvent& ev) { setTag(ev, "u", base + "/v1/messages/a/b"); }, nullptr, "u tag"},
      {"u lacks the query", "GET", "/v1/messages?limit=1", "",
       [&](AuthEvent& ev) { setTag(ev, "u", base + "/v1/messages"); }, nullptr, "u tag"},
      {"u lacks the bare question mark", "GET", "/v1/messages?", "",
       [&](AuthEvent& ev) { setTag(ev, "u", base + "/v1/messages"); }, nullptr, "u tag"},
      {"u names another host", "GET", "/v1/mailbox", "",
       [&](AuthEvent& ev) { setTag(ev, "u", "http://localhost:" + port + "/v1/mailbox"); }, nullptr, "u tag"},
      {"u is https", "GET", "/v1/mailbox", "",
       [&](AuthEvent& ev) { setTag(ev, "u", "https://127.0.0.1:" + port + "/v1/mailbox"); }, nullptr, "u tag"},
      {"two u tags", "GET", "/v1/mailbox", "",
       [&](AuthEvent& ev) {
         // The added tag holds the right URL, so only the repetition can be the reason for
         // refusal.
         ev.tags.push_back({"u", base + "/v1/mailbox"});
       },
       nullptr, "duplicate u tag"},
      {"method of another request", "GET", "/v1/mailbox", "", [](AuthEvent& ev) { setTag(ev, "method", "POST"); },
       nullptr, "method tag"},
      {"method in lower case", "GET", "/v1/mailbox", "", [](AuthEvent& ev) { setTag(ev, "method", "get"); }, nullptr,
       "method tag"},
      {"body without payload tag", "PUT", "/v1/lightning", R"({"address":""})",
       [](AuthEvent& ev) { dropTag(ev, "payload"); }, nullptr, "missing payload tag"},
      {"payload of another body", "PUT", "/v1/lightning", R"({"address":""})",
       [](AuthEvent& ev) { setTag(ev, "payload", sbtest::sha256Hex(R"({"address":"x"})")); }, nullptr,
       "payload tag does not match"},
      {"payload tag without a body", "GET", "/v1/mailbox", "",
       [](AuthEvent& ev) {
         // This is the true hash of the empty body, so the tag is refused for being there at all
         // and not for a mismatch.
         ev.tags.push_back({"payload", sbtest::sha256Hex("")});
       },
       nullptr, "payload tag present"},
      {"created two minutes ago", "GET", "/v1/mailbox", "", [](AuthEvent& ev) { ev.created_at -= 120; }, nullptr,
       "created_at"},
      {"created two minutes ahead", "GET", "/v1/mailbox", "", [](AuthEvent& ev) { ev.created_at += 120; }, nullptr,
       "created_at"},
      {"kind 1", "GET", "/v1/mailbox", "", [](AuthEvent& ev) { ev.kind = 1; }, nullptr, "kind"},
      {"no n tag", "GET", "/v1/mailbox", "", [](AuthEvent& ev) { dropTag(ev, "n"); }, nullptr, "missing n tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sendWith(c.method, c.target, c.body, c.tamper, c.after);
    EXPECT_EQ(r.status, 401) << r.body;
    // An ASSERT, because the next line reads the error as a string and would throw on another
    // type. A failure here ends the whole test, so later cases do not run.
    ASSERT_TRUE(r.json.is_object() && r.json["error"].is_string()) << r.body;
    EXPECT_NE(r.json["error"].get<std::string>().find(c.error), std::string::npos) << r.body;
  }
}

TEST_F(Nip98Test, RefusesMalformedHeaders) {
  // An event nested 5,000 arrays deep (a header stays under 8 kB), refused
  // before it is parsed.
  const std::string deep(5000, '[');
  // The macro counts the terminating NUL: 5,000 bytes make 1,667 groups of four characters, 6,668
  // in all, plus one.
  std::string nested(sodium_base64_ENCODED_LEN(deep.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(nested.data(), nested.size(), reinterpret_cast<const unsigned char*>(deep.data()), deep.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Going through c_str() drops that NUL, which would otherwise end up inside the header value.
  // With the scheme in front the header is 6,674 characters long.
  nested = "Nostr " + std::string(nested.c_str());
  // The last entry points into `nested`, which must not change or go away while the cases run. The
  // scheme is compared with its case, so "nostr" is refused like "Bearer".
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing authorization"},       {"Bearer abc", "scheme"}, {"nostr eyJ9", "scheme"}, {"Nostr !!!!", "base64"},
      {"Nostr W10=", "JSON event object"},  // "[]"
      {nested.c_str(), "nests too deep"},
  };
  Http http(sandbox->baseUrl());
  for (const auto& [value, error] : cases) {
    // Cut to 40 characters so that the nested case does not flood the trace.
    SCOPED_TRACE(std::string(value).substr(0, 40));
    httplib::Headers h;
    // An empty value stands for no Authorization header at all, not for an empty one.
    if (*value) h.emplace("Authorization", value);
    auto r = http.send("GET", "/v1/mailbox", "", h);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find(error), std::string::npos) << r.body;
  }
}

// The counterpart of the refusals: targets with a bare question mark, a query or percent codes
// pass when `u` repeats them exactly as sent.
TEST_F(Nip98Test, AcceptsCorrectEventsOnRawTargets) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/v1/mailbox", "", 200},
      {"GET", "/v1/messages?", "", 200},
      // "&" travels as \u0026 inside the header's JSON.
      {"GET", "/v1/messages?limit=5&wait=0", "", 200},
      {"PUT", "/v1/lightning", R"({"address":""})", 200},
      // Passes the check on the raw target, then is simply not there.
      {"GET", "/v1/messages/a%2Fb%20c", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = sendWith(c.method, c.target, c.body, nullptr);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // The log's last entry must be the request of the last case, so the percent-encoded target has
  // to stay at the end of the table.
  auto log = sandbox->requests();
  ASSERT_TRUE(log);
  const auto& last = log->back();
  EXPECT_EQ(last["target"], "/v1/messages/a%2Fb%20c");
  // The check passed although the reply was 404, which shows that the 404 came from routing and
  // not from authentication.
  EXPECT_EQ(last["auth"]["ok"], true);
  EXPECT_EQ(last["auth"]["pubkey"], alice.pub);
}

TEST_F(Nip98Test, RefusesAReplayedHeader) {
  Http http(sandbox->baseUrl());
  AuthEvent ev = sbtest::nip98Event(http.base() + "/v1/mailbox", "GET", "");
  sbtest::sign(ev, alice);
  // The header is built once and sent twice unchanged. The first request must succeed, or the
  // second refusal would say nothing about replay.
  const httplib::Headers h = {{"Authorization", sbtest::headerValue(ev)}};
  EXPECT_EQ(http.send("GET", "/v1/mailbox", "", h).status, 200);
  auto again = http.send("GET", "/v1/mailbox", "", h);
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(again.body.find("already used"), std::string::npos) << again.body;
}

TEST_F(Nip98Test, MailboxCreationNeedsTheAnnouncedProofOfWork) {
  Http http(sandbox->baseUrl());
  auto disc = http.send("GET", "/.well-known/quillbox");
  ASSERT_EQ(disc.status, 200);
  // The cases below are written for exactly 8 bits, so another announced value would make them
  // meaningless.
  ASSERT_EQ(disc.json["create_pow"], 8);

  const std::string body = R"({"name":""})";
  struct Case {
    const char* name;
    std::function<void(AuthEvent&, const Key&)> pow;
    const char* error;
  };
  // Each hook gets the unsigned event and its key. The last case mines 8 real bits but claims only
  // 4 in the tag, so the claim itself must be checked as well as the id.
  const Case cases[] = {
      {"no nonce tag", [](AuthEvent&, const Key&) {}, "missing nonce tag"},
      {"nonce that misses the target",
       [](AuthEvent& ev, const Key& k) {
         // The id covers the pubkey, so it has to be set before any bits are counted; setting it
         // later would change the id.
         ev.pubkey = k.pub;
         ev.tags.push_back({"nonce", "0", "8"});
         // Counts up until the id has fewer than 8 leading zero bits. About one id in 256 has that
         // many, so nonce 0 usually serves at once; the loop keeps the rare lucky id from passing.
         for (int n = 1; sbtest::leadingZeroBits(sbtest::computeId(ev)) >= 8; ++n)
           ev.tags.back()[1] = std::to_string(n);
       },
       "proof of work too weak"},
      {"enough bits but a lower claimed target", [](AuthEvent& ev, const Key& k) { sbtest::mine(ev, k, 8, 4); },
       "below the required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each case, so an existing mailbox cannot be the cause of a refusal.
    Key k = Key::generate();
    AuthEvent ev = sbtest::nip98Event(http.base() + "/v1/mailbox", "POST", body);
    c.pow(ev, k);
    sbtest::sign(ev, k);
    auto r = http.send("POST", "/v1/mailbox", body, {{"Authorization", sbtest::headerValue(ev)}});
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }

  Key k = Key::generate();
  auto created = http.call(k, "POST", "/v1/mailbox", body, 8);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string address = created.json["addresses"][0];
  EXPECT_TRUE(address.starts_with("npub1") && address.ends_with("@sandbox.test")) << address;
  // The same key with a new proof gets 409: the work is accepted, but the key already has its
  // mailbox.
  EXPECT_EQ(http.call(k, "POST", "/v1/mailbox", body, 8).status, 409);
  // Relies on SetUpTestSuite having registered "alice"; the fresh key leaves the name as the only
  // conflict.
  auto taken = http.callJson(Key::generate(), "POST", "/v1/mailbox", {{"name", "alice"}}, 8);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.json["error"], "name already taken");
}

}  // namespace
