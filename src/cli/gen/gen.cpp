/*
 * Turns the command table and a template into the bash, zsh and fish completions or the manual
 * page. readCommandTable copies the commands' words and flags into CommandInfo records, and the
 * generators work from these. The three completions share fillCompletion and differ in the
 * function that writes their flag lines. The manual page goes through ManPageWriter, which also
 * demands that the commands that run are described once, with their flags. Unknown or misplaced
 * directives give an error instead of a partial text.
 */
#include "cli/gen/gen.h"

#include <map>
#include <set>
#include <sstream>

#include "base/encoding.h"
#include "cli/commands.h"
#include "mail/defaults.h"

namespace qb::cli::gen {

namespace {

// Copies a command and, by recursion, those below it. The path handed to flagsFor grows by a space
// and a word at each level ("a", then "a b"), while info.word stays the single word. When flagsFor
// gives nothing the flag list stays empty, which the generators treat as a command without flags.
CommandInfo infoOf(const Command& c, const std::string& path) {
  CommandInfo info{std::string(c.word), {}, {}};
  if (auto flags = flagsFor(c, path)) info.flags = flags->set().flags();
  if (c.subcommands != nullptr)
    for (const auto& s : c.subcommands()) info.children.push_back(infoOf(s, path + " " + std::string(s.word)));
  return info;
}

bool takesValue(const FlagInfo& f) { return f.kind != FlagKind::Bool; }

// Keeps to the rule of FlagSet::usage, so the manual page leaves out the same defaults as the
// usage listing; change both together. A Multi's text is its joined entries, hence empty for an
// empty list.
bool isZeroDefault(const FlagInfo& f) {
  switch (f.kind) {
    case FlagKind::Bool: return f.defaultText == "false";
    case FlagKind::Int:
    case FlagKind::Uint: return f.defaultText == "0";
    case FlagKind::String:
    case FlagKind::Multi: return f.defaultText.empty();
  }
  return true;
}

std::string joinWords(const std::vector<CommandInfo>& cs) {
  std::string out;
  for (const auto& c : cs) {
    if (!out.empty()) out += ' ';
    out += c.word;
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that itself contains `from` is
  // not expanded again and the loop ends.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// ---- bash

// One "word) flags=... valued=... ;;" arm per command that has flags.
void bashFlagArms(std::string& o, const std::vector<CommandInfo>& commands, const std::string&,
                  std::string_view indent) {
  // The unnamed prefix is there to fit FlagLines; the arm is matched on the command's own word.
  for (const auto& c : commands) {
    if (c.flags.empty()) continue;
    // For a command alias with a String flag from and an Int flag ttl the arm reads: alias)
    // flags="--from --ttl" valued="from ttl" ;; with the dashes in flags alone. A Multi flag is
    // listed in valued and in repeated as well.
    std::string flags, valued, repeated;
    for (const auto& f : c.flags) {
      flags += (flags.empty() ? "--" : " --") + f.name;
      if (takesValue(f)) valued += (valued.empty() ? "" : " ") + f.name;
      if (f.kind == FlagKind::Multi) repeated += (repeated.empty() ? "" : " ") + f.name;
    }
    o += std::string(indent) + c.word + ") flags=\"" + flags + "\" valued=\"" + valued + "\"";
    if (!repeated.empty()) o += " repeated=\"" + repeated + "\"";
    o += " ;;\n";
  }
}

// ---- zsh

// Text inside single quotes, inside the [...] of an _arguments item.
std::string zshExplanation(std::string_view help) {
  // Two readers have to be satisfied. The shell ends the string at a single quote, so the string
  // is closed, an escaped quote added and the string opened again. _arguments gives brackets,
  // colons and backslashes a meaning, so they get a backslash. Thus it's [x] becomes it'\''s
  // \[x\].
  std::string out;
  for (char ch : help) {
    if (ch == '\'') out += "'\\''";
    else if (ch == '[' || ch == ']' || ch == ':' || ch == '\\') (out += '\\') += ch;
    else out += ch;
  }
  return out;
}

std::string zshArguments(const CommandInfo& c) {
  // With -A '-*' zsh offers no flags after the first positional argument, which is where
  // FlagSet::parse stops reading them.
  std::string out = "_arguments -A '-*'";
  for (const auto& f : c.flags) {
    out += " '";
    // The star lets _arguments offer the flag again after it has been given.
    if (f.kind == FlagKind::Multi) out += '*';
    out += "--" + f.name + "[" + zshExplanation(f.help) + "]";
    // The part after the colon makes the flag take a value and shows its type word as the hint;
    // the lone space as action offers no matches. An Int flag ttl ends as ]:int: before the
    // closing quote.
    if (takesValue(f)) out += ":" + std::string(typeWord(f.kind)) + ": ";
    out += "'";
  }
  return out;
}

// One "word) _arguments ... ;;" arm per command that has flags.
void zshFlagArms(std::string& o, const std::vector<CommandInfo>& commands, const std::string&,
                 std::string_view indent) {
  for (const auto& c : commands)
    if (!c.flags.empty()) o += std::string(indent) + c.word + ") " + zshArguments(c) + " ;;\n";
}

// ---- fish

std::string fishQuote(std::string_view s) {
  // Inside single quotes fish knows just two escapes, for the quote and the backslash, so other
  // characters go in as they are.
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// One line per flag of each command, typed after `prefix`. A flag already
// given is not offered again, unless it repeats.
void fishFlagLines(std::string& o, const std::vector<CommandInfo>& commands, const std::string& prefix,
                   std::string_view indent) {
  for (const auto& c : commands) {
    for (const auto& f : c.flags) {
      // The prefix tells apart equal words at different levels: below "wallet " the condition
      // names both words.
      std::string condition = "__quillbox_in " + prefix + c.word;
      if (f.kind != FlagKind::Multi) condition += "; and not __fish_seen_argument -l " + f.name;
      // The condition holds spaces and a semicolon but must reach -n as one argument, hence the
      // quoting. -x says that the flag needs a value and that file names are not offered for it.
      o += std::string(indent) + "complete -c quillbox -n " + fishQuote(condition) + " -l " + f.name +
           (takesValue(f) ? " -x" : "") + " -d " + fishQuote(f.help) + "\n";
    }
  }
}

// ---- the completion templates

// Writes the flag handling of `commands`, typed after `prefix` ("" or
// "wallet "), each line indented by `indent`.
using FlagLines = void (*)(std::string& out, const std::vector<CommandInfo>& commands, const std::string& prefix,
                           std::string_view indent);

// Where a line of the template is filled in: the top level, or the body of
// an @each-group for one command with sub-commands.
struct Level {
  // A reference, so the command list must outlive the Level.
  const std::vector<CommandInfo>& commands;
  // Ends in a space unless empty, because it is joined straight to the command's word.
  std::string prefix;
  // Null at the top level, where the group placeholders have no meaning.
  const CommandInfo* group = nullptr;
};

// Writes one template line to out. @flags must be alone on its line except for leading spaces, and
// these become the indent: two spaces before it put two spaces before each line flagLines writes.
Status fillLine(std::string& out, const std::string& line, const CommandTable& t, const Level& level,
                FlagLines flagLines) {
  const auto text = line.find_first_not_of(' ');
  if (text != std::string::npos && line.compare(text, std::string::npos, "@flags") == 0) {
    flagLines(out, level.commands, level.prefix, std::string_view(line).substr(0, text));
    return {};
  }
  // Directives are lower case; placeholders ("@COMMANDS@") upper case.
  if (text != std::string::npos && line[text] == '@' && text + 1 < line.size() && line[text + 1] >= 'a' &&
      line[text + 1] <= 'z')
    return fail("unknown directive " + line.substr(text));
  std::string filled = replaceAll(line, "@COMMANDS@", joinWords(t.commands));
  if (level.group != nullptr) {
    filled = replaceAll(filled, "@GROUP_COMMANDS@", joinWords(level.group->children));
    filled = replaceAll(filled, "@GROUP@", level.group->word);
  }
  // At the top level neither group placeholder was replaced, so both end up here. Inside a group
  // this still catches a misspelt one such as @GROUPS@.
  if (filled.find("@GROUP") != std::string::npos) return fail("@GROUP outside @each-group");
  out += filled + "\n";
  return {};
}

// The body of an @each-group once for each command with sub-commands.
Status fillGroups(std::string& out, const std::vector<std::string>& body, const CommandTable& t, FlagLines flagLines) {
  for (const auto& c : t.commands) {
    if (c.children.empty()) continue;
    // The body is filled for one level of sub-commands, so deeper ones would be missing from the
    // script without notice; they are refused instead.
    for (const auto& s : c.children)
      if (!s.children.empty()) return fail("\"" + c.word + " " + s.word + "\" has sub-commands of its own");
    const Level level{c.children, c.word + " ", &c};
    for (const auto& line : body)
      if (auto s = fillLine(out, line, t, level, flagLines); !s) return s;
  }
  return {};
}

Result<std::string> fillCompletion(const CommandTable& t, std::string_view tmpl, FlagLines flagLines) {
  std::string out;
  std::istringstream in{std::string(tmpl)};
  std::vector<std::string> group;
  bool inGroup = false;
  const Level top{t.commands, ""};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("@#")) continue;
    Status s;
    if (line == "@each-group" || line == "@end") {
      // True for both mistakes: an @each-group while a group is open, and an @end while none is.
      if (inGroup == (line == "@each-group")) return fail(line + " out of place");
      inGroup = !inGroup;
      if (!inGroup) s = fillGroups(out, group, t, flagLines);
      // Runs at both markers and after fillGroups has read the lines, so the next group starts
      // empty.
      group.clear();
    } else if (inGroup) {
      group.push_back(line);
    } else {
      s = fillLine(out, line, t, top, flagLines);
    }
    if (!s) return fail("completion template: " + s.error().text());
  }
  // Without this check the lines gathered since the marker would be lost silently.
  if (inGroup) return fail("completion template: @each-group without @end");
  return out;
}

// ---- manual page

// Plain text as roff: backslashes printed, nothing read as a request.
std::string roffText(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') out += "\\e";
    else out += ch;
  }
  // roff takes a line that starts with a dot or a single quote as a request; \& has no width and
  // moves that character off the first place.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A name typed on the command line: hyphens as the minus sign, so they can
// be copied from the page.
std::string roffLiteral(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '-') out += "\\-";
    else if (ch == '\\') out += "\\e";
    else out += ch;
  }
  return out;
}

std::string manFlags(const CommandInfo& c) {
  // .RS indents the flags below their command and .RE ends that, so the two must stay paired.
  std::string out = ".RS\n";
  for (const auto& f : c.flags) {
    out += ".TP\n\\fB\\-\\-" + roffLiteral(f.name) + "\\fR";
    if (std::string_view w = typeWord(f.kind); !w.empty()) out += " \\fI" + std::string(w) + "\\fR";
    out += "\n" + roffText(f.help);
    if (!isZeroDefault(f)) {
      out += f.kind == FlagKind::String ? " (default \\(lq" + roffText(f.defaultText) + "\\(rq)"
                                        : " (default " + roffText(f.defaultText) + ")";
    }
    out += "\n";
  }
  return out + ".RE\n";
}

// Fills the manual page template line by line and checks, at the end,
// that every command of the table was described.
class ManPageWriter {
 public:
  // The index holds pointers into t, so the table must outlive the writer and stay unchanged.
  explicit ManPageWriter(const CommandTable& t) { index(t.commands, ""); }

