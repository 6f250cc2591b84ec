/*
 * Checks how ecash tokens are written and read back: version 3 is JSON behind "cashuA", version 4
 * is CBOR behind "cashuB", both in base64url, and the raw form puts "crawB" before the same CBOR.
 * Published vectors fix both directions to the byte, and richToken adds the optional parts they
 * are compared without. Hand-built CBOR and JSON then drive the refusals. The last test completes
 * shortened keyset ids against a list of full ones, a separate step that comes after decoding.
 */
#include "cashu/token.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cashu/test_util.h"

namespace qb::cashu {

// Failures show the token field by field (never done outside tests: a
// token is money).
void PrintTo(const Token& t, std::ostream* os) {
  *os << "mint=" << t.Mint.text() << " unit=" << t.Unit << " memo=" << quote(t.Memo);
  for (const auto& p : t.Proofs) {
    *os << "\n  " << json::encode(p);
  }
}

namespace {

using testing::loadVectors;
using testing::unhex;

// The encoder writes no '=', so a vector that carries padding has to lose it before the two texts
// can be compared.
std::string stripPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The vectors' "decoded" form (CBOR keys as JSON members, bytes as hex).
Token fromDecodedV4(const nlohmann::json& d) {
  Token t;
  t.Mint = d["m"].get<std::string>();
  t.Unit = d["u"];
  // The memo is optional and stays empty when its key is missing, which is also how the reader
  // reports it.
  if (d.contains("d")) t.Memo = d["d"];
  // Each entry stands for one keyset and names its id once. Flattening copies that id onto every
  // proof of the entry, in order.
  for (const auto& entry : d["t"]) {
    for (const auto& p : entry["p"]) {
      // A DLEQ or witness in the vector is not read here, so a vector that carried one would fail
      // the comparison with the decoded token.
      t.Proofs.push_back({p["a"], entry["i"], p["s"], p["c"], std::nullopt, ""});
    }
  }
  return t;
}

// Reads the JSON without going through the token code, so the expected value does not depend on
// the reader under test. Each entry overwrites the mint, so this suits tokens from a single mint.
Token fromJsonV3(const nlohmann::json& j) {
  Token t;
  // A missing unit reads as "sat", and a missing memo as empty.
  t.Unit = j.value("unit", "sat");
  t.Memo = j.value("memo", "");
  for (const auto& entry : j["token"]) {
    t.Mint = entry["mint"].get<std::string>();
    for (const auto& p : entry["proofs"])
      t.Proofs.push_back({p["amount"], p["id"], p["secret"], p["C"], std::nullopt, ""});
  }
  return t;
}

// Wraps the bytes without looking at them, which lets the tests below hand malformed CBOR to the
// reader.
std::string cashuB(const Bytes& cbor) { return "cashuB" + base64UrlEncode(cbor); }

TEST(TokenVectors, Version3) {
  auto v = loadVectors("nut00_tokens.json")["cases"];
  const std::string token = v["v3"]["token"];
  const Token want = fromJsonV3(nlohmann::json::parse(v["v3"]["json"].get<std::string>()));
  ASSERT_EQ(want.Proofs.size(), 2u);

  auto got = DecodeToken(token);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->Amount(), 10u);
  EXPECT_EQ(got->Memo, "Thank you.");
  // The writer gives the same JSON text, so the same token.
  auto again = EncodeToken(*got, TokenVersion::V3);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, stripPadding(token));

  const std::string padded = v["v3_with_padding"]["token"];
  // Makes sure the vector really ends in padding; otherwise the checks after it would prove
  // nothing about it.
  ASSERT_TRUE(padded.ends_with("=="));
  auto p = DecodeToken(padded);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Memo, v["v3_with_padding"]["memo"]);
  EXPECT_EQ(p->Proofs, want.Proofs);
  EXPECT_EQ(*EncodeToken(*p, TokenVersion::V3), stripPadding(padded));
  EXPECT_TRUE(DecodeToken(stripPadding(padded))) << "padding is optional";

  // Being refused is not enough: the error must also name the prefix that a version 3 token starts
  // with.
  for (const char* name : {"wrong_prefix", "no_prefix"}) {
    SCOPED_TRACE(name);
    auto bad = DecodeToken(v["v3_invalid"][name].get<std::string>());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("cashuA"), std::string::npos) << bad.error().text();
  }
}

