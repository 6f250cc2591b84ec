#include "cli/commands.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "cli/fd_stream.h"
#include "cli/handlers.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "keyfile/password.h"

namespace qb::cli {

namespace {

// How a command appears in the usage line: "read <id>", "wallet setup|balance|...".
std::string usageEntry(const Command& c) {
  std::string entry(c.word);
  if (c.subcommands != nullptr) {
    std::string subs;
    for (const auto& s : c.subcommands()) subs += (subs.empty() ? "" : "|") + usageEntry(s);
    entry += " " + subs;
  } else if (!c.synopsis.empty()) {
    entry += " ";
    entry += c.synopsis;
  }
  return entry;
}

// The listing of a flag set without its heading line.
std::string flagListing(const FlagSet& fs) {
  std::string text = fs.usage();
  return text.substr(text.find('\n') + 1);
}

// Whether the arguments ask for this command's usage; writes it and gives
// status 0 when they do. Runs before the key is looked at, so a help word
// never sends or creates anything. A bad flag is left to the run, which
// reports it as it always has.
std::optional<int> helpRequested(const CommandLine& line, IO& io) {
  if (line.flags != nullptr) {
    if (line.parseEnd == 0) {
      io.err << line.parserOutput;  // the set's usage, as its parser writes it
      return 0;
    }
    if (line.parseEnd || !std::ranges::any_of(line.positional, isHelpWord)) return std::nullopt;
    io.err << line.flags->set().usage();
    return 0;
  }
  // A row with sub-commands lands here when none of them was named.
  if (!std::ranges::any_of(line.rest, isHelpWord)) return std::nullopt;
  io.err << commandHelp(*line.command, line.path);
  return 0;
}

// The flag a misplaced word names ("--html", "-timeout=5"), if any.
const FlagInfo* flagNamed(const std::vector<FlagInfo>& flags, std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return nullptr;
  word.remove_prefix(word[1] == '-' ? 2 : 1);
  word = word.substr(0, word.find('='));
  for (const auto& f : flags)
    if (f.name == word) return &f;
  return nullptr;
}

// " --html ID" for the flags typed after the first argument, which parsing
// took as arguments; empty when there are none.
std::string misplacedFlags(const std::vector<std::string>& positional, const std::vector<FlagInfo>& flags) {
  std::string misplaced;
  for (std::size_t i = 1; i < positional.size(); ++i) {
    const FlagInfo* f = flagNamed(flags, positional[i]);
    if (f == nullptr) continue;
    misplaced += " " + positional[i];
    if (f->kind != FlagKind::Bool && positional[i].find('=') == std::string::npos && i + 1 < positional.size())
      misplaced += " " + positional[++i];
  }
  return misplaced;
}

// What is wrong with the positional arguments of a command whose synopsis
// is one placeholder ("<id>": exactly one, "[token]": at most one).
std::string argumentProblem(const CommandLine& line) {
  const std::string_view syn = line.command->synopsis;
  const bool required = syn.starts_with('<') && syn.ends_with('>');
  if (syn.size() < 3 || syn.find(' ') != std::string_view::npos || !(required || (syn[0] == '[' && syn.back() == ']')))
    return "";
  if (line.parseEnd) return "";  // the parser has said what is wrong
  const std::string noun(syn.substr(1, syn.size() - 2));
  const std::vector<std::string> positional(line.positional.begin(), line.positional.end());
  const std::vector<FlagInfo> flags = line.flags != nullptr ? line.flags->set().flags() : std::vector<FlagInfo>{};
  if (std::string misplaced = misplacedFlags(positional, flags); !misplaced.empty()) {
    std::string placeholder = noun;
    for (char& ch : placeholder) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "flags go before the " + noun + ": quillbox " + line.path + misplaced + " " + placeholder;
  }
  if (positional.empty() && required) return line.path + " takes one " + noun + "; none given";
  if (positional.size() > 1)
    return line.path + (required ? " takes one " : " takes at most one ") + noun + "; " +
           std::to_string(positional.size()) + " arguments given";
  return "";
}

// Runs the row the command line names: a usage error when the words stopped
// at a row with sub-commands, the parser's verdict when it ended the run,
// else the handler with the parsed flags.
int runRow(Runtime& rt, const CommandLine& line) {
  if (line.command->handler.run == nullptr) return usage(rt.io);
  if (line.parseEnd) {
    rt.io.err << line.parserOutput;
    return *line.parseEnd;
  }
  return line.command->handler.run(rt, line);
}

int dispatch(const CommandLine& line, const Config& config, IO& io) {
  if (line.args.empty()) return usage(io);
  const std::string& word = line.args[0];
  Runtime local{Context::background(), nullptr, config, io};
  if (isHelpWord(word)) return runHelp(local, {});
  if (word == "--version" || word == "-version") return runVersionCommand(local);

  if (line.command != nullptr) {
    if (auto status = helpRequested(line, io)) return *status;
    if (!line.command->needsKey) return runRow(local, line);
  }

  // A location that is no URL is refused before anything is created or
  // sent.
  if (auto s = config.checkURLs(line.usesWallet); !s) return die(io, s.error());

  // A mailbox name that looks like a flag is refused before a key is made.
  if (line.command != nullptr)
    if (std::string problem = initProblem(line); !problem.empty()) return usage(io, problem);

  Result<nostr::SecretKey> key = openAccountKey(line, config, io);
  if (!key) {
    // Ctrl-C at the password prompt: nothing done, the shell's status for it.
    if (key.error().find<keyfile::Interrupted>() != nullptr) return 130;
    // An agent's client shows only "disconnected" for a server that exits.
    if (word == "mcp" && line.command != nullptr && !line.parseEnd) return runMcpWithoutKey(local, key.error());
    int status = die(io, key.error());
    if (io.errIsTerminal() && word != "init" && key.error().text().starts_with("no key: "))
      io.err << "quillbox: run quillbox init to make a key and a mailbox\n";
    return status;
  }
  Result<mail::Client> client = mail::Client::New(config.serviceURL, *key);

  // An unknown word still needed a usable key, as it always has.
  if (line.command == nullptr) return usage(io);
  const ops::Account account(*client, config.wallet);
  Runtime rt{Context::background(), &account, config, io};
  return runRow(rt, line);
}

}  // namespace

std::span<const Command> commands() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t{kKeygenCommand};
    for (const auto& c : mailCommands()) t.push_back(c);
    t.push_back(kWalletCommand);
    t.push_back(kMcpCommand);
    t.push_back(kWebCommand);
    t.push_back(kKeyCommand);
    t.push_back(kAgentCommand);
    t.push_back(kHelpCommand);
    t.push_back(kVersionCommand);
    return t;
  }();
  return table;
}