  // "@command <words> [<groff text>]": the words name a command that runs;
  // those that lead to sub-commands ("wallet") take the next word too.
  Status command(const std::string& rest) {
    std::istringstream words(rest);
    std::string name;
    words >> name;
    // groups_ is asked before a word is read, so the loop stops at the first name that leads no
    // further and the groff text after it stays unread.
    for (std::string sub; groups_.contains(name) && words >> sub;) name += " " + sub;
    std::string text;
    std::getline(words, text);
    if (auto s = text.find_first_not_of(' '); s != std::string::npos) text = text.substr(s);
    else text.clear();
    auto it = leaves_.find(name);
    if (it == leaves_.end()) return fail("no command \"" + name + "\" in the command table");
    if (!entered_.insert(name).second) return fail("a second entry for \"" + name + "\"");
    current_ = it->second;
    currentName_ = name;
    out_ += ".TP\n\\fB" + roffLiteral(name) + "\\fR";
    if (!current_->flags.empty()) out_ += " [\\fIflags\\fR]";
    if (!text.empty()) out_ += " " + text;
    out_ += "\n";
    return {};
  }

  Status flags() {
    // current_ stays set until the next @command, so text lines may stand between a command and
    // its @flags.
    if (current_ == nullptr) return fail("@flags before any @command");
    if (current_->flags.empty()) return fail("\"" + currentName_ + "\" has no flags");
    if (!flagged_.insert(currentName_).second) return fail("flags of \"" + currentName_ + "\" listed twice");
    out_ += manFlags(*current_);
    return {};
  }