// Decodes each vector and encodes the result again, which must give the original text apart from
// padding. When padding is put back, the six characters of "cashuB" are taken off the length
// first, because the groups of four start after the prefix.
TEST(TokenVectors, Version4) {
  auto v = loadVectors("nut00_tokens.json")["cases"];
  for (const char* name : {"v4_single", "v4_multi"}) {
    SCOPED_TRACE(name);
    const std::string token = v[name]["token"];
    const Token want = fromDecodedV4(v[name]["decoded"]);
    auto got = DecodeToken(token);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
    // Byte for byte the same CBOR: key order, grouping by keyset, lengths.
    auto again = EncodeToken(*got);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, stripPadding(token));
    // With padding added or taken away, it reads the same.
    std::string repadded = stripPadding(token);
    while ((repadded.size() - 6) % 4) repadded += '=';
    EXPECT_EQ(*DecodeToken(repadded), want);
  }
  // The sum runs over the proofs of all keyset groups, not just the first.
  EXPECT_EQ(DecodeToken(v["v4_multi"]["token"].get<std::string>())->Amount(), 4u);

  // The binary form: "crawB" and the same CBOR.
  const Bytes raw = unhex(v["v4_single"]["raw_cbor_hex"].get<std::string>());
  auto r = DecodeTokenRaw(raw);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, fromDecodedV4(v["v4_single"]["decoded"]));
  EXPECT_EQ(*EncodeTokenRaw(*r), raw);
  // Without its first byte the input no longer starts with "crawB", so it must be refused even
  // though the CBOR behind it is whole.
  EXPECT_FALSE(DecodeTokenRaw(Bytes(raw.begin() + 1, raw.end())));
}

// Proofs grouped by keyset, as version 4 writes them.
Token richToken() {
  // The proofs of the first keyset stand together before the one of the second. Version 4 groups
  // by keyset, so only in such an order does the token come back equal to itself.
  Token t;
  t.Mint = "http://127.0.0.1:3338/mint";
  t.Unit = "sat";
  // Holds a letter outside ASCII, quotes, a line break and the characters that the JSON writer
  // escapes.
  t.Memo = "für <dich> & \"you\"\n";
  const std::string id = "01" + std::string(64, 'a');
  const std::string c = "02" + std::string(64, 'b');
  t.Proofs.push_back({1, id, std::string(64, '1'), c, std::nullopt, ""});
  // This secret is itself JSON, so version 3 has to escape its quotes inside the outer text. The
  // proof also has a witness, and a DLEQ whose r is empty.
  t.Proofs.push_back({4, id, R"(["P2PK",{"nonce":"ab","data":"02cc"}])", c,
                      TokenDLEQ{std::string(64, '4'), std::string(64, '5'), ""}, R"({"signatures":["aa"]})"});
  // Too large for 32 bits, so it needs the eight-byte CBOR integer, while the sum of all four
  // amounts still fits in 64 bits.
  t.Proofs.push_back({1ull << 62, id, "s", c, std::nullopt, ""});
  t.Proofs.push_back({8, "00ad268c4d1f5826", std::string(64, '2'), c,
                      TokenDLEQ{std::string(64, 'e'), std::string(64, 'f'), std::string(64, '3')}, ""});
  return t;
}