const Command* findCommand(std::span<const Command> table, std::string_view word) {
  for (const auto& c : table)
    if (c.word == word) return &c;
  return nullptr;
}

std::string usageLine() {
  std::string line = "usage: quillbox ";
  bool first = true;
  for (const auto& c : commands()) {
    if (!first) line += '|';
    first = false;
    line += usageEntry(c);
  }
  return line;
}

std::string usageProblem(const CommandLine& line) {
  if (line.args.empty()) return "no command given; quillbox help lists them";
  if (line.command == nullptr) return "no command " + quote(line.args[0]) + "; quillbox help lists them";
  if (line.command->subcommands == nullptr) return argumentProblem(line);
  std::string names;
  for (const auto& s : line.command->subcommands()) names += (names.empty() ? "" : ", ") + std::string(s.word);
  if (line.rest.empty()) return line.path + " needs one of its commands: " + names;
  return "no " + line.path + " command " + quote(line.rest[0]) + "; the " + line.path + " commands are " + names;
}

bool isHelpWord(std::string_view arg) { return arg == "-h" || arg == "-help" || arg == "--help"; }

std::string commandHelp(const Command& c, std::string_view path) {
  std::string text = "usage: quillbox " + std::string(path);
  if (c.subcommands != nullptr) {
    text += " COMMAND\n" + std::string(c.summary) + "\n\ncommands:\n";
    std::size_t width = 0;
    for (const auto& s : c.subcommands()) width = std::max(width, usageEntry(s).size());
    for (const auto& s : c.subcommands()) {
      std::string left = usageEntry(s);
      text += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(s.summary) + "\n";
    }
    return text;
  }
  const auto flags = flagsFor(c, path);
  if (flags != nullptr) text += " [flags]";
  if (!c.synopsis.empty()) text += " " + std::string(c.synopsis);
  text += "\n" + std::string(c.summary) + "\n";
  if (flags != nullptr) text += "\nflags:\n" + flagListing(flags->set());
  return text;
}

CommandLine readCommandLine(std::span<const Command> table, Args args) {
  CommandLine line;
  line.args = args;
  if (args.empty() || (line.command = findCommand(table, args[0])) == nullptr) return line;
  line.path = args[0];
  line.rest = args.subspan(1);
  line.usesWallet = line.command->usesWallet;
  while (line.command->subcommands != nullptr && !line.rest.empty()) {
    const Command* sub = findCommand(line.command->subcommands(), line.rest[0]);
    if (sub == nullptr) break;
    line.path += " " + line.rest[0];
    line.rest = line.rest.subspan(1);
    line.command = sub;
    line.usesWallet = line.usesWallet || sub->usesWallet;
  }
  line.positional = line.rest;
  line.flags = flagsFor(*line.command, line.path);
  if (line.flags != nullptr) {
    std::ostringstream said;
    line.parseEnd = line.flags->set().parse(line.rest, said);
    line.parserOutput = said.str();
    line.positional = line.flags->set().args();
  }
  return line;
}

std::unique_ptr<CommandFlags> flagsFor(const Command& c, std::string_view path) {
  if (c.handler.defineFlags == nullptr) return nullptr;
  return c.handler.defineFlags(std::string(path));
}

int runCommandLine(Args args, const Config& config, IO& io) { return runCommandLine(commands(), args, config, io); }

int runCommandLine(std::span<const Command> table, Args args, const Config& config, IO& io) {
  const CommandLine line = readCommandLine(table, args);
  io.line = &line;
  int status = dispatch(line, config, io);
  io.line = nullptr;
  // A result that did not reach its reader is a failure, said on standard
  // error while that still works.
  if (!io.out.flush()) {
    io.err << "quillbox: " << writeErrorText(io.out.rdbuf(), "write error on standard output") << '\n';
    status = 1;
  }
  if (!io.err.flush()) status = 1;
  return status;
}

}  // namespace qb::cli
