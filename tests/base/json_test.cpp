/*
 * Covers the JSON layer from both sides: records are written and read through the field lists they
 * declare, and raw text goes through the parser, the string escaper and the indenter. Inner and
 * Outer are the sample records that most tests share. Reading has two stages that fail
 * differently: a document that does not parse leaves the record untouched, while a wrong type in
 * one member still lets the others be filled. The limit tests guard nesting depth and the cost of
 * very large objects.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace qb::json {
namespace {

struct Inner {
  std::string Name;
  // Optional around a vector keeps "no list" (null) apart from "an empty list" ([]).
  std::optional<std::vector<std::string>> Tags;
  static constexpr auto json_fields() { return std::tuple{field("name", &Inner::Name), field("tags", &Inner::Tags)}; }
};

// Holds one field for each kind of value the mapping handles, some with Omit::Empty and some
// without, so that both treatments can be compared in one document.
struct Outer {
  std::string Zeta;
  std::int64_t Count = 0;
  std::uint64_t Amount = 0;
  bool Flag = false;
  Time At;
  Inner In;
  std::optional<Inner> Maybe;
  std::vector<Inner> Items;
  std::optional<std::vector<std::string>> List;
  std::map<std::string, std::int64_t> Tiers;
  std::string Note;
  std::optional<Time> Until;
  // The names and the output order come from this tuple. Omit::Empty leaves a field out when it is
  // zero, false, empty or absent; the others are written even then.
  static constexpr auto json_fields() {
    return std::tuple{field("zeta", &Outer::Zeta),
                      field("count", &Outer::Count),
                      field("amount", &Outer::Amount, Omit::Empty),
                      field("flag", &Outer::Flag, Omit::Empty),
                      field("at", &Outer::At),
                      field("in", &Outer::In),
                      field("maybe", &Outer::Maybe),
                      field("items", &Outer::Items),
                      field("list", &Outer::List, Omit::Empty),
                      field("tiers", &Outer::Tiers, Omit::Empty),
                      field("note", &Outer::Note, Omit::Empty),
                      field("until", &Outer::Until, Omit::Empty)};
  }
};

TEST(JsonWrite, FieldsInDeclarationOrderWithNullsAndOmissions) {
  Outer o;
  o.Zeta = "z";
  // The zero time is written in full, an absent optional becomes null, and a plain empty vector
  // becomes [].
  EXPECT_EQ(
      encode(o),
      R"({"zeta":"z","count":0,"at":"0001-01-01T00:00:00Z","in":{"name":"","tags":null},"maybe":null,"items":[]})");

  o.Amount = 5;
  o.Flag = true;
  o.List = std::vector<std::string>{};  // present but empty: still left out
  // The keys are strings, so they sort as text: "30", "365", "90", and not by number.
  o.Tiers = {{"90", 3}, {"365", 9}, {"30", 1}};
  // Unix time 0 is a real value inside the optional, so it is written and not treated as empty.
  o.Until = Time::fromUnix(0);
  o.Maybe = Inner{"m", std::vector<std::string>{}};
  EXPECT_EQ(
      encode(o),
      R"({"zeta":"z","count":0,"amount":5,"flag":true,"at":"0001-01-01T00:00:00Z","in":{"name":"","tags":null},)"
      R"("maybe":{"name":"m","tags":[]},"items":[],"tiers":{"30":1,"365":9,"90":3},"until":"1970-01-01T00:00:00Z"})");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xc3(", R"("\ufffd(")"},                    // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is invalid UTF-8
      {"h\xc3\xa9 \xf0\x9f\x98\x80 /", "\"h\xc3\xa9 \xf0\x9f\x98\x80 /\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteString(c.in), c.want) << c.in;

  // The minimal set keeps everything but quotes, backslashes and controls.
  std::string minimal;
  // The invalid byte 0xff also passes through here, where the full set would replace it.
  appendString(minimal, "a<b>&\xe2\x80\xa8\xff\"\n\x01", Escape::Minimal);
  EXPECT_EQ(minimal, "\"a<b>&\xe2\x80\xa8\xff\\\"\\n\\u0001\"");
}

TEST(JsonWrite, IndentMatchesTheTwoOutputForms) {
  // The string holds a comma, a colon and braces, so an indenter that did not track strings would
  // break the line inside it. Empty objects and lists stay on one line.
  std::string compact = R"({"a":[1,{"b":"x, y: {z}"}],"e":{},"f":[],"g":null})";
  EXPECT_EQ(indent(compact, "  "),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x, y: {z}\"\n    }\n  ],\n  \"e\": {},\n  \"f\": [],\n  "
            "\"g\": null\n}");
  EXPECT_EQ(indent(R"({"k":{"x":1}})", " "), "{\n \"k\": {\n  \"x\": 1\n }\n}");
  EXPECT_EQ(indent("null", "  "), "null");
  // The escaped quote does not end the string, so the brace and comma after it are still text.
  EXPECT_EQ(indent(R"("a\"{,")", "  "), R"("a\"{,")");
}

TEST(JsonRead, MatchesNamesWithoutCaseAndIgnoresUnknowns) {
  Outer o;
  o.Note = "kept";
  // The unknown member has nested content, which must be skipped as a whole before "In" is read.
  ASSERT_TRUE(decode(R"({"ZETA":"a","Count":3,"unknown":{"deep":[1]},"In":{"NAME":"n","tags":["t"]}})", o));
  EXPECT_EQ(o.Zeta, "a");
  EXPECT_EQ(o.Count, 3);
  EXPECT_EQ(o.In.Name, "n");
  ASSERT_TRUE(o.In.Tags);
  EXPECT_EQ(*o.In.Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(o.Note, "kept");  // missing members leave fields alone

  // Members apply in document order: the last one naming a field wins.
  Outer p;
  ASSERT_TRUE(decode(R"({"zeta":"exact","Zeta":"later"})", p));
  EXPECT_EQ(p.Zeta, "later");
}

TEST(JsonRead, NullResetsListsAndOptionalsButLeavesValues) {
  Outer o;
  o.Zeta = "z";
  o.List = std::vector<std::string>{"x"};
  o.Maybe = Inner{"m", {}};
  // A plain string has no state for null and keeps "z", while both optionals are cleared.
  ASSERT_TRUE(decode(R"({"zeta":null,"list":null,"maybe":null})", o));
  EXPECT_EQ(o.Zeta, "z");
  EXPECT_FALSE(o.List.has_value());
  EXPECT_FALSE(o.Maybe.has_value());

  // An empty list in the document gives a present, empty vector, which differs from the null case
  // above.
  ASSERT_TRUE(decode(R"({"list":[]})", o));
  ASSERT_TRUE(o.List.has_value());
  EXPECT_TRUE(o.List->empty());
}

TEST(JsonRead, WrongTypesFailButOtherMembersAreFilled) {
  // In each document zeta follows the faulty member, so finding it filled shows that reading goes
  // on after the error. The numbers sit just past the limits: 9223372036854775808 is 2^63 and
  // 18446744073709551616 is 2^64. 1e3 is refused although its value is whole.
  struct Case {
    const char* doc;
    const char* errorPart;
  } cases[] = {
      {R"({"count":"3","zeta":"a"})", "json: field count holds text, not a whole number in range"},
      {R"({"count":1.9,"zeta":"a"})", "holds the number 1.9,"},
      {R"({"count":1e3,"zeta":"a"})", "holds the number"},
      {R"({"amount":-1,"zeta":"a"})", "holds the number -1, not a whole number of 0 or more"},
      {R"({"count":9223372036854775808,"zeta":"a"})", "not a whole number in range"},
      {R"({"amount":18446744073709551616,"zeta":"a"})", "not a whole number of 0 or more"},
      {R"({"flag":1,"zeta":"a"})", "field flag holds the number 1, not true or false"},
      {R"({"in":[],"zeta":"a"})", "holds a list, not an object"},
      {R"({"items":{},"zeta":"a"})", "items"},
      {R"({"at":"yesterday","zeta":"a"})", "\"yesterday\" is not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    // A new record for each case, so the "a" checked below can only come from this document.
    Outer o;
    auto s = decode(c.doc, o);
    ASSERT_FALSE(s) << c.doc;
    EXPECT_NE(s.error().text().find(c.errorPart), std::string::npos) << s.error().text();
    EXPECT_EQ(o.Zeta, "a") << c.doc;
  }
  Outer o;
  // The exact ends of both ranges are accepted, one step inside the values refused above.
  ASSERT_TRUE(decode(R"({"count":-9223372036854775808,"amount":18446744073709551615})", o));
  EXPECT_EQ(o.Count, INT64_MIN);
  EXPECT_EQ(o.Amount, UINT64_MAX);
}

TEST(JsonRead, BadTextInsideStringsBecomesReplacementCharacter) {
  Inner in;
  ASSERT_TRUE(
      decode("{\"name\":\"a\xff\xfe"
             "b\\ud800c\\udc00d\\ud83d\\ude00\"}",
             in));
  EXPECT_EQ(in.Name,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD"
            "d\xF0\x9F\x98\x80");
}

TEST(JsonRead, SyntaxErrorsAndTrailingText) {
  Outer o;
  // This value must survive the three failing calls: the text is parsed to its end before a field
  // is set.
  o.Zeta = "untouched";
  EXPECT_FALSE(decode(R"({"zeta":"x")", o));
  EXPECT_FALSE(decode(R"({"zeta":"x"} trailing)", o));
  EXPECT_FALSE(decode("", o));
  EXPECT_EQ(o.Zeta, "untouched");
  // decodeFirst stops after the first value, so neither the second object nor the junk matters.
  ASSERT_TRUE(decodeFirst(R"({"zeta":"x"} {"zeta":"y"} junk)", o));
  EXPECT_EQ(o.Zeta, "x");
}

// Builds a document of the given depth, with lists on even levels and objects on odd ones:
// nested(3) gives [{"k":[1]}]. Mixing them makes both kinds count towards the limit. The closing
// loop runs backwards so that the brackets pair up.
std::string nested(int depth, std::string_view leaf = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += leaf;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

TEST(JsonLimits, NestingIsRefusedPastTheLimitWhileParsing) {
  // The limit itself is still allowed; the first refusal comes one level further.
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  EXPECT_TRUE(parseFirst(nested(kMaxDepth) + " junk"));
  // One level more is refused, however it is read; far deeper documents (a
  // deep member followed by another member once overflowed the stack when
  // the member list grew) are refused the same way.
  for (int depth : {kMaxDepth + 1, 70000}) {
    // The second form puts the deep value inside an object with another member after it, which
    // adds a level of its own.
    for (const std::string& doc : {nested(depth), "{\"data\":" + nested(depth) + ",\"error\":false}"}) {
      auto v = parse(doc);
      ASSERT_FALSE(v) << depth;
      EXPECT_EQ(v.error().text(), "json: nesting deeper than 512 levels");
      EXPECT_FALSE(parseFirst(doc));
      Outer o;
      EXPECT_FALSE(decode(doc, o));
    }
  }
}

TEST(JsonLimits, ManyMembersInOneObject) {
  // Once quadratic: 100,000 members took seconds to parse.
  std::string doc = "{";
  // Each member ends with a comma, which the closing line relies on when it adds two more members.
  for (int i = 0; i < 100000; ++i) doc += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"zeta\":\"last\",\"m7\":\"again\"}";
  auto v = parse(doc);
  ASSERT_TRUE(v);
  // The 100,000 numbered members plus zeta; the second m7 reuses the place of the first and adds
  // nothing.
  EXPECT_EQ(v->size(), 100001u);
  EXPECT_EQ(v->begin().key(), "m0");
  EXPECT_EQ((*v)["m7"], "again");  // first place, last value
  Outer o;
  ASSERT_TRUE(decodeValue(*v, o));
  EXPECT_EQ(o.Zeta, "last");
}

TEST(JsonRead, MembersGivenTwice) {
  // By default the last one wins, as for names that differ only in case.
  Outer o;
  ASSERT_TRUE(decode(R"({"zeta":"a","count":1,"zeta":"b","in":{"name":"x","NAME":"y"}})", o));
  EXPECT_EQ(o.Zeta, "b");
  EXPECT_EQ(o.In.Name, "y");
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  // Written out without a record, the repeated member shows its rule: it keeps its first place,
  // before b, and takes its last value, 3.
  EXPECT_EQ(
      [&] {
        std::string out;
        writeRaw(out, *v);
        return out;
      }(),
      R"({"a":3,"b":2})");

  // uniqueMembers refuses them in any letter case, at any depth.
  const ParseOptions unique{.uniqueMembers = true};
  // The name expected in the error is the spelling of the second occurrence. The accented pair
  // differs only in the case of É, so the comparison must go beyond ASCII. The last case repeats
  // names in different objects, which is allowed.
  struct Case {
    const char* doc;
    const char* name;  // empty: accepted
  } cases[] = {
      {R"({"zeta":"a","Zeta":"b"})", "Zeta"},
      {R"({"zeta":"a","zeta":"b"})", "zeta"},
      {R"({"items":[{"name":"a","NAME":"b"}]})", "NAME"},
      {"{\"\xc3\x89t\xc3\xa9\":1,\"\xc3\xa9t\xc3\xa9\":2}", "\xc3\xa9t\xc3\xa9"},
      {R"({"zeta":"a","in":{"zeta":"b"},"items":[{"name":"p"},{"name":"q"}]})", ""},
  };
  for (const auto& c : cases) {
    Outer u;
    u.Zeta = "untouched";
    auto s = decode(c.doc, u, unique);
    if (*c.name == '\0') {
      EXPECT_TRUE(s) << c.doc;
      continue;
    }
    ASSERT_FALSE(s) << c.doc;
    EXPECT_EQ(s.error().text(), "json: member \"" + std::string(c.name) + "\" appears more than once in one object");
    // The repeat is found before a field is set, even though the first zeta was valid.
    EXPECT_EQ(u.Zeta, "untouched");
  }
}

TEST(JsonRaw, KeepsTheValueAndWritesItWithSortedKeys) {
  struct Env {
    Raw Data;
    static constexpr auto json_fields() { return std::tuple{field("data", &Env::Data)}; }
  };
  // The member's name matches without regard to case, and its value is kept as parsed, with no
  // record type needed. Writing it again sorts a before b and escapes "<" like other text.
  Env e;
  ASSERT_TRUE(decode(R"({"DATA":{"b":"<","a":[1,2.5,true]}})", e));
  EXPECT_TRUE(e.Data.present());
  EXPECT_EQ(encode(e), R"({"data":{"a":[1,2.5,true],"b":"\u003c"}})");
  Env empty;
  // A Raw that was never filled is written as null.
  EXPECT_EQ(encode(empty), R"({"data":null})");
}

}  // namespace
}  // namespace qb::json
