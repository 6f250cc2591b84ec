#include "cli/terminal_text.h"

#include <gtest/gtest.h>

namespace qb::cli {
namespace {

TEST(TerminalText, EscapesOnlyWhatCanRewriteTheScreen) {
  // The case with a NUL gives its length, as the literal alone would make an empty string.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"123456", "123456"},
      {"a\\b", "a\\b"},
      {"\x1b[2J", "\\u001B[2J"},
      {"12\r34\n", "12\\u000D34\\u000A"},
      {std::string("\0\x7f", 2), "\\u0000\\u007F"},
      {"\xc2\x9b", "\\u009B"},
      {"\xe2\x80\xae"
       "321",
       "\\u202E321"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\u061C\\u200E\\u200F"},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // zero-width space is not a control
      {"caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91"},
      {"\xff\xc3", "\\xFF\\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForTerminal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qb::cli
