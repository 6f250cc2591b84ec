/*
 * Pins the text helpers to literal inputs and outputs: hex and base64 both ways, quoting for
 * messages, trimming, and lower-casing. Invalid UTF-8 and non-ASCII characters get cases of their
 * own, because the helpers treat them differently.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Hex, DecodesEitherCaseAndReportsTheBadByte) {
  EXPECT_EQ(hexEncode(*hexDecode("00aBcD")), "00abcd");
  EXPECT_EQ(hexDecode("0g").error().text(), "\"g\" is not a hex digit");
  EXPECT_EQ(hexDecode("abc").error().text(), "odd number of hex digits");
  EXPECT_EQ(hexDecode("0\n").error().text(), "\"\\n\" is not a hex digit");  // shown escaped
  EXPECT_TRUE(hexDecode("")->empty());
}

TEST(Base64, RoundTripsAndIsStrict) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(std::string(back->begin(), back->end()), s);
  }
  // The bits 11111011 11111111 split into 62, 63 and a padded 60, so this covers both symbols of
  // the standard alphabet.
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
  // Line breaks inside the text are skipped.
  EXPECT_TRUE(base64Decode("Zm9v\r\nYmFy"));
  // Padding must be complete and last, and the unused bits zero: "Zh==" would decode to "f" but
  // leaves a stray 1 bit, where "Zg==" does not.
  for (const char* bad : {"Zm9", "Zm9v=", "Z===", "Zm=v", "Zm9-", "Zh==", "Zm9vYg"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Quote, EscapesWhatIsNotPlainPrintableText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\x8e", "\"\\u200e\""},
      {"\xc2\xa0", "\"\\u00a0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\r\n x y \v\f"), "x y");
  // U+00A0 and U+3000 in front and U+2029 behind all count as white space.
  EXPECT_EQ(trimSpace("\xc2\xa0\xe3\x80\x80nsec1\xe2\x80\xa9"), "nsec1");
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Lower, UsesUnicodeMappings) {
  // The last character of the input is the Kelvin sign U+212A, which lowers to a plain ASCII k.
  EXPECT_EQ(toLowerUnicode("ÄÖÜ ABC Σ \xe2\x84\xaa"), "äöü abc σ k");
  // Lower-casing replaces an invalid byte with U+FFFD, whereas trimSpace passes it through.
  EXPECT_EQ(toLowerUnicode("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qb