  void text(std::string line, std::string_view version) {
    line = replaceAll(line, "@VERSION@", version);
    line = replaceAll(line, "@SERVICE_URL@", defaults::kServiceURL);
    line = replaceAll(line, "@MINT_URL@", defaults::kMintURL);
    line = replaceAll(line, "@COINPERCH_URL@", defaults::kCoinperchURL);
    out_ += line + "\n";
  }

  Result<std::string> finish() const {
    // Walks the table and not the template, so a command or a first flag newly added to the table
    // gives an error until the template covers it.
    for (const auto& [name, info] : leaves_) {
      if (!entered_.contains(name)) return fail("quillbox.1 template: command \"" + name + "\" is not described");
      if (!info->flags.empty() && !flagged_.contains(name))
        return fail("quillbox.1 template: the flags of \"" + name + "\" are not listed (@flags)");
    }
    return out_;
  }

 private:
  void index(const std::vector<CommandInfo>& commands, const std::string& prefix) {
    for (const auto& c : commands) {
      // A command with sub-commands is only a group, so @command cannot name it alone and finish()
      // does not ask for it.
      if (c.children.empty()) {
        leaves_[prefix + c.word] = &c;
        continue;
      }
      groups_.insert(prefix + c.word);
      index(c.children, prefix + c.word + " ");
    }
  }

