// The extras around the commands: the filters of wait and code against the
// sandbox, the shell completions and the manual page generated from the
// command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "cli/commands.h"
#include "cli/extras_support.h"
#include "cli/gen/gen.h"
#include "mail/defaults.h"
#include "support/sandbox_suite.h"

namespace qb::cli {
namespace {

using testing::kQuillbox;
using testing::runQuillbox;

// A file that cannot be opened gives an empty string rather than an error, so a caller that must
// have the file checks for empty text, or compares it with text known not to be empty.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The name travels as $0 of the small script instead of being pasted into it, so it needs no
// quoting of its own.
bool haveProgram(const std::string& name) {
  return qb::testing::runProgram("/bin/sh", {"-c", "command -v \"$0\" >/dev/null", name}).status == 0;
}

// Every command that runs, as typed: "ls", "wallet send".
std::vector<std::string> leafPaths() {
  std::vector<std::string> paths;
  // A lambda with a deduced type cannot name itself, so it receives itself as `self` to recurse. A
  // command with a null `subcommands` is one that runs and is recorded; a group is not recorded
  // but only lends its word to the paths below it: "wallet" and then "send" give "wallet send".
  auto add = [&paths](auto& self, const std::string& path, const Command& c) -> void {
    if (c.subcommands == nullptr) {
      paths.push_back(path);
      return;
    }
    for (const auto& s : c.subcommands()) self(self, path + " " + std::string(s.word), s);
  };
  for (const auto& c : commands()) add(add, std::string(c.word), c);
  return paths;
}

// ---- completions

const std::string kBuild = QB_BINARY_DIR;

// Every flag of every command in the table, with how the command is typed.
std::vector<std::pair<std::string, FlagInfo>> tableFlags() {
  std::vector<std::pair<std::string, FlagInfo>> all;
  // Unlike leafPaths, this records flags at every level before it goes down, so a group with flags
  // of its own would be listed too. A command without flags leaves no trace in the result.
  auto add = [&all](auto& self, const std::string& path, const gen::CommandInfo& c) -> void {
    for (const auto& f : c.flags) all.emplace_back(path, f);
    for (const auto& s : c.children) self(self, path + " " + s.word, s);
  };
  for (const auto& c : gen::readCommandTable().commands) add(add, c.word, c);
  return all;
}

TEST(Completions, NameEveryCommandAndFlagOfTheTableAsTheManualPageDoes) {
  const auto flags = tableFlags();
  // These two checks keep the test from passing on nothing: with an empty table the loops below
  // would have no flag to look for, and "wallet send" shows that the walk went down into the
  // groups.
  ASSERT_GT(flags.size(), 20u);
  ASSERT_TRUE(std::ranges::any_of(flags, [](const auto& f) { return f.first == "wallet send"; }));
  // The manual page writes a hyphen as \- in roff, so the flag refund-after is looked for as
  // \fB\-\-refund\-after\fR. In the replacement text of regex_replace a backslash stands for
  // itself; the dollar sign is the special one.
  auto dashed = [](const std::string& name) { return std::regex_replace(name, std::regex("-"), "\\-"); };
  const struct {
    const char* file;
    std::function<std::string(const std::string&)> flag;  // how the file writes a flag
  } files[] = {{"completions/quillbox", [](const std::string& n) { return "--" + n; }},
               {"completions/_quillbox", [](const std::string& n) { return "--" + n; }},
               {"completions/quillbox.fish", [](const std::string& n) { return "-l " + n; }},
               {"quillbox.1", [&](const std::string& n) { return "\\fB\\-\\-" + dashed(n) + "\\fR"; }}};
  for (const auto& [file, flag] : files) {
    SCOPED_TRACE(file);
    const std::string text = readFile(kBuild + "/" + file);
    ASSERT_FALSE(text.empty());
    // Whole words only: "alias" must not pass for "aliases", "--to" not for "--tolerance".
    auto has = [&](const std::string& w) {
      auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
      // The first hit may lie inside a longer word, so the search goes on from the next character
      // until a hit has no word character on either side. The start and the end of the text count
      // as borders.
      for (std::size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 1)) {
        if ((at == 0 || !word(text[at - 1])) && (at + w.size() == text.size() || !word(text[at + w.size()])))
          return true;
      }
      return false;
    };
    EXPECT_TRUE(has("keygen"));
    for (const auto& path : leafPaths()) {
      // The words of a path are looked up one by one, since a script need not write "wallet send"
      // as one piece. This shows that "send" occurs somewhere, not that it is offered after
      // "wallet"; the bash cases further down test that.
      std::istringstream words(path);
      for (std::string w; words >> w;) EXPECT_TRUE(has(w)) << path;
    }
    for (const auto& [path, f] : flags) EXPECT_TRUE(has(flag(f.name))) << path << " --" << f.name;
  }
}

// The template language on a table of its own: a second command with
// sub-commands, their flags typed after the group's word, and the mistakes
// a template can make.
TEST(Completions, TemplatesFillEveryGroupAndRefuseWhatTheyCannotFill) {
  // The table has one plain command `a` with a Bool flag, a group `g` whose sub-command `s` takes
  // a String flag, and a second group `h` whose sub-command `t` has no flags. The second group
  // shows that the block of @each-group is repeated, and `t` that a command without flags adds no
  // line.
  const FlagInfo x{"x", FlagKind::Bool, "false", "ex"}, y{"y", FlagKind::String, "", "why"};
  const gen::CommandTable table{{{"a", {x}, {}}, {"g", {}, {{"s", {y}, {}}}}, {"h", {}, {{"t", {}, {}}}}}};
  const std::string tmpl = "@# dropped\n@COMMANDS@\n@flags\n@each-group\n@GROUP@: @GROUP_COMMANDS@\n  @flags\n@end\n";
  auto fish = gen::fishCompletion(table, tmpl);
  ASSERT_TRUE(fish.has_value()) << fish.error().text();
  // Outside the block @flags covers `a` alone; inside it covers the sub-commands of the current
  // group. The String flag `y` gets -x, because it needs a value, and the Bool flag `x` does not.
  // The indentation of the directive carries over to the line it produces, and the "@# dropped"
  // line vanishes.
  EXPECT_EQ(*fish,
            "a g h\n"
            "complete -c quillbox -n '__quillbox_in a; and not __fish_seen_argument -l x' -l x -d 'ex'\n"
            "g: s\n"
            "  complete -c quillbox -n '__quillbox_in g s; and not __fish_seen_argument -l y' -l y -x -d 'why'\n"
            "h: t\n");
  auto bash = gen::bashCompletion(table, tmpl);
  ASSERT_TRUE(bash.has_value()) << bash.error().text();
  // The same template gives bash one case arm per command that has flags. `valued` repeats the
  // names that take a value: "y" for `s`, nothing for `a`.
  EXPECT_EQ(*bash, "a g h\na) flags=\"--x\" valued=\"\" ;;\ng: s\n  s) flags=\"--y\" valued=\"y\" ;;\nh: t\n");

  // Three levels, g, s and u: one more than the templates can express, so the generator has to
  // refuse the table instead of leaving `u` out unnoticed.
  const gen::CommandTable deep{{{"g", {}, {{"s", {}, {{"u", {}, {}}}}}}}};
  const struct {
    const gen::CommandTable& table;
    const char* tmpl;
    const char* error;
  } cases[] = {
      {table, "@each-group\n@GROUP@\n", "@each-group without @end"},
      {table, "@end\n", "@end out of place"},
      {table, "@each-group\n@each-group\n@end\n", "@each-group out of place"},
      {table, "@GROUP@\n", "@GROUP outside @each-group"},
      {table, "  @frobnicate\n", "unknown directive @frobnicate"},
      {deep, "@each-group\n@end\n", "\"g s\" has sub-commands of its own"},
  };
  for (const auto& c : cases) {
    // The refusals go through the zsh generator, as fish and bash were used for the output above.
    // The expected text is searched for within the error, which may say more around it.
    auto r = gen::zshCompletion(c.table, c.tmpl);
    ASSERT_FALSE(r.has_value()) << c.tmpl;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.tmpl << ": " << r.error().text();
  }
}

TEST(Completions, ParseInTheirShells) {
  const struct {
    const char* shell;
    const char* file;
  } cases[] = {
      {"bash", "completions/quillbox"}, {"zsh", "completions/_quillbox"}, {"fish", "completions/quillbox.fish"}};
  // Counts the shells that were really tried. Were all of them missing, the loop would skip every
  // case, and the check after it keeps that from looking like success.
  int checked = 0;
  for (const auto& c : cases) {
    if (!haveProgram(c.shell)) continue;  // zsh and fish are optional on a build machine
    // With -n a shell reads the script for syntax without running it. After `sh -c`, the first
    // extra argument becomes $0, here the shell to start, and the second $1, here the file.
    auto r = qb::testing::runProgram("/bin/sh", {"-c", "exec \"$0\" -n \"$1\"", c.shell, kBuild + "/" + c.file});
    EXPECT_EQ(r.status, 0) << c.shell << ": " << r.err;
    ++checked;
  }
  ASSERT_GT(checked, 0) << "no shell to check with";
}

// What bash offers, as a user would see it after pressing Tab.
TEST(Completions, BashOffersCommandsSubCommandsAndFlags) {
  const struct {
    std::vector<std::string> words;  // the last one is under the cursor
    const char* want;
  } cases[] = {
      {{"quillbox", "wa"}, "wait wallet"},
      {{"quillbox", "wait", "--"}, "--after --from --subject --timeout --to"},
      {{"quillbox", "code", "--from", ""}, ""},  // the flag's value: nothing to offer
      {{"quillbox", "code", "--from", "x", "--s"}, "--subject"},
      {{"quillbox", "read", "abc", "-"}, ""},  // flags end at the first argument
      {{"quillbox", "wallet", "re"}, "receive restore"},
      {{"quillbox", "wallet", "send", "--"}, "--lock --memo --reclaim --refund-after --v3"},
      {{"quillbox", "wallet", "limits", "--per"}, "--per-day --per-payment"},
      {{"quillbox", "send", "--to", "a@b", "--to", "c@d", "--re"}, "--reply-to"},
      {{"quillbox", "help", "wa"}, "wait wallet"},
      {{"quillbox", "help", "wallet", "re"}, "receive restore"},
      {{"quillbox", "help", "ls", ""}, ""},
  };
  for (const auto& c : cases) {
    // The script plays the part of bash: it fills COMP_WORDS, points COMP_CWORD at the last word,
    // calls the function and prints COMPREPLY joined by blanks. The order of the offers therefore
    // matters in `want`. Words go in single quotes, so a case must not contain one. An address
    // stays a single word here, which an interactive bash would not grant; bashCompletionCall
    // covers that.
    std::string script = "source \"$0\"; COMP_WORDS=(";
    for (const auto& w : c.words) script += " '" + w + "'";
    script += "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quillbox; printf '%s' \"${COMPREPLY[*]}\"";
    auto r = qb::testing::runProgram("/bin/bash", {"-c", script, kBuild + "/completions/quillbox"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << ::testing::PrintToString(c.words);
  }
}

TEST(Completions, BashFallsBackToFileNames) {
  // `complete -p` prints how the function was registered. With `-o default` bash turns to file
  // names when the function offers nothing, as it does for the value of a flag in the cases above.
  auto r = qb::testing::runProgram("/bin/bash",
                                   {"-c", "source \"$0\"; complete -p quillbox", kBuild + "/completions/quillbox"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "complete -o default -F _quillbox quillbox\n");
}

TEST(Completions, FishOffersCommandsAfterHelp) {
  if (!haveProgram("fish")) GTEST_SKIP() << "fish is not installed";
  // `complete -C` prints what fish would offer for the line, with a tab before each description,
  // which `cut` removes. --no-config keeps the settings of whoever runs the test out of the
  // result.
  auto r = qb::testing::runProgram(
      "/bin/sh",
      {"-c", "exec fish --no-config -c 'source $argv[1]; complete -C \"quillbox help wallet re\" | cut -f1' \"$0\"",
       kBuild + "/completions/quillbox.fish"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "receive\nrestore\n");
}

// A command line as bash hands it to a completion function: words split at
// blanks and again at the characters of COMP_WORDBREAKS (runs of them form a
// word of their own), with COMP_LINE and COMP_POINT at the end of the line.
std::string bashCompletionCall(const std::string& line) {
  const std::string breaks = "@><=;|&(:";
  std::vector<std::string> words;
  bool blankBefore = true;
  for (char c : line) {
    if (c == ' ') {
      blankBefore = true;
      continue;
    }
    const bool isBreak = breaks.find(c) != std::string::npos;
    if (blankBefore || words.empty() || (breaks.find(words.back().back()) != std::string::npos) != isBreak)
      words.emplace_back();
    words.back() += c;
    blankBefore = false;
  }
  // A blank at the end means the cursor stands on a new, still empty word, which the loop has not
  // created. The line itself must not be empty, as back() needs a character.
  if (line.back() == ' ') words.emplace_back();
  std::string script = "source \"$0\"; COMP_WORDS=(";
  for (const auto& w : words) script += " '" + w + "'";
  script += "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE='" + line +
            "'; COMP_POINT=" + std::to_string(line.size()) + "; _quillbox; printf '%s' \"${COMPREPLY[*]}\"";
  return script;
}

TEST(Completions, BashKeepsAddressesAndURLsWholeAndOffersEachFlagOnce) {
  const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"quillbox send --to a@b.example --sub", "--subject"},
      {"quillbox send --to=a@b.example --sub", "--subject"},
      {"quillbox wait --after x:y --from a@b.example --t", "--timeout --to"},
      {"quillbox link --from ops@shop.example:8080 --", "--after --match --subject --timeout --to"},
      {"quillbox lightning me@wallet.example ", ""},  // a positional: flags are over
      {"quillbox send --to a@b.example ", "--name --pay --payment-id --reply-to --subject --text --to"},
      {"quillbox send --to a@b.example --to c@d.example --t", "--text --to"},  // --to repeats
      {"quillbox read --html --", ""},                                         // --html given: not offered again
      {"quillbox send --reply-to x@y.example --re", ""},
      {"quillbox wallet limits --per-day 5 --per", "--per-payment"},
  };
  for (const auto& c : cases) {
    auto r = qb::testing::runProgram("/bin/bash", {"-c", bashCompletionCall(c.line), kBuild + "/completions/quillbox"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

TEST(Completions, FishKeepsAddressesWholeAndOffersEachFlagOnce) {
  if (!haveProgram("fish")) GTEST_SKIP() << "fish is not installed";
  const struct {
    const char* line;
    const char* want;  // the offered words, one per line, without descriptions
  } cases[] = {
      {"quillbox send --to a@b.example --sub", "--subject\n"},
      {"quillbox wait --after x:y --from a@b.example --t", "--timeout\n--to\n"},
      {"quillbox read --html --", ""},
      {"quillbox send --to a@b.example --to c@d.example --t", "--text\n--to\n"},
  };
  for (const auto& c : cases) {
    // Fish splits the line itself, so it is handed over whole as $argv[2] and needs no counterpart
    // to bashCompletionCall.
    auto r = qb::testing::runProgram(
        "/bin/sh", {"-c", "exec fish --no-config -c 'source $argv[1]; complete -C $argv[2] | cut -f1' \"$0\" \"$1\"",
                    kBuild + "/completions/quillbox.fish", c.line});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

// ---- manual page

const std::string kTemplate = std::string(QB_SOURCE_DIR) + "/man/quillbox.1.in";

TEST(ManPage, TemplateCoversTheTableAndTheBuiltPageHasNoWarnings) {
  const auto table = gen::readCommandTable();
  // A version used nowhere else shows that the number on the page comes from the argument. The
  // page built with the real version is compared further down.
  auto page = gen::manPage(table, readFile(kTemplate), "9.9.9");
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_NE(page->find("\"quillbox 9.9.9\""), std::string::npos);
  EXPECT_NE(page->find("\\%" + std::string(defaults::kServiceURL) + " )"), std::string::npos);
  EXPECT_FALSE(std::regex_search(*page, std::regex("(^|\n)@|@[A-Z_]+@"))) << "a directive or placeholder left over";
  EXPECT_NE(page->find("\\fB\\-\\-subject\\fR \\fIstring\\fR\nonly mail whose subject contains this text"),
            std::string::npos);
  // The built page must equal, byte for byte, one generated now from the same template and table,
  // so a stale page in the build folder fails here.
  EXPECT_EQ(readFile(kBuild + "/quillbox.1"), *gen::manPage(table, readFile(kTemplate), QB_VERSION));

  // The skip comes last, so everything above is checked on machines without groff too.
  if (!haveProgram("groff")) GTEST_SKIP() << "groff is not installed";
  auto r = qb::testing::runProgram("/bin/sh", {"-c", "groff -man -Tutf8 -ww -z \"$0\"", kBuild + "/quillbox.1"});
  EXPECT_EQ(r.status, 0);
  // Warnings go to standard error and need not change the exit status, so the empty output is the
  // real check; -ww turns all warnings on and -z suppresses the formatted page.
  EXPECT_EQ(r.err, "");
}

// A person learns a command from its example: every command has one, typed
// as on the command line.
TEST(ManPage, EveryCommandHasAnExample) {
  const std::string page = readFile(kBuild + "/quillbox.1");
  const auto from = page.find(".SH EXAMPLES\n"), to = page.find(".SH SEE ALSO\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // Searching this slice alone keeps a mention in a command's description from counting as its
  // example. SEE ALSO has to follow EXAMPLES for the slice to be right.
  const std::string examples = page.substr(from, to - from);
  auto roff = [](std::string s) { return std::regex_replace(s, std::regex("-"), "\\-"); };
  for (const auto& path : leafPaths()) {
    const std::string typed = "quillbox " + roff(path);
    bool found = false;
    // A hit counts if its line starts with "$ " and the command is followed by a blank or the end
    // of the line, so prose and longer words that merely begin alike are passed over. The command
    // may stand later in the line, for example behind a pipe.
    for (auto at = examples.find(typed); at != std::string::npos && !found; at = examples.find(typed, at + 1)) {
      const char after = at + typed.size() < examples.size() ? examples[at + typed.size()] : '\n';
      const auto line = examples.rfind('\n', at) + 1;  // an example line: "$ ...quillbox wallet send ..."
      found = examples.compare(line, 2, "$ ") == 0 && (after == ' ' || after == '\n');
    }
    EXPECT_TRUE(found) << path;
  }
  // Text after an example starts a paragraph of its own.
  EXPECT_FALSE(std::regex_search(page, std::regex("\n\\.RE\n[^.]"))) << "a paragraph break is missing";
  const std::string seeAlso = page.substr(to);
  EXPECT_NE(seeAlso.find(".BR quillbox\\-sandbox (1)"), std::string::npos);
  EXPECT_NE(seeAlso.find("mcp.md"), std::string::npos);
}

TEST(ManPage, RefusesATemplateThatDriftsFromTheTable) {
  const auto table = gen::readCommandTable();
  const std::string good = readFile(kTemplate);
  // Removes the first such line, which is why dropping "@flags" is expected to complain about
  // "init". If the template no longer holds the line, the check fails here and names it, rather
  // than leaving a confusing failure later.
  auto without = [&](const std::string& line) {
    std::string t = good;
    auto at = t.find(line + "\n");
    EXPECT_NE(at, std::string::npos) << line;
    return at == std::string::npos ? t : t.erase(at, line.size() + 1);
  };
  const struct {
    const char* name;
    std::string tmpl;
    const char* error;
  } cases[] = {
      {"a command left out", without("@command rm \\fIid\\fR"), "command \"rm\" is not described"},
      {"a wallet command left out", without("@command wallet restore"), "command \"wallet restore\" is not described"},
      {"a flag list left out", without("@flags"), "the flags of \"init\" are not listed"},
      {"a word the table lacks", good + "@command frobnicate\n", "no command \"frobnicate\" in the command table"},
      {"two entries", good + "@command ls\n", "a second entry for \"ls\""},
      {"unknown directive", good + "@see-also\n", "unknown directive @see-also"},
  };
  for (const auto& c : cases) {
    auto page = gen::manPage(table, c.tmpl, "1");
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_NE(page.error().text().find(c.error), std::string::npos) << c.name << ": " << page.error().text();
  }
  // @flags under a command that has none.
  gen::CommandTable small{{{"keygen", {}, {}}}};
  auto page = gen::manPage(small, "@command keygen\n@flags\n", "1");
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().text().find("\"keygen\" has no flags"), std::string::npos) << page.error().text();
}

// ---- filters

TEST(Filters, UsageListsThem) {
  for (const char* cmd : {"wait", "code"}) {
    // Usage has to appear without a server, so the address is merely a placeholder. It goes to
    // standard error with status 0, and standard output stays empty for scripts that read it.
    auto r = runQuillbox({cmd, "-h"}, testing::accountEnv("http://127.0.0.1:1", testing::newKeyHex()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // `cmd` is compared as a std::string, since two char pointers would compare by address. The
    // flags are listed by name, so the extra one of code falls between -from and -subject.
    const std::string pattern =
        cmd == std::string("code")
            ? "  -pattern string\n    \tonly a code of this form, a regular expression such as 'G-[0-9]{6}': one "
              "of the service's codes it matches whole, else its first match in the subject or text (its first "
              "group, if it has one)\n"
            : "";
    EXPECT_EQ(r.err, std::string("Usage of ") + cmd +
                         ":\n"
                         "  -after string\n    \twait for mail newer than this id, or 'beginning' to take mail "
                         "already in the mailbox too (default: only mail that arrives from now on)\n"
                         "  -from string\n    \tonly mail whose sender or envelope sender contains this text\n" +
                         pattern +
                         "  -subject string\n    \tonly mail whose subject contains this text\n"
                         "  -timeout int\n    \tseconds to wait (default 120)\n"
                         "  -to string\n    \tonly mail whose recipient contains this text\n");
  }
}

// One mailbox on the sandbox with three messages, oldest first:
//   news:  From "News <news@daily.example>", envelope "bounce@daily.example",
//          to the mailbox address, "Weekly digest"
//   shop:  From "Shop Team <team@shopmail.example>", envelope
//          "Bounces@MAILER.Shop.EXAMPLE", to the mailbox address,
//          "Your sign-in CODE", carrying the code 482913
//   alias: From "Friend <friend@pals.example>", to an alias, "Hello"
class FilterRun : public test::SandboxSuite<FilterRun> {
 public:
  static std::vector<std::string> sandboxArgs() { return {"--create-pow", "1"}; }
  static void SetUpTestSuite() {
    // The order matters: the sandbox must run before its address is read, init must come before
    // the alias, and the alias must exist before mail is addressed to it. An early return leaves
    // ids_ short, which the first test checks before it uses an index.
    SandboxSuite::SetUpTestSuite();
    if (sandbox_ == nullptr) return;
    env_ = testing::accountEnv(sandbox_->baseUrl(), testing::newKeyHex());
    auto init = runQuillbox({"init"}, env_);
    ASSERT_EQ(init.status, 0) << init.err;
    auto alias = runQuillbox({"alias", "--label", "pals"}, env_);
    ASSERT_EQ(alias.status, 0) << alias.err;
    aliasAddress_ = nlohmann::json::parse(alias.out)["address"].get<std::string>();
    const std::string to = testing::publicKeyHex(*env_["QUILLBOX_NSEC"]);
    // A braced list of pairs that start with a string becomes a JSON object. The third mail names
    // no envelope sender.
    const nlohmann::json mails[] = {
        {{"to", to},
         {"from", "News <news@daily.example>"},
         {"mail_from", "bounce@daily.example"},
         {"subject", "Weekly digest"},
         {"text", "Nothing to see."}},
        {{"to", to},
         {"from", "Shop Team <team@shopmail.example>"},
         {"mail_from", "Bounces@MAILER.Shop.EXAMPLE"},
         {"subject", "Your sign-in CODE"},
         {"text", "Your code is 482913."}},
        {{"to", aliasAddress_}, {"from", "Friend <friend@pals.example>"}, {"subject", "Hello"}, {"text", "Hi!"}},
    };
    // Injecting one after the other makes the position in ids_ the age of the message: 0 is the
    // oldest.
    for (const auto& m : mails) {
      auto id = sandbox_->inject(m);
      ASSERT_TRUE(id.has_value()) << id.error().text();
      ids_.push_back(*id);
    }
  }

 protected:
  // Static, because the suite sets up one account and mailbox that its tests share. They read the
  // mail from the beginning each time and leave it there.
  static std::map<std::string, std::optional<std::string>> env_;
  static std::string aliasAddress_;
  static std::vector<std::string> ids_;  // news, shop, alias
};

std::map<std::string, std::optional<std::string>> FilterRun::env_;
std::string FilterRun::aliasAddress_;
std::vector<std::string> FilterRun::ids_;

TEST_F(FilterRun, WaitReturnsTheOldestMessageThatMatchesEveryFilter) {
  ASSERT_EQ(ids_.size(), 3u);
  const std::string aliasLocal = aliasAddress_.substr(0, aliasAddress_.find('@'));
  std::string aliasUpper = aliasLocal;
  for (char& c : aliasUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The joint case shows that sender and envelope sender are searched as one text with a blank
  // between them: "...shopmail.example> Bounces@MAILER..." holds the filter. In the case of
  // daily.example with "code", each filter alone fits a message, news and shop, but no message
  // fits both.
  const struct {
    const char* name;
    std::vector<std::string> flags;
    int want;             // index into ids_, or -1: none matches
    const char* nothing;  // with none: what the wait says it saw
  } cases[] = {
      {"no filter: the oldest", {}, 0},
      {"envelope sender only, other letter case", {"--from", "mailer.shop.example"}, 1},
      {"sender header, other letter case", {"--from", "SHOPMAIL"}, 1},
      {"across the joint of sender and envelope", {"--from", "shopmail.example> bounces@"}, 1},
      {"subject, other letter case", {"--subject", "sign-in code"}, 1},
      {"recipient: the alias", {"--to", aliasUpper}, 2},
      {"all three together", {"--from", "pals", "--to", aliasLocal, "--subject", "hello"}, 2},
      {"sender matches, subject does not",
       {"--from", "daily.example", "--subject", "code"},
       -1,
       "the mailbox holds no mail from daily.example with \"code\" in the subject (3 messages passed over)"},
      {"a sender nobody has",
       {"--from", "nobody.example"},
       -1,
       "the mailbox holds no mail from nobody.example (3 messages passed over)"},
  };
  for (const auto& c : cases) {
    // The mail is there before the program starts, and by default only later arrivals count, hence
    // "beginning". A wait that finds nothing lasts its full timeout, so those cases get 1 second;
    // for the others 20 is just an upper limit.
    std::vector<std::string> args = {"wait", "--after", "beginning", "--timeout", c.want < 0 ? "1" : "20"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runQuillbox(args, env_);
    if (c.want < 0) {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, std::string("quillbox: timed out waiting for mail: ") + c.nothing + "\n") << c.name;
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["id"], ids_[c.want]) << c.name;
  }
}

TEST_F(FilterRun, CodeAppliesTheFiltersToo) {
  // The filter text occurs in the envelope sender but not in the From header, so this also shows
  // that code looks at both.
  auto r = runQuillbox({"code", "--after", "beginning", "--timeout", "20", "--from", "MAILER.shop.example"}, env_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "482913\n");
  // The only message with a code is not from this sender.
  auto none = runQuillbox({"code", "--after", "beginning", "--timeout", "1", "--from", "pals.example"}, env_);
  // The alias message does match the sender, so the error counts 1 matching message without a
  // code, whereas wait reports the messages it passed over.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "quillbox: timed out waiting for mail: 1 message matched; none held a code\n");
}

}  // namespace
}  // namespace qb::cli
