// The sealed string format and the rules by which a message's sealed header
// and body replace its plain fields.
#include "mail/seal.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "mail/fake_service.h"

namespace qb::mail {
namespace {

using testing::kAccountHex;
using testing::Service;
using testing::TestSealer;

// Runs sealed strings through seal::Open and a shared seal::Opener, then sends whole JSON replies
// through the client's Message and Messages calls. A TestSealer plays the sending side: it makes
// good strings, and the cases cut, alter or re-label them. For replies, the sealed values are
// spliced into JSON and queued on a fake service before the client asks. Results are checked by
// re-encoding the message, so values, field order and left-out fields all count, or by the exact
// error text.
const Context kCtx = Context::background();
// Has the right length and is valid hex, so it passes the format checks and fails when a point is
// looked up for it. That keeps the failure in key agreement, apart from Malformed.
constexpr std::string_view kNotOnCurve = "0000000000000000000000000000000000000000000000000000000000000005";

// Malformed means the string's shape is refused before any decryption. Authentication means the
// shape was good but the payload did not open. KeyAgreement means the 64-character key field could
// not be used as a public key.
enum class Want { Plain, Malformed, Authentication, KeyAgreement };

struct OpenCase {
  const char* name;
  // A function rather than a string, because the sealer is made inside the loop, after the table
  // is built.
  std::function<std::string(const TestSealer&)> sealed;
  Want want;
  // Read for Want::Plain alone; the failing rows leave it empty.
  std::string plain = "";
};

// 68 is 3 for "v1:", 64 for the hex key and 1 for the second colon. The argument must be at least
// that long, or substr throws.
std::string b64Part(const std::string& sealed) { return sealed.substr(68); }
// The same 68 characters that b64Part cuts off. Joined to a Base64 part from the same sealer it
// gives a valid string again, so a case can damage one half and leave the other intact.
std::string head(const TestSealer& s) { return "v1:" + s.pub() + ":"; }

// Works on its own copy, so the caller's payload stays good. XOR with 1 changes the byte whatever
// its value, and at() throws on an index past the end instead of writing there.
Bytes flipped(Bytes b, std::size_t i) {
  b.at(i) ^= 0x01;
  return b;
}

// The payload is a 24-byte nonce, the ciphertext and a 16-byte tag. The length check covers the
// nonce alone: 23 bytes is Malformed, while 24 and 39 bytes, both too short to hold a tag as well,
// count as failed authentication.
TEST(Seal, OpenFormatTable) {
  const std::string msg = R"({"subject":"hi"})";
  const OpenCase cases[] = {
      {"round trip", [&](const TestSealer& s) { return s.seal(msg); }, Want::Plain, msg},
      {"empty plaintext", [](const TestSealer& s) { return s.seal(""); }, Want::Plain, ""},
      {"line breaks inside the Base64",
       [&](const TestSealer& s) {
         // Breaks go in after 8 and after 28 characters, one as CR LF and one as a bare LF.
         // Neither falls at a customary line width, so the decoder has to skip them wherever they
         // stand.
         std::string b = b64Part(s.seal(msg));
         return head(s) + b.substr(0, 8) + "\r\n" + b.substr(8, 20) + "\n" + b.substr(28);
       },
       Want::Plain, msg},
      {"24 zero bytes", [](const TestSealer& s) { return s.wrap(Bytes(24, 0)); }, Want::Authentication},
      {"39 bytes", [](const TestSealer& s) { return s.wrap(Bytes(39, 7)); }, Want::Authentication},
      {"23 bytes", [](const TestSealer& s) { return s.wrap(Bytes(23, 0)); }, Want::Malformed},
      {"empty payload", [](const TestSealer& s) { return head(s); }, Want::Malformed},
      {"63-character key", [&](const TestSealer& s) { return "v1:" + s.pub().substr(1) + ":" + b64Part(s.seal(msg)); },
       Want::Malformed},
      {"65-character key", [&](const TestSealer& s) { return "v1:" + s.pub() + "0:" + b64Part(s.seal(msg)); },
       Want::Malformed},
      {"no second colon", [&](const TestSealer& s) { return "v1:" + s.pub() + b64Part(s.seal(msg)); }, Want::Malformed},
      {"capital V", [&](const TestSealer& s) { return "V" + s.seal(msg).substr(1); }, Want::Malformed},
      {"v2", [&](const TestSealer& s) { return "v2" + s.seal(msg).substr(2); }, Want::Malformed},
      {"empty", [](const TestSealer&) { return std::string(); }, Want::Malformed},
      {"prefix only", [](const TestSealer&) { return std::string("v1"); }, Want::Malformed},
      {"colon inside the Base64",
       [&](const TestSealer& s) {
         // The colon lands after the key field, so the first two still split the string correctly.
         // The third stays in the Base64 part and must be refused there.
         std::string b = b64Part(s.seal(msg));
         return head(s) + b.substr(0, 4) + ":" + b.substr(4);
       },
       Want::Malformed},
      {"character outside the alphabet",
       [&](const TestSealer& s) {
         // '-' belongs to the URL-safe Base64 alphabet, so this also pins that the standard
         // alphabet is the accepted one.
         std::string b = b64Part(s.seal(msg));
         b[5] = '-';
         return head(s) + b;
       },
       Want::Malformed},
      {"padding missing",
       [](const TestSealer& s) {
         // 40 bytes are 13 groups of three and one over: 56 characters ending in "==", of which 55
         // remain after the cut. 40 is also nonce plus tag, so the length of the payload is not
         // what makes this Malformed.
         std::string b = b64Part(s.wrap(Bytes(40, 1)));  // 40 bytes end in "="
         return head(s) + b.substr(0, b.size() - 1);
       },
       Want::Malformed},
      {"text after the padding", [](const TestSealer& s) { return s.wrap(Bytes(40, 1)) + "AAAA"; }, Want::Malformed},
      {"key not hex", [&](const TestSealer& s) { return "v1:" + std::string(64, 'z') + ":" + b64Part(s.seal(msg)); },
       Want::KeyAgreement},
      {"key not on the curve",
       [&](const TestSealer& s) { return "v1:" + std::string(kNotOnCurve) + ":" + b64Part(s.seal(msg)); },
       Want::KeyAgreement},
      {"sealed to another key",
       [&](const TestSealer& s) {
         // A copy keeps the sealing key, so the key field is still good and agreement succeeds. It
         // yields a different conversation key from the one used to seal, which shows up as a
         // failed tag.
         TestSealer other = s;
         other.recipient = nostr::SecretKey::generate().publicKeyHex();
         return other.seal(msg);
       },
       Want::Authentication},
      {"other label",
       [&](const TestSealer& s) {
         // Same keys and same text, with another label. The label is not visible in the string, so
         // a mismatch can surface no earlier than authentication.
         TestSealer other = s;
         other.label = "quillbox-seal-2";
         return other.seal(msg);
       },
       Want::Authentication},
      {"altered nonce", [&](const TestSealer& s) { return s.wrap(flipped(s.payload(msg), 3)); }, Want::Authentication},
      {"altered ciphertext", [&](const TestSealer& s) { return s.wrap(flipped(s.payload(msg), 30)); },
       Want::Authentication},
      {"altered tag",
       [&](const TestSealer& s) {
         // The tag comes last, so the final byte belongs to it. Indexes 3 and 30 in the two cases
         // above fall in the nonce and, six bytes past it, in the ciphertext.
         Bytes p = s.payload(msg);
         return s.wrap(flipped(p, p.size() - 1));
       },
       Want::Authentication},
  };

  // One opener for the whole table, as a listing would use it: its cache of
  // conversation keys must never hand one sealer's key to another.
  auto sk = nostr::SecretKey::parse(kAccountHex);
  ASSERT_TRUE(sk.has_value());
  seal::Opener opener(*sk);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new sealer for each row brings a new sealing key, so the opener's cache keeps growing
    // while the table runs.
    TestSealer s;
    std::string sealed = tc.sealed(s);
    // The string is built once and opened by both routes, so the one-off call and the caching
    // opener are held to the same outcome.
    auto once = seal::Open(*sk, sealed);
    auto cached = opener.open(sealed);
    for (const auto& got : {once, cached}) {
      switch (tc.want) {
        case Want::Plain:
          ASSERT_TRUE(got.has_value()) << got.error().text();
          EXPECT_EQ(*got, tc.plain);
          break;
        case Want::Malformed:
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(got.error().is(seal::ErrMalformed));
          // The text is pinned as well as the kind, since the client repeats it after "decrypt
          // message <id>: ", as MessageRules checks.
          EXPECT_EQ(got.error().text(), "seal: malformed ciphertext");
          break;
        case Want::Authentication:
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(got.error().is(seal::ErrAuthentication));
          EXPECT_EQ(got.error().text(), "chacha20poly1305: message authentication failed");
          break;
        // No sentinel is checked here. Characters 3 to 66 are the key field; calling the key
        // agreement on them directly must fail too, and the opener must pass that error text on
        // unchanged.
        case Want::KeyAgreement: {
          ASSERT_FALSE(got.has_value());
          auto direct = nostr::conversationKey(*sk, sealed.substr(3, 64));
          ASSERT_FALSE(direct.has_value());
          EXPECT_EQ(got.error().text(), direct.error().text());
          break;
        }
      }
    }
  }
}

// A message reply, with the sealed values made by the test's sealer.
struct UnsealCase {
  const char* name;
  std::function<std::string(const TestSealer&)> reply;
  // The exact output of json::encode, so a change in field order or in which empty fields are
  // printed breaks these cases.
  const char* printed;  // nullptr when an error is expected
  // Must be set whenever printed is nullptr, because the loop then compares the error text with
  // it.
  const char* error = nullptr;
};

// Adds the quotes and any escapes, so a sealed value can be spliced straight into a reply.
std::string q(std::string_view s) { return json::quoteString(s); }

TEST(Unseal, MessageRules) {
  // How a message without authentication results prints: dkim is null, not an empty list.
  const char* kEmptyAuth = R"("auth":{"spf":"","dkim":null,"aligned":false})";
  // Empty to, mail_from and from still print, codes and warnings print as [], and a missing time
  // prints as year 1. Empty date, text, html and links are left out.
  const std::string subjectOnly =
      std::string(
          R"({"id":"m1","to":"","mail_from":"","from":"","subject":"Hello","received_at":"0001-01-01T00:00:00Z",)") +
      kEmptyAuth + R"(,"codes":[],"warnings":[],"size":12})";
  const std::string full =
      R"({"id":"m2","to":"t@q","mail_from":"env@y","from":"F \u003cf@y\u003e","subject":"S","date":"Mon, 2 Mar 2026","received_at":"2026-03-02T10:00:00.5+01:00","auth":{"spf":"pass","dkim":["pass"],"aligned":true},"codes":["123456"],"warnings":["w"],"text":"plain text","size":99})";
  // Shared by two cases: an unusable mail_from leaves the field empty and does not stop the
  // subject from being filled.
  const std::string caps =
      std::string(
          R"({"id":"m3","to":"","mail_from":"","from":"","subject":"Caps","received_at":"0001-01-01T00:00:00Z",)") +
      kEmptyAuth + R"(,"codes":[],"warnings":[],"size":0})";
  const std::string notJSON =
      std::string(R"({"id":"m5","to":"","mail_from":"","from":"","subject":"","received_at":"0001-01-01T00:00:00Z",)") +
      kEmptyAuth + R"(,"codes":[],"warnings":[],"size":0})";
  const std::string bodyOnly =
      R"({"id":"m6","to":"","mail_from":"","from":"","subject":"keep","received_at":"0001-01-01T00:00:00Z","auth":{"spf":"pass","dkim":null,"aligned":false},"codes":["9"],"links":[{"url":"https://x.test/a?b=1\u0026c=2","action":true}],"warnings":[],"text":"T","html":"\u003cb\u003eT\u003c/b\u003e","size":0})";
  const std::string emptyBody =
      std::string(
          R"({"id":"m7","to":"","mail_from":"","from":"","subject":"keep","received_at":"0001-01-01T00:00:00Z",)") +
      kEmptyAuth + R"(,"codes":[],"warnings":[],"size":0})";
  const std::string plainOnly =
      std::string(
          R"({"id":"m8","to":"a@q","mail_from":"","from":"","subject":"s","received_at":"0001-01-01T00:00:00Z",)") +
      kEmptyAuth + R"(,"codes":[],"warnings":[],"text":"t","size":0})";

  const UnsealCase cases[] = {
      {"header with only a subject",
       [](const TestSealer& s) {
         return R"({"id":"m1","size":12,"sealed":)" + q(s.seal(R"({"subject":"Hello"})")) + "}";
       },
       subjectOnly.c_str()},
      {"header replaces all eight fields, the rest stays",
       [](const TestSealer& s) {
         // to, from and codes have plain values that must give way to the sealed ones. text, size
         // and received_at are not header fields and must come through untouched.
         return R"({"id":"m2","to":"plain@q","from":"p","codes":["1"],"text":"plain text","size":99,)"
                R"("received_at":"2026-03-02T10:00:00.5+01:00","sealed":)" +
                q(s.seal(
                    R"({"to":"t@q","mail_from":"env@y","from":"F <f@y>","subject":"S","date":"Mon, 2 Mar 2026",)"
                    R"("auth":{"spf":"pass","dkim":["pass"],"aligned":true},"codes":["123456"],"warnings":["w"]})")) +
                "}";
       },
       full.c_str()},
      {"other-case subject fills, other-case mail_from does not",
       [](const TestSealer& s) {
         // Field names match without regard to case, except mail_from, which needs its exact
         // spelling.
         return R"({"id":"m3","sealed":)" + q(s.seal(R"({"SUBJECT":"Caps","MAIL_FROM":"x@y","mailfrom":"z@y"})")) + "}";
       },
       caps.c_str()},
      {"mail_from that is not text",
       [](const TestSealer& s) {
         return R"({"id":"m3","sealed":)" + q(s.seal(R"({"subject":"Caps","mail_from":5})")) + "}";
       },
       caps.c_str()},
      {"header that is not JSON empties the fields",
       [](const TestSealer& s) {
         // The value decrypts well but does not parse. The call still succeeds, and the plain to,
         // subject and codes are cleared instead of standing in for the sealed ones.
         return R"({"id":"m5","to":"old","subject":"old","codes":["1"],"sealed":)" + q(s.seal("not json")) + "}";
       },
       notJSON.c_str()},
      {"body only",
       [](const TestSealer& s) {
         // With no sealed header, subject, auth and codes keep their plain values, while the old
         // html is replaced.
         return R"({"id":"m6","subject":"keep","auth":{"spf":"pass"},"codes":["9"],"html":"old","sealed_body":)" +
                q(s.seal(
                    R"({"text":"T","html":"<b>T</b>","links":[{"url":"https://x.test/a?b=1&c=2","action":true}]})")) +
                "}";
       },
       bodyOnly.c_str()},
      {"empty body object empties text, html and links",
       [](const TestSealer& s) {
         // An absent member of the sealed body means empty, not "keep the plain value", so the old
         // text and link go.
         return R"({"id":"m7","subject":"keep","text":"old","links":[{"url":"u"}],"sealed_body":)" + q(s.seal("{}")) +
                "}";
       },
       emptyBody.c_str()},
      {"nothing sealed",
       [](const TestSealer&) { return std::string(R"({"id":"m8","to":"a@q","subject":"s","text":"t","codes":null})"); },
       plainOnly.c_str()},
      {"corrupt header", [](const TestSealer& s) { return R"({"id":"m9","sealed":)" + q(s.wrap(Bytes(24, 0))) + "}"; },
       nullptr, "decrypt message m9: chacha20poly1305: message authentication failed"},
      {"good header, malformed body",
       [](const TestSealer& s) {
         // The header opens, yet the body's error fails the whole call; no half-opened message is
         // returned.
         return R"({"id":"m10","sealed":)" + q(s.seal("{}")) + R"(,"sealed_body":"v1:short"})";
       },
       nullptr, "decrypt message m10: seal: malformed ciphertext"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestSealer sealer;
    Service s;
    s.fake->reply(200, tc.reply(sealer));
    // Asks for "m" while the expected errors name m9 and m10, so the id in an error is taken from
    // the reply.
    auto m = s.client.Message(kCtx, "m", false);
    if (tc.printed == nullptr) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().text(), tc.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(json::encode(*m), tc.printed);
  }
}

TEST(Unseal, ListingOpensEveryMessageOrFailsWhole) {
  // Messages n3 and n1 come from one sealer with n2 from another in between, so a key reused from
  // the preceding message would fail on n2 or n1.
  TestSealer a, b;
  const std::string listing = R"({"messages":[{"id":"n3","sealed":)" + q(a.seal(R"({"subject":"three"})")) +
                              R"(,"sealed_body":)" + q(a.seal(R"({"text":"body three"})")) +
                              R"(},{"id":"n2","sealed":)" + q(b.seal(R"({"subject":"two"})")) +
                              R"(},{"id":"n1","sealed":)" + q(a.seal(R"({"subject":"one"})")) + "}]}";
  Service s;
  s.fake->reply(200, listing);
  auto list = s.client.Messages(kCtx, "", 0, 0);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // Two layers to check: the result may be an error, and the list inside it may be absent.
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 3u);
  EXPECT_EQ((**list)[0].Subject, "three");
  EXPECT_EQ((**list)[0].Text, "body three");
  EXPECT_EQ((**list)[1].Subject, "two");
  EXPECT_EQ((**list)[2].Subject, "one");
  // Once opened, the sealed strings must not show up again in printed output.
  for (const auto& m : **list) EXPECT_EQ(json::encode(m).find("sealed"), std::string::npos);

  // "AAAA" decodes to three bytes, short of the nonce, so k2 is malformed. k1 opens and k3 has
  // nothing sealed, yet the whole listing fails.
  const std::string broken = R"({"messages":[{"id":"k1","sealed":)" + q(a.seal("{}")) +
                             R"(},{"id":"k2","sealed":"v1:)" + a.pub() + R"(:AAAA"},{"id":"k3"}]})";
  s.fake->reply(200, broken);
  auto bad = s.client.Messages(kCtx, "", 0, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "decrypt message k2: seal: malformed ciphertext");
  EXPECT_TRUE(bad.error().is(seal::ErrMalformed));
}

TEST(Unseal, ManySealingKeysAgreedTogetherOpenAsOneByOne) {
  // Enough distinct sealing keys for the keys to be agreed in parallel; one
  // key is not on the curve, so that message alone must fail, and first.
  std::vector<TestSealer> sealers(20);
  std::string listing = R"({"messages":[)";
  for (std::size_t i = 0; i < sealers.size(); ++i) {
    if (i > 0) listing += ",";
    std::string id = "m" + std::to_string(i);
    std::string sealed = sealers[i].seal(R"({"subject":")" + id + R"("})");
    // 67 is the length of "v1:" plus the key, so the swap keeps the second colon and the payload.
    // The body of m13 keeps its good key, leaving the header as the one bad value among 40.
    if (i == 13) sealed = "v1:" + std::string(kNotOnCurve) + sealed.substr(67);
    listing += R"({"id":")" + id + R"(","sealed":)" + q(sealed) + R"(,"sealed_body":)" +
               q(sealers[i].seal(R"({"text":"t)" + id + R"("})")) + "}";
  }
  listing += "]}";
  Service s;
  s.fake->reply(200, listing);
  auto bad = s.client.Messages(kCtx, "", 0, 0);
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix; what follows is the key agreement's own text.
  EXPECT_EQ(bad.error().text().rfind("decrypt message m13: ", 0), 0u) << bad.error().text();

  auto pos = listing.find(R"("m13","sealed":"v1:)");
  ASSERT_NE(pos, std::string::npos);
  // The search text is 19 characters long, so pos + 19 is where the key starts. Putting the real
  // key back repairs the header without sealing it again.
  listing.replace(pos + 19, 64, sealers[13].pub());
  s.fake->reply(200, listing);
  auto list = s.client.Messages(kCtx, "", 0, 0);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ((*list)->size(), sealers.size());
  // Subject and body must both land on the message at the same index, whatever order the keys were
  // agreed in.
  for (std::size_t i = 0; i < sealers.size(); ++i) {
    EXPECT_EQ((**list)[i].Subject, "m" + std::to_string(i));
    EXPECT_EQ((**list)[i].Text, "tm" + std::to_string(i));
  }
}

}  // namespace
}  // namespace qb::mail