TEST(Token, RoundTripsInBothVersions) {
  const Token t = richToken();
  for (auto version : {TokenVersion::V3, TokenVersion::V4}) {
    SCOPED_TRACE(version == TokenVersion::V3 ? "v3" : "v4");
    auto text = EncodeToken(t, version);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_TRUE(text->starts_with(version == TokenVersion::V3 ? "cashuA" : "cashuB"));
    // '=' is accepted on reading but never written.
    EXPECT_EQ(text->find('='), std::string::npos);
    auto back = DecodeToken(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, t);
    // What people paste: a URI prefix, white space around it.
    EXPECT_EQ(*DecodeToken("  cashu:" + *text + "\n"), t);
  }
  // Version 4 groups the proofs by keyset, in order of first appearance.
  Token mixed = t;
  // The amounts 1, 4, 2^62, 8 become 1, 8, 4, 2^62, which puts the second keyset between proofs of
  // the first. Version 3 must keep that order, while version 4 gathers the first keyset again and
  // so gives back t.
  std::rotate(mixed.Proofs.begin() + 1, mixed.Proofs.begin() + 3, mixed.Proofs.end());
  ASSERT_EQ(mixed.Proofs[1].Amount, 8u);
  EXPECT_EQ(*DecodeToken(*EncodeToken(mixed, TokenVersion::V3)), mixed);
  EXPECT_EQ(*DecodeToken(*EncodeToken(mixed)), t);
  // Version 4 is the compact one.
  EXPECT_LT(EncodeToken(t)->size(), EncodeToken(t, TokenVersion::V3)->size());
  auto raw = EncodeTokenRaw(t);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*DecodeTokenRaw(*raw), t);

  // No memo: the key is left out, not written empty.
  Token plain = t;
  plain.Memo.clear();
  auto cbor = EncodeTokenRaw(plain);
  ASSERT_TRUE(cbor);
  // Bytes 0 to 4 are "crawB", so byte 5 is the head of the outer map. 0xa0 marks a map and the low
  // bits hold its number of entries; a memo would make it 0xa4.
  EXPECT_EQ((*cbor)[5], 0xa3) << "a map of three: t, m, u";
  EXPECT_EQ(*DecodeToken(*EncodeToken(plain)), plain);
}

TEST(Token, StandardBase64AlphabetIsRead) {
  // Older writers used "+/"; the reader maps them like "-_".
  const Token t = richToken();
  std::string text = *EncodeToken(t);
  std::string standard = text;
  // The prefix contains neither character, so only the encoded part changes.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // If the encoding happened to have no '-' or '_', both texts would be equal and the test would
  // pass without trying the other alphabet.
  ASSERT_NE(standard, text) << "pick data whose encoding has - or _";
  EXPECT_EQ(*DecodeToken(standard), t);
}