  std::map<std::string, const CommandInfo*> leaves_;  // the commands that run, as typed
  std::set<std::string> groups_;                      // the words that lead to sub-commands
  std::set<std::string> entered_, flagged_;
  const CommandInfo* current_ = nullptr;
  std::string currentName_;
  std::string out_;
};

}  // namespace

CommandTable readCommandTable() {
  CommandTable t;
  for (const auto& c : commands()) t.commands.push_back(infoOf(c, std::string(c.word)));
  return t;
}

Result<std::string> bashCompletion(const CommandTable& t, std::string_view tmpl) {
  return fillCompletion(t, tmpl, bashFlagArms);
}

Result<std::string> zshCompletion(const CommandTable& t, std::string_view tmpl) {
  return fillCompletion(t, tmpl, zshFlagArms);
}

Result<std::string> fishCompletion(const CommandTable& t, std::string_view tmpl) {
  return fillCompletion(t, tmpl, fishFlagLines);
}

Result<std::string> manPage(const CommandTable& t, std::string_view tmpl, std::string_view version) {
  ManPageWriter page(t);
  std::istringstream in{std::string(tmpl)};
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    Status s;
    // 9 is the length of "@command " with its space; a bare "@command" falls through to the
    // unknown directives.
    if (line.starts_with("@command ")) s = page.command(line.substr(9));
    else if (line == "@flags") s = page.flags();
    // Directives are lower case; placeholders ("@VERSION@") upper case.
    else if (line.size() > 1 && line[0] == '@' && line[1] >= 'a' && line[1] <= 'z')
      s = fail("unknown directive " + line);
    else page.text(line, version);
    if (!s) return fail(sprintf("quillbox.1 template line %d: ", lineNo) + s.error().text());
  }
  return page.finish();
}

}  // namespace qb::cli::gen
