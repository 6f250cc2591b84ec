/*
 * Checks how an event becomes id text, a hash, a signature and JSON, and that changing a signed
 * event makes verification fail. Expected values are literals or come from a vector file loaded at
 * run time. Events read back from JSON go through nlohmann::json and vectorEvent, so the reading
 * side does not depend on the code under test.
 */
#include "nostr/event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "nostr/pow.h"
#include "nostr/vectors.h"

namespace qb::nostr {
namespace {

TEST(IdSerialisation, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-character input carries an explicit length of 3, because a plain literal would end
  // at its leading NUL. Byte 0x7f and multi-byte UTF-8, U+2028 included, must come out unescaped.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      // The header's JSON escapes these; the id serialisation must not.
      {"<a href=\"x\">&amp;</a>", "\"<a href=\\\"x\\\">&amp;</a>\""},
      {"http://h/p?a=1&b=2", "\"http://h/p?a=1&b=2\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x80\xa8 \xf0\x9f\x99\x82", "\"gr\xc3\xbc\xc3\x9f \xe2\x80\xa8 \xf0\x9f\x99\x82\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendIdString(out, c.in);
    EXPECT_EQ(out, c.want) << quote(c.in);
  }
}

// Needs all seven members present: operator[] on a const json does not insert a missing key, it is
// undefined behaviour.
Event vectorEvent(const nlohmann::json& e) {
  Event ev;
  ev.id = e["id"];
  ev.pubkey = e["pubkey"];
  ev.created_at = e["created_at"];
  ev.kind = e["kind"];
  ev.tags = e["tags"].get<std::vector<Tag>>();
  ev.content = e["content"];
  ev.sig = e["sig"];
  return ev;
}

TEST(IdSerialisation, Nip13MinedEventVector) {
  auto v = test::loadVectors("nip13_pow.json");
  for (const auto& c : v["cases"]) {
    if (c["kind"] != "mined_event") continue;
    Event ev = vectorEvent(c["event"]);
    EXPECT_EQ(serializeForId(ev), c["serialization"]);
    Hash32 id = computeId(ev);
    EXPECT_EQ(hexEncode(id.data(), id.size()), ev.id);
    EXPECT_EQ(leadingZeroBits(id), c["leading_zero_bits"]);
    EXPECT_TRUE(verifyEvent(ev));
    // The id and signature stay as they were, so verification can only fail here if it ties them
    // to the current content.
    ev.content += ".";
    EXPECT_FALSE(verifyEvent(ev));
  }
}

TEST(EventJson, MemberOrderAndHtmlSafeEscaping) {
  Event ev;
  ev.kind = 27235;
  ev.id = "ii";
  ev.pubkey = "pp";
  ev.created_at = 1700000000;
  ev.tags = {{"u", "http://h/p?a=1&b=<2>"}, {"method", "GET"}};
  ev.content = "";
  ev.sig = "ss";
  // Compared as exact text, which pins member order as well as escaping. Placeholders such as "ii"
  // must be copied through unchecked.
  EXPECT_EQ(toJson(ev),
            "{\"kind\":27235,\"id\":\"ii\",\"pubkey\":\"pp\",\"created_at\":1700000000,"
            "\"tags\":[[\"u\",\"http://h/p?a=1\\u0026b=\\u003c2\\u003e\"],[\"method\",\"GET\"]],"
            "\"content\":\"\",\"sig\":\"ss\"}");
}

// A verifier parses the header's JSON and re-serialises the id array: the two
// escaping rules must describe the same strings.
TEST(EventJson, SignedEventSurvivesParseAndReserialise) {
  auto sk = SecretKey::parse("67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733");
  ASSERT_TRUE(sk.has_value());
  Event ev;
  ev.kind = 1;
  ev.created_at = 1651794653;
  // The space after \x01 ends the hex escape, which would otherwise take in any hex digits that
  // follow. The last tag is empty and has to survive as an empty array.
  ev.tags = {{"u", "http://h/a?x=1&y=<2>"}, {"t", "\"quoted\"\\ \x01 \n"}, {}};
  ev.content = "line\u2028sep <b>&</b> \xc3\xa9 \t\x1f /";
  sign(ev, *sk);
  EXPECT_TRUE(verifyEvent(ev));

  auto parsed = nlohmann::json::parse(toJson(ev));
  Event back = vectorEvent(parsed);
  EXPECT_EQ(back.tags, ev.tags);
  EXPECT_EQ(back.content, ev.content);
  EXPECT_EQ(serializeForId(back), serializeForId(ev));
  EXPECT_TRUE(verifyEvent(back));
}

TEST(EventSign, SetsPubkeyIdAndSignature) {
  auto sk = SecretKey::parse("67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733");
  ASSERT_TRUE(sk.has_value());
  Event ev;
  ev.kind = 27235;
  ev.created_at = 1;
  sign(ev, *sk);
  EXPECT_EQ(ev.pubkey, "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e");
  // Spelled out by hand instead of calling serializeForId, so the hashed layout is checked
  // independently: no whitespace, and created_at before kind, unlike toJson.
  Hash32 want = sha256("[0,\"" + ev.pubkey + "\",1,27235,[],\"\"]");
  EXPECT_EQ(ev.id, hexEncode(want.data(), want.size()));
  // 64 signature bytes at two hex digits each.
  EXPECT_EQ(ev.sig.size(), 128u);
  EXPECT_TRUE(verifyEvent(ev));
  Event forged = ev;
  forged.created_at = 2;
  EXPECT_FALSE(verifyEvent(forged));
}

}  // namespace
}  // namespace qb::nostr
