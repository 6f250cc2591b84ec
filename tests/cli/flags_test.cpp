/*
 * Checks the command-line flag parser: which arguments become flag values, which stay positional,
 * what errors and help print, and how the usage text is laid out. A test declares flags on a
 * FlagSet, keeps the returned FlagRef handles when it needs the values, and calls parse with an
 * argument vector and a string stream; it then reads the handles and args(). An empty status means
 * parsing succeeded, 2 is a usage error, and 0 means help was asked for. Several tests share the
 * Demo set, so a change to its flags or defaults has to be carried into kDemoUsage and Want.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qb::cli {
namespace {

using Args = std::vector<std::string>;

// A set with one flag of every kind, including non-zero defaults, so that a
// case can show which flags moved and which kept their defaults.
struct Demo {
  // Has to stay the first member: members are initialised in declaration order, and the handles
  // below are made by calling this set.
  FlagSet set{"demo"};
  FlagRef<bool> b = set.boolFlag("b", false, "a switch");
  FlagRef<std::int64_t> n = set.intFlag("n", 7, "a number");
  FlagRef<std::string> name = set.stringFlag("name", "anon", "a name");
  FlagRef<std::string> text = set.stringFlag("text", "", "a body");
  FlagRef<multi> to = set.multiFlag("to", "a recipient");
  FlagRef<std::uint64_t> u = set.uintFlag("u", 0, "a limit");
  FlagRef<bool> yes = set.boolFlag("yes", true, "on by default");
};

// The full listing, also compared after errors and help. A one-letter bool keeps its help on the
// same line, while -yes and the flags that take a value put it on the next. Zero and false
// defaults are left out, so -u and -b show none; the string default is quoted and the int default
// is not.
constexpr const char* kDemoUsage =
    "Usage of demo:\n"
    "  -b\ta switch\n"
    "  -n int\n"
    "    \ta number (default 7)\n"
    "  -name string\n"
    "    \ta name (default \"anon\")\n"
    "  -text string\n"
    "    \ta body\n"
    "  -to value\n"
    "    \ta recipient\n"
    "  -u uint\n"
    "    \ta limit\n"
    "  -yes\n"
    "    \ton by default (default true)\n";

TEST(FlagUsage, DemoListing) {
  Demo d;
  EXPECT_EQ(d.set.usage(), kDemoUsage);
}

// What the demo set holds after a successful parse; unnamed members are the
// defaults.
struct Want {
  // The cases below fill this with designated initialisers, which C++ accepts only in declaration
  // order. Moving a member here means reordering the cases that name it, for example .text before
  // .name before .n.
  std::string text = "";
  std::string name = "anon";
  std::int64_t n = 7;
  std::uint64_t u = 0;
  bool b = false;
  bool yes = true;
  multi to = {};
  Args rest = {};
};

struct ParseCase {
  const char* label;
  Args args;
  Want want;
};

// Compares every flag of the set in each case, not just the one that was passed, so a value that
// lands in the wrong flag also fails.
TEST(FlagParse, ValuesAndPositionals) {
  // A flag that takes a value consumes the next argument whatever it looks like, so -text -b
  // stores "-b" and leaves the bool alone. A bool takes a value only after an equals sign: -b
  // false sets b to true and leaves "false" as a positional. Flags end at the first positional,
  // which is kept, or at a double dash, which is dropped; anything after that point is passed
  // through unchanged, including a second double dash.
  const std::vector<ParseCase> cases = {
      {"nothing", {}, {}},
      {"one dash, equals", {"-text=hi"}, {.text = "hi"}},
      {"two dashes, equals", {"--text=hi"}, {.text = "hi"}},
      {"one dash, next argument", {"-text", "hi"}, {.text = "hi"}},
      {"two dashes, next argument", {"--text", "hi"}, {.text = "hi"}},
      {"value starting with a dash", {"--text", "-5"}, {.text = "-5"}},
      {"value that looks like a flag", {"-text", "-b"}, {.text = "-b"}},
      {"double dash taken as a value", {"-text", "--", "x"}, {.text = "--", .rest = {"x"}}},
      {"lone dash taken as a value", {"-text", "-", "x"}, {.text = "-", .rest = {"x"}}},
      {"empty value after equals", {"-name="}, {.name = ""}},
      {"empty next argument", {"-name", ""}, {.name = ""}},
      {"equals inside the value", {"-text=a=b"}, {.text = "a=b"}},
      {"spaces kept", {"-text", " a b "}, {.text = " a b "}},
      {"negative int as next argument", {"-n", "-3"}, {.n = -3}},
      {"int with equals", {"--n=0x10"}, {.n = 16}},
      {"uint", {"-u", "5000"}, {.u = 5000}},
      {"bool alone, one dash", {"-b"}, {.b = true}},
      {"bool alone, two dashes", {"--b"}, {.b = true}},
      {"bool set false", {"-yes=false"}, {.yes = false}},
      {"bool leaves the next argument", {"-b", "false"}, {.b = true, .rest = {"false"}}},
      {"bool then value flag", {"-b", "-n", "3"}, {.n = 3, .b = true}},
      {"all kinds",
       {"-b", "--yes=0", "-n=-1", "-u", "0b11", "-name", "x", "-text=y", "-to", "z"},
       {.text = "y", .name = "x", .n = -1, .u = 3, .b = true, .yes = false, .to = {"z"}}},
      {"last string wins", {"-text", "a", "--text", "b"}, {.text = "b"}},
      {"last int wins", {"-n", "1", "--n=2"}, {.n = 2}},
      {"last bool wins", {"-b", "-b=false"}, {.b = false}},
      {"last bool wins, back to true", {"-yes=false", "-yes"}, {.yes = true}},
      {"multi keeps commas", {"-to", "a,b"}, {.to = {"a,b"}}},
      {"multi appends", {"-to", "a,b", "--to=c"}, {.to = {"a,b", "c"}}},
      {"multi keeps repeats", {"-to", "x", "-to", "x"}, {.to = {"x", "x"}}},
      {"multi empty entry", {"-to="}, {.to = {""}}},
      {"multi value starting with a dash", {"-to", "-x"}, {.to = {"-x"}}},
      {"stop at first positional", {"a", "-b"}, {.rest = {"a", "-b"}}},
      {"flag after a positional is positional", {"-b", "id", "-n", "3"}, {.b = true, .rest = {"id", "-n", "3"}}},
      {"stop at lone dash, which stays", {"-", "-b"}, {.rest = {"-", "-b"}}},
      {"stop after double dash, which goes", {"--", "-b"}, {.rest = {"-b"}}},
      {"only the first double dash goes", {"-b", "--", "--", "x"}, {.b = true, .rest = {"--", "x"}}},
      {"stop at an empty argument", {"", "-b"}, {.rest = {"", "-b"}}},
      {"positionals after values", {"-n", "1", "x", "--"}, {.n = 1, .rest = {"x", "--"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh set for each case, since parsed values stay in the set and a multi flag appends to
    // what it already holds.
    Demo d;
    std::ostringstream err;
    std::optional<int> status = d.set.parse(c.args, err);
    // The message dereferences status, which is sound because googletest evaluates the streamed
    // part only when the assertion fails, and it fails only when a status is present. A failure
    // here also ends the whole test, so later cases do not run.
    ASSERT_FALSE(status.has_value()) << "status " << *status << ", stderr: " << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(*d.text, c.want.text);
    EXPECT_EQ(*d.name, c.want.name);
    EXPECT_EQ(*d.n, c.want.n);
    EXPECT_EQ(*d.u, c.want.u);
    EXPECT_EQ(*d.b, c.want.b);
    EXPECT_EQ(*d.yes, c.want.yes);
    EXPECT_EQ(*d.to, c.want.to);
    EXPECT_EQ(d.set.args(), c.want.rest);
  }
}

// Each literal goes through both bool flags because one of them would hide a value that was
// ignored: "0" leaves b at its default of false either way, but has to turn yes from true to
// false.
TEST(FlagParse, BooleanLiterals) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& [literal, want] : cases) {
    SCOPED_TRACE(literal);
    for (const char* flag : {"b", "yes"}) {  // defaults false and true
      Demo d;
      std::ostringstream err;
      // The literal is joined with an equals sign because a bool flag never takes the next
      // argument as its value.
      ASSERT_FALSE(d.set.parse(Args{"-" + std::string(flag) + "=" + literal}, err).has_value()) << err.str();
      EXPECT_EQ(std::string(flag) == "b" ? *d.b : *d.yes, want) << flag;
    }
  }
}

// Runs "-<flag> <input>" through the demo set and returns either the error
// line (without the usage, which is checked here) or nothing.
std::optional<std::string> numberError(const std::string& flag, const std::string& input, Demo& d) {
  // The input is passed as an argument of its own, so "-42" or "--1" reaches the number parser as
  // a value instead of being read as another flag.
  std::ostringstream err;
  std::optional<int> status = d.set.parse(Args{"-" + flag, input}, err);
  if (!status) {
    EXPECT_EQ(err.str(), "");
    return std::nullopt;
  }
  EXPECT_EQ(*status, 2);
  std::string text = err.str();
  // The first newline ends the error line, and what follows it must be the usage listing. For
  // input "x" the text splits into the invalid value message and the block beginning "Usage of
  // demo:".
  std::size_t newline = text.find('\n');
  // A non-fatal check, as the ASSERT macros return without a value and cannot be used in a
  // function that returns one. If there is no newline, npos + 1 wraps to 0, so the next comparison
  // sees the whole text and fails without substr throwing.
  EXPECT_NE(newline, std::string::npos);
  EXPECT_EQ(text.substr(newline + 1), kDemoUsage);
  return text.substr(0, newline);
}

// The two endings a number error can have: kParse for text that is not a number, kRange for a
// number that does not fit in 64 bits. In the tables below a null pointer in their place means the
// input is accepted.
constexpr const char* kParse = "parse error";
constexpr const char* kRange = "value out of range";

TEST(FlagParse, SignedIntegers) {
  struct Case {
    std::string input;
    std::int64_t want;  // when error is null
    const char* error;  // "parse error" or "value out of range"
  };
  // The prefix picks the base, and a bare leading zero means octal: "017" is 1*8 + 7 = 15, and
  // "08" is refused because 8 is no octal digit. One underscore may stand between digits or right
  // after the prefix, but not at either end or doubled. The negative side reaches one further than
  // the positive, so 9223372036854775808 is out of range while the same digits with a minus sign
  // give INT64_MIN.
  const std::vector<Case> cases = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"-42", -42, nullptr},
      {"+42", 42, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"017", 15, nullptr},
      {"00", 0, nullptr},
      {"0b101", 5, nullptr},
      {"0B101", 5, nullptr},
      {"+0b11", 3, nullptr},
      {"1_000", 1000, nullptr},
      {"-1_000", -1000, nullptr},
      {"0x_1F", 31, nullptr},
      {"0_17", 15, nullptr},
      {"0b1_0", 2, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"-0x8000000000000000", INT64_MIN, nullptr},
      {"9223372036854775808", 0, kRange},
      {"-9223372036854775809", 0, kRange},
      {"0x8000000000000000", 0, kRange},
      {"99999999999999999999", 0, kRange},
      {"-99999999999999999999", 0, kRange},
      // Overflow is found before the stray letter is reached.
      {"99999999999999999999x", 0, kRange},
      {"", 0, kParse},
      {"abc", 0, kParse},
      {"1.5", 0, kParse},
      {"1e3", 0, kParse},
      {"08", 0, kParse},
      {"0x", 0, kParse},
      {"0b", 0, kParse},
      {"0b2", 0, kParse},
      {"0o8", 0, kParse},
      {"0xg", 0, kParse},
      {"-", 0, kParse},
      {"+", 0, kParse},
      {"--1", 0, kParse},
      {"+-1", 0, kParse},
      {" 1", 0, kParse},
      {"1 ", 0, kParse},
      {"_1", 0, kParse},
      {"1_", 0, kParse},
      {"1__0", 0, kParse},
      {"0x_", 0, kParse},
      {"0_", 0, kParse},
      {"x99999999999999999999", 0, kParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\"");
    Demo d;
    std::optional<std::string> error = numberError("n", c.input, d);
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
      // The stored value is compared only for accepted input; the zeros in the error rows are
      // fillers that nothing reads.
      EXPECT_EQ(*d.n, c.want);
    } else {
      // Comparing the optional itself means input that was wrongly accepted shows up as a
      // mismatch, with no empty optional being dereferenced.
      EXPECT_EQ(error, "invalid value \"" + c.input + "\" for flag -n: " + c.error);
    }
  }
}

// The timeout of wait, code and link: every number as an int flag reads it,
// and durations with units besides; listed exactly as an int flag.
TEST(FlagParse, SecondsTakeNumbersAndDurations) {
  // Units add up: "1h30m" is 3600 + 1800 = 5400 seconds. A plain number keeps the int flag's
  // rules, so "010" is octal 8, and an overflowing one still reports a range error. Every part
  // needs a unit once one is used, which rules out "1h30". Zero is accepted as a bare number but
  // not as "0s", and a minus sign works on "-5" but not on "-5m". The upper limit applies to
  // durations: 9000h is 375 days and is refused.
  const struct {
    std::string input;
    std::int64_t want;  // when error is null
    const char* error;  // the parser's words after "for flag -timeout: "
  } cases[] = {
      {"120", 120, nullptr},    {"0", 0, nullptr},      {"-5", -5, nullptr},
      {"0x10", 16, nullptr},    {"010", 8, nullptr},  // octal, as ever
      {"90s", 90, nullptr},     {"5m", 300, nullptr},   {"2h", 7200, nullptr},
      {"1h30m", 5400, nullptr}, {"1m30s", 90, nullptr}, {"99999999999999999999", 0, kRange},
      {"090", 0, kParse},  // not octal, and no unit: still refused
      {"0s", 0, kParse},        {"-5m", 0, kParse},     {"1h30", 0, kParse},
      {"5 m", 0, kParse},       {"m", 0, kParse},       {"soon", 0, kParse},
      {"367d", 0, kParse},      {"9000h", 0, kParse},  // more than a year
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\"");
    FlagSet set("wait");
    auto timeout = set.secondsFlag("timeout", 120, "seconds to wait");
    std::ostringstream err;
    // The trailing "rest" shows that the flag takes exactly one argument as its value and leaves
    // the next one positional.
    auto status = set.parse(Args{"--timeout", c.input, "rest"}, err);
    if (c.error == nullptr) {
      EXPECT_EQ(status, std::nullopt) << err.str();
      EXPECT_EQ(*timeout, c.want);
      EXPECT_EQ(set.args(), Args{"rest"});
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(err.str(), "invalid value \"" + c.input + "\" for flag -timeout: " + c.error +
                               "\nUsage of wait:\n  -timeout int\n    \tseconds to wait (default 120)\n");
    }
  }
  // A plain int flag takes no units.
  Demo d;
  EXPECT_EQ(numberError("n", "5m", d), "invalid value \"5m\" for flag -n: parse error");
  FlagSet set("wait");
  set.secondsFlag("timeout", 120, "seconds to wait");
  // Stops the test before the element access below could read from an empty vector.
  ASSERT_EQ(set.flags().size(), 1u);
  EXPECT_EQ(set.flags()[0].kind, FlagKind::Int);
}

TEST(FlagParse, UnsignedIntegers) {
  struct Case {
    std::string input;
    std::uint64_t want;
    const char* error;
  };
  // No sign is allowed, not even in "+1" or "-0", and a negative number is a parse error, not a
  // range error. The limits are tried in several bases: 64 binary ones are 2^64 - 1 = UINT64_MAX
  // and fit, while a one followed by 64 zeros is 2^64 and is one too many.
  const std::vector<Case> cases = {
      {"0", 0, nullptr},
      {"5000", 5000, nullptr},
      {"0x10", 16, nullptr},
      {"010", 8, nullptr},
      {"0o10", 8, nullptr},
      {"0b1111", 15, nullptr},
      {"1_000_000", 1000000, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, nullptr},
      {"0b" + std::string(64, '1'), UINT64_MAX, nullptr},
      {"18446744073709551616", 0, kRange},
      {"0x10000000000000000", 0, kRange},
      {"0b1" + std::string(64, '0'), 0, kRange},
      {"-1", 0, kParse},
      {"+1", 0, kParse},
      {"-0", 0, kParse},
      {"", 0, kParse},
      {"12a", 0, kParse},
      {"09", 0, kParse},
      {"1_", 0, kParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\"");
    Demo d;
    std::optional<std::string> error = numberError("u", c.input, d);
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(*d.u, c.want);
    } else {
      EXPECT_EQ(error, "invalid value \"" + c.input + "\" for flag -u: " + c.error);
    }
  }
}

TEST(FlagParse, ErrorsPrintOneLineThenUsage) {
  struct Case {
    Args args;
    std::string line;
  };
  // Parsing stops at the first bad argument, so "-nope -alsonope" reports only -nope. Messages
  // show the name with a single dash and without its value, however it was typed: "--nope=1" is
  // reported as -nope. Names are case-sensitive. Syntax errors are the exception and repeat the
  // argument as given. Bool errors have a wording of their own, without the word "flag" before the
  // name.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-b", "-nope", "x"}, "flag provided but not defined: -nope"},
      {{"-NAME", "x"}, "flag provided but not defined: -NAME"},
      {{"-nope", "-alsonope"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-b", "--to"}, "flag needs an argument: -to"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"--u=18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -u: value out of range"},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      // The value is shown quoted with escapes; printable UTF-8 stays as is.
      {{"-n", "a\tb \"q\" \xc3\xa9\x01\\"},
       "invalid value \"a\\tb \\\"q\\\" \xc3\xa9\\x01\\\\\" for flag -n: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b=tRUE"}, "invalid boolean value \"tRUE\" for -b: parse error"},
      {{"-b=2"}, "invalid boolean value \"2\" for -b: parse error"},
      {{"--yes="}, "invalid boolean value \"\" for -yes: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Demo d;
    std::ostringstream err;
    std::optional<int> status = d.set.parse(c.args, err);
    EXPECT_EQ(status, 2);
    // The whole stream is compared, so a second error line or a repeated listing would fail too.
    EXPECT_EQ(err.str(), c.line + "\n" + kDemoUsage);
  }
}

TEST(FlagParse, HelpPrintsUsageAndEndsWithZero) {
  // Help is acted on as soon as it is reached: "-b -h -nope" ends with 0 and never reports the
  // undefined flag after it. A value attached to it, as in "-help=1", makes no difference.
  const std::vector<Args> cases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=1"}, {"-b", "-h", "-nope"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(args.back());
    Demo d;
    std::ostringstream err;
    EXPECT_EQ(d.set.parse(args, err), 0);
    EXPECT_EQ(err.str(), kDemoUsage);
  }
}

// The first positional ends flag parsing for the help words as well, so a command can receive "-h"
// as ordinary data.
TEST(FlagParse, HelpAfterPositionalIsPositional) {
  Demo d;
  std::ostringstream err;
  EXPECT_EQ(d.set.parse(Args{"x", "-h"}, err), std::nullopt);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(d.set.args(), (Args{"x", "-h"}));
}

// Once a set declares h or help itself, the built-in help gives way. Here -h just sets its bool,
// and --help is a string flag that consumes "topic" as its value, which leaves only "rest" as
// positional.
TEST(FlagParse, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("x");
  FlagRef<bool> h = set.boolFlag("h", false, "");
  FlagRef<std::string> help = set.stringFlag("help", "", "");
  std::ostringstream err;
  EXPECT_EQ(set.parse(Args{"-h", "--help", "topic", "rest"}, err), std::nullopt);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(*h);
  EXPECT_EQ(*help, "topic");
  EXPECT_EQ(set.args(), Args{"rest"});
}

TEST(FlagParse, HandlesFollowAMovedSet) {
  FlagSet first("ls");
  FlagRef<std::string> after = first.stringFlag("after", "", "only messages newer than this id");
  // The handle was made before this move and must still see what the moved-to set parses. A handle
  // that pointed into the FlagSet object itself would go on looking at first.
  FlagSet moved = std::move(first);
  std::ostringstream err;
  ASSERT_EQ(moved.parse(Args{"-after", "m1"}, err), std::nullopt);
  EXPECT_EQ(*after, "m1");
  EXPECT_EQ(after->size(), 2u);
}

// The command sets as the front end declares them, listed byte for byte.
TEST(FlagUsage, CommandSets) {
  struct Case {
    FlagSet set;
    std::string want;
  };
  // The sets are pushed one at a time so that each can be moved in; an initialiser list would copy
  // its elements. Every block has its own s, as the previous one is left moved-from.
  std::vector<Case> cases;

  {
    FlagSet s("send");
    s.multiFlag("to", "recipient (repeatable)");
    s.stringFlag("subject", "", "subject");
    // The parenthesis is part of the help text itself, not a default added by the listing, so it
    // is printed as written.
    s.stringFlag("text", "", "body (default: read stdin)");
    s.stringFlag("name", "", "display name");
    s.stringFlag("reply-to", "", "Reply-To address");
    s.stringFlag("payment-id", "", "invoice id from the 402 response, after paying");
    cases.push_back({std::move(s),
                     "Usage of send:\n"
                     "  -name string\n"
                     "    \tdisplay name\n"
                     "  -payment-id string\n"
                     "    \tinvoice id from the 402 response, after paying\n"
                     "  -reply-to string\n"
                     "    \tReply-To address\n"
                     "  -subject string\n"
                     "    \tsubject\n"
                     "  -text string\n"
                     "    \tbody (default: read stdin)\n"
                     "  -to value\n"
                     "    \trecipient (repeatable)\n"});
  }
  {
    FlagSet s("alias");
    s.intFlag("ttl", 24, "hours until the address stops accepting mail");
    s.stringFlag("from", "", "only accept mail from this sender domain (comma-separated)");
    s.stringFlag("label", "", "note to self");
    cases.push_back({std::move(s),
                     "Usage of alias:\n"
                     "  -from string\n"
                     "    \tonly accept mail from this sender domain (comma-separated)\n"
                     "  -label string\n"
                     "    \tnote to self\n"
                     "  -ttl int\n"
                     "    \thours until the address stops accepting mail (default 24)\n"});
  }
  {
    FlagSet s("storage");
    // The two int flags show both sides of the default rule: 0 is left out of the listing, and 1
    // on the next flag is printed.
    s.intFlag("days", 0, "buy this retention tier in days (omit to show the current plan)");
    s.intFlag("months", 1, "how many 30-day periods to buy");
    s.stringFlag("payment-id", "", "invoice id from the 402 response, after paying");
    cases.push_back({std::move(s),
                     "Usage of storage:\n"
                     "  -days int\n"
                     "    \tbuy this retention tier in days (omit to show the current plan)\n"
                     "  -months int\n"
                     "    \thow many 30-day periods to buy (default 1)\n"
                     "  -payment-id string\n"
                     "    \tinvoice id from the 402 response, after paying\n"});
  }
  {
    // Has to remain the fourth entry, because the parse check at the end of this test refers to it
    // as cases[3].
    FlagSet s("wallet limits");
    s.uintFlag("per-payment", 0, "max sats per payment");
    s.uintFlag("per-day", 0, "max sats per 24 h");
    cases.push_back({std::move(s),
                     "Usage of wallet limits:\n"
                     "  -per-day uint\n"
                     "    \tmax sats per 24 h\n"
                     "  -per-payment uint\n"
                     "    \tmax sats per payment\n"});
  }
  {
    FlagSet s("wallet setup");
    s.boolFlag("no-forward", false, "do not point your mailbox addresses at this wallet");
    cases.push_back({std::move(s),
                     "Usage of wallet setup:\n"
                     "  -no-forward\n"
                     "    \tdo not point your mailbox addresses at this wallet\n"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.name());
    EXPECT_EQ(c.set.usage(), c.want);
  }

  // A parse error in a real set prints its listing, not some other.
  std::ostringstream err;
  EXPECT_EQ(cases[3].set.parse(Args{"-per-day", "-1"}, err), 2);
  EXPECT_EQ(err.str(), "invalid value \"-1\" for flag -per-day: parse error\n" + cases[3].want);
}

TEST(FlagUsage, LayoutAndDefaults) {
  FlagSet s("edge");
  s.boolFlag("v", true, "one-letter bool stays on the line");
  s.boolFlag("ab", false, "two letters break the line");
  // The default is printed as a quoted literal with its own quotes and newline escaped, which
  // keeps it on one line of the listing.
  s.stringFlag("s", "say \"hi\"\n", "one-letter string breaks the line");
  // Every line of a multi-line help text gets the same indent, and the default follows the last
  // one.
  s.intFlag("neg", -5, "first line\nsecond line");
  s.intFlag("zero", 0, "zero default left out");
  // The default part carries its own leading space, which stays visible after the tab when there
  // is no help text before it.
  s.uintFlag("big", UINT64_MAX, "");
  // Preset entries are joined with commas and not quoted, unlike a string default.
  s.multiFlag("list", "preset entries", {"a", "b"});
  s.multiFlag("empty-list", "no entries", {""});
  s.stringFlag("z", "", "");
  EXPECT_EQ(s.usage(),
            "Usage of edge:\n"
            "  -ab\n"
            "    \ttwo letters break the line\n"
            "  -big uint\n"
            "    \t (default 18446744073709551615)\n"
            "  -empty-list value\n"
            "    \tno entries\n"
            "  -list value\n"
            "    \tpreset entries (default a,b)\n"
            "  -neg int\n"
            "    \tfirst line\n"
            "    \tsecond line (default -5)\n"
            "  -s string\n"
            "    \tone-letter string breaks the line (default \"say \\\"hi\\\"\\n\")\n"
            "  -v\tone-letter bool stays on the line (default true)\n"
            "  -z string\n"
            "    \t\n"
            "  -zero int\n"
            "    \tzero default left out\n");
}

TEST(FlagUsage, SetWithoutNameOrFlags) {
  FlagSet unnamed("");
  unnamed.boolFlag("x", false, "help");
  EXPECT_EQ(unnamed.usage(), "Usage:\n  -x\thelp\n");
  EXPECT_EQ(FlagSet("bare").usage(), "Usage of bare:\n");
}

TEST(FlagParse, MultiDefaultIsAppendedTo) {
  FlagSet s("m");
  FlagRef<multi> list = s.multiFlag("list", "", {"a"});
  std::ostringstream err;
  // A multi flag adds to its default where the other kinds replace theirs, so preset "a" stays in
  // front. The value "b,c" is stored as one entry; commas join entries in listings but never split
  // them on input.
  ASSERT_EQ(s.parse(Args{"-list", "b,c"}, err), std::nullopt);
  EXPECT_EQ(*list, (multi{"a", "b,c"}));
}

// flags() gives the declarations sorted by name, whatever order they were made in. Its default
// text is plainer than the usage listing: the string hello comes without quotes, and a false bool
// is spelled out where usage would omit it.
TEST(FlagListing, DeclarationsInNameOrder) {
  FlagSet s("send");
  s.multiFlag("to", "recipient (repeatable)", {"x", "y"});
  s.stringFlag("subject", "hello", "subject");
  s.intFlag("ttl", -3, "hours");
  s.uintFlag("per-day", 9, "max");
  s.boolFlag("html", true, "include the HTML body");
  s.boolFlag("dry", false, "");
  const std::vector<FlagInfo> flags = s.flags();
  // Guards the loop below, which runs to flags.size() and uses the same index for the six entries
  // of want.
  ASSERT_EQ(flags.size(), 6u);
  // A local type that hides the Want used by the Demo cases; the two have nothing in common.
  struct Want {
    const char* name;
    FlagKind kind;
    const char* def;
    const char* help;
  };
  const Want want[] = {
      {"dry", FlagKind::Bool, "false", ""},
      {"html", FlagKind::Bool, "true", "include the HTML body"},
      {"per-day", FlagKind::Uint, "9", "max"},
      {"subject", FlagKind::String, "hello", "subject"},
      {"to", FlagKind::Multi, "x,y", "recipient (repeatable)"},
      {"ttl", FlagKind::Int, "-3", "hours"},
  };
  for (std::size_t i = 0; i < flags.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(flags[i].name, want[i].name);
    EXPECT_EQ(flags[i].kind, want[i].kind);
    EXPECT_EQ(flags[i].defaultText, want[i].def);
    EXPECT_EQ(flags[i].help, want[i].help);
  }
}

TEST(FlagListing, TypeWordsAndMultiText) {
  EXPECT_EQ(typeWord(FlagKind::String), "string");
  EXPECT_EQ(typeWord(FlagKind::Int), "int");
  EXPECT_EQ(typeWord(FlagKind::Uint), "uint");
  EXPECT_EQ(typeWord(FlagKind::Bool), "");
  EXPECT_EQ(typeWord(FlagKind::Multi), "value");
  EXPECT_EQ(multiText({}), "");
  EXPECT_EQ(multiText({"a"}), "a");
  // The joined text is for display only and cannot be split back: an entry that contains a comma
  // looks just like two entries.
  EXPECT_EQ(multiText({"a,b", "", "c"}), "a,b,,c");
}

// EXPECT_DEATH runs its statement in a child process and matches the message against what the
// child writes to stderr, so the abort does not end the test program. Googletest runs suites whose
// names end in DeathTest before the others.
TEST(FlagDefinitionDeathTest, UnreachableOrDuplicateNamesAbort) {
  // The second declaration has a different kind, which shows that the name alone decides what
  // counts as a duplicate.
  EXPECT_DEATH(
      {
        FlagSet s("ls");
        s.stringFlag("after", "", "");
        s.boolFlag("after", false, "");
      },
      "flag redefined");
  // Names like these could never be matched on a command line: an argument is cut at its first
  // equals sign, so "-a=b" means flag a with value b, and leading dashes are taken as the flag
  // marker.
  EXPECT_DEATH(FlagSet("ls").boolFlag("-x", false, ""), "begins with -");
  EXPECT_DEATH(FlagSet("ls").boolFlag("a=b", false, ""), "contains =");
  EXPECT_DEATH(FlagSet("ls").boolFlag("", false, ""), "empty flag name");
}

}  // namespace
}  // namespace qb::cli