// Each token differs from a good one in a single point. Version 4 stores keyset ids and C as bytes
// and so needs them to be hex. Version 3 carries them as text and writes them as they are, but a
// token without proofs or without a mint is refused by both.
TEST(Token, WritingRefusesWhatCannotBeSent) {
  Token t = richToken();
  Token no_proofs = t;
  no_proofs.Proofs.clear();
  Token no_mint = t;
  no_mint.Mint = {};
  Token text_id = t;
  text_id.Proofs[0].ID = "not hex";
  Token bad_c = t;
  bad_c.Proofs[0].C = "02zz";
  struct Case {
    const char* name;
    Token token;
    bool v3_ok;
  } cases[] = {{"no proofs", no_proofs, false},
               {"no mint", no_mint, false},
               {"text keyset id", text_id, true},
               {"C not hex", bad_c, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no version given, EncodeToken writes version 4.
    EXPECT_FALSE(EncodeToken(c.token));
    EXPECT_FALSE(EncodeTokenRaw(c.token));
    EXPECT_EQ(EncodeToken(c.token, TokenVersion::V3).has_value(), c.v3_ok);
  }
}

// CBOR heads written by hand for the malformed cases.
Bytes cborText(std::string_view s) {
  Bytes b(1 + s.size());
  // In CBOR 0x60 marks a text string and the low five bits hold its length, so "sat" starts with
  // 0x63. This works for up to 23 bytes; longer strings need a separate length byte, as the
  // 64-byte secret below has after its 0x78.
  b[0] = static_cast<std::uint8_t>(0x60 + s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}
// Joins pieces of CBOR in order. In the calls below, braces list single bytes, so {0x78, 64} is
// two bytes, while Bytes(33, 2) in parentheses is 33 bytes of value 2.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every case must come back as an ordinary error with the token prefix. The inputs that carry the
// long secret also show that none of it gets into the message.
TEST(Token, MalformedInputIsRefused) {
  // 64 characters with a recognisable end: "beef" is what the loop looks for in the error texts.
  const std::string secret = std::string(60, '7') + "beef";
  // {"a": 1, "s": secret, "c": 33 bytes}
  const Bytes proof = cat({{0xa3},
                           cborText("a"),
                           {0x01},
                           cborText("s"),
                           {0x78, 64},
                           Bytes(secret.begin(), secret.end()),
                           cborText("c"),
                           {0x58, 33},
                           Bytes(33, 2)});
  // Builds a whole token around one proof: "t" with a single keyset entry, whose id is eight zero
  // bytes, then "m" and "u". top_head states how many entries the outer map has, so whoever passes
  // one more pair in extra_top must also pass 0xa4.
  auto tokenWith = [&](const Bytes& proof_item, const Bytes& extra_top = {}, std::uint8_t top_head = 0xa3) {
    return cat({{top_head},
                cborText("t"),
                {0x81, 0xa2},
                cborText("i"),
                {0x48},
                Bytes(8, 0),
                cborText("p"),
                {0x81},
                proof_item,
                cborText("m"),
                cborText("http://m"),
                cborText("u"),
                cborText("sat"),
                extra_top});
  };
  const Bytes good = tokenWith(proof);
  // If this did not decode, the cases built from the same pieces could be refused for a mistake in
  // the helper and not for the fault they are named after.
  ASSERT_TRUE(DecodeToken(cashuB(good))) << "the well-formed base case";

  // Forty arrays, each the only element of the one around it, with a zero at the centre. As CBOR
  // this is complete; the JSON version hangs its nesting on a member "x" that tokens do not have.
  Bytes deep;
  for (int i = 0; i < 40; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  std::string deep_json = std::string(40, '[') + std::string(40, ']');
  std::string deep_v3 = R"({"token":[{"mint":"m","proofs":[]}],"x":)" + deep_json + "}";
  auto v3 = [](std::string_view json) {
    return "cashuA" + base64UrlEncode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  };
  // Carries the same marked secret, so the version 3 errors are searched for it as well.
  const std::string p3 = R"({"amount":1,"id":"00ad268c4d1f5826","secret":")" + secret + R"(","C":"02aa"})";

  // Several cases turn on sizes. The array head claims 2^32 elements and the string head
  // 4294967295 bytes, with almost no input behind them, so lengths must be checked against what is
  // left. The two amounts of 2^63 add up to 2^64, which would wrap to 0 in 64 bits. The repeated
  // key comes with a map head of four, so the count itself is right.
  struct Case {
    const char* name;
    // Other cases turn on the text. Five characters after the prefix leave one over from a group
    // of four, and its six bits are less than a byte. In the secret that is not UTF-8, 0xc3 opens
    // a two-byte character but 0x28 cannot continue it. The last case is longer than kMaxTokenText
    // by the six characters of its prefix.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"prefix only", "cashuB"},
      {"unknown version", "cashuC" + base64UrlEncode(good)},
      {"character outside base64", "cashuB" + base64UrlEncode(good) + "*"},
      {"three padding characters", "cashuB" + base64UrlEncode(good) + "==="},
      {"length 1 mod 4", "cashuBAAAAA"},
      {"truncated CBOR", cashuB(Bytes(good.begin(), good.end() - 2))},
      {"bytes after the item", cashuB(cat({good, {0x00}}))},
      {"array longer than the input", cashuB({0x9b, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"string longer than the input", cashuB({0x7a, 0xff, 0xff, 0xff, 0xff, 0x61})},
      {"nested too deeply", cashuB(deep)},
      {"indefinite length", cashuB({0xbf, 0xff})},
      {"tag", cashuB({0xc0, 0x60})},
      {"not a map", cashuB({0x80})},
      {"key given twice", cashuB(tokenWith(proof, cat({cborText("u"), cborText("sat")}), 0xa4))},
      {"mint missing", cashuB(cat({{0xa1}, cborText("t"), {0x80}}))},
      {"amount as text",
       cashuB(tokenWith(
           cat({{0xa3}, cborText("a"), cborText("1"), cborText("s"), cborText("x"), cborText("c"), {0x41, 2}})))},
      {"secret not UTF-8",
       cashuB(tokenWith(
           cat({{0xa3}, cborText("a"), {0x01}, cborText("s"), {0x62, 0xc3, 0x28}, cborText("c"), {0x41, 2}})))},
      {"C missing", cashuB(tokenWith(cat({{0xa2}, cborText("a"), {0x01}, cborText("s"), cborText("x")})))},
      {"no proofs",
       cashuB(
           cat({{0xa3}, cborText("t"), {0x80}, cborText("m"), cborText("http://m"), cborText("u"), cborText("sat")}))},
      {"amounts beyond 64 bits", cashuB(cat({{0xa3},
                                             cborText("t"),
                                             {0x81, 0xa2},
                                             cborText("i"),
                                             {0x41, 0},
                                             cborText("p"),
                                             {0x82},
                                             cat({{0xa3},
                                                  cborText("a"),
                                                  {0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0},
                                                  cborText("s"),
                                                  cborText("x"),
                                                  cborText("c"),
                                                  {0x41, 2}}),
                                             cat({{0xa3},
                                                  cborText("a"),
                                                  {0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0},
                                                  cborText("s"),
                                                  cborText("y"),
                                                  cborText("c"),
                                                  {0x41, 2}}),
                                             cborText("m"),
                                             cborText("http://m"),
                                             cborText("u"),
                                             cborText("sat")}))},
      {"v3 not JSON", v3(R"({"token":[{"mint":"m","proofs":[)" + p3 + "]")},
      {"v3 nested too deeply", v3(deep_v3)},
      {"v3 several mints",
       v3(R"({"token":[{"mint":"a","proofs":[)" + p3 + R"(]},{"mint":"b","proofs":[)" + p3 + "]}]}")},
      {"v3 negative amount", v3(R"({"token":[{"mint":"a","proofs":[{"amount":-1,"id":"x","secret":"s","C":"c"}]}]})")},
      {"v3 secret missing", v3(R"({"token":[{"mint":"a","proofs":[{"amount":1,"id":"x","C":"c"}]}]})")},
      {"too long", "cashuB" + std::string(kMaxTokenText, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = DecodeToken(c.text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().text().starts_with("cashu: token: ")) << t.error().text();
    EXPECT_EQ(t.error().text().find("beef"), std::string::npos) << "no secret in the error";
  }
}

TEST(Token, ShortKeysetIdsResolveByPrefix) {
  // a and b agree in their first 16 hex digits, which are eight bytes, and differ only after them.
  // c is alone with its first eight bytes, and old is an id that is only eight bytes long in full.
  const std::string a = "01" + std::string(14, '1') + std::string(50, 'a');
  const std::string b = "01" + std::string(14, '1') + std::string(50, 'b');
  const std::string c = "01" + std::string(14, '2') + std::string(50, 'c');
  const std::string old = "00ad268c4d1f5826";
  const std::vector<std::string> ids = {a, b, c, old};
  // A shortened id must have at least 16 digits and fit exactly one keyset. Fifteen digits of c
  // are refused although no other id begins that way, and so are 14 digits of old. The answer is
  // the id as the list spells it, whatever the case of the question.
  struct Case {
    std::string id;
    std::string want;  // empty: an error
  } cases[] = {
      {a, a},
      {"01" + std::string(14, '2'), c},
      {"01" + std::string(14, '2') + "CC", c},  // either case
      {"01" + std::string(14, '1'), ""},        // prefix of two keysets
      {"01" + std::string(13, '2'), ""},        // shorter than 8 bytes
      {"00AD268C4D1F5826", old},
      {"00ad268c4d1f58", ""},
      {"01" + std::string(14, '3'), ""},
      {"", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.id);
    auto got = ResolveKeysetID(cs.id, ids);
    if (cs.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, cs.want);
    }
  }

  // A token written with the short id is read and made whole.
  Token t = richToken();
  // Cut to one proof, so there is a single id to resolve.
  t.Proofs.resize(1);
  t.Proofs[0].ID = c.substr(0, 16);
  auto back = DecodeToken(*EncodeToken(t));
  ASSERT_TRUE(back);
  // Decoding leaves the short id as it was sent, since it has no list of keysets to look in.
  // Completing it is up to the caller.
  EXPECT_EQ(back->Proofs[0].ID, c.substr(0, 16));
  // Rewrites the ids inside the token itself, and fails if one of them fits no keyset, as the
  // changed id below shows.
  ASSERT_TRUE(ResolveKeysetIDs(*back, ids));
  EXPECT_EQ(back->Proofs[0].ID, c);
  back->Proofs[0].ID = "01" + std::string(14, '9');
  EXPECT_FALSE(ResolveKeysetIDs(*back, ids));
}

}  // namespace
}  // namespace qb::cashu
