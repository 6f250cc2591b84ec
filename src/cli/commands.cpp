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
std::string flagListing(const Command& c) {
  FlagSet fs{std::string(c.flagSetName)};
  c.defineFlags(fs);
  std::string text = fs.usage();
  return text.substr(text.find('\n') + 1);
}

// Whether the arguments ask for this command's usage; writes it and gives
// status 0 when they do. Runs before the key is looked at, so a help word
// never sends or creates anything. A bad flag is left to the command, which
// reports it as it always has.
std::optional<int> helpRequested(const Command& c, const std::string& path, Args rest, IO& io) {
  if (c.subcommands != nullptr) {
    if (rest.empty()) return std::nullopt;
    const Command* sub = findCommand(c.subcommands(), rest[0]);
    if (sub == nullptr) {
      if (!std::ranges::any_of(rest, isHelpWord)) return std::nullopt;
      io.err << commandHelp(c, path);
      return 0;
    }
    return helpRequested(*sub, path + " " + rest[0], rest.subspan(1), io);
  }
  if (c.defineFlags != nullptr) {
    FlagSet fs{std::string(c.flagSetName)};
    c.defineFlags(fs);
    std::ostringstream parserOutput;
    auto end = fs.parse(rest, parserOutput);
    if (end == 0) {
      io.err << parserOutput.str();  // the set's usage, as its parser writes it
      return 0;
    }
    if (end) return std::nullopt;
    if (std::ranges::any_of(fs.args(), isHelpWord)) {
      io.err << fs.usage();
      return 0;
    }
    return std::nullopt;
  }
  if (std::ranges::any_of(rest, isHelpWord)) {
    io.err << commandHelp(c, path);
    return 0;
  }
  return std::nullopt;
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

// What is wrong with the positional arguments of a command whose synopsis
// is one placeholder ("<id>": exactly one, "[token]": at most one).
std::string argumentProblem(const Command& c, const std::string& path, Args args) {
  const std::string_view syn = c.synopsis;
  const bool required = syn.starts_with('<') && syn.ends_with('>');
  if (syn.size() < 3 || syn.find(' ') != std::string_view::npos || !(required || (syn[0] == '[' && syn.back() == ']')))
    return "";
  const std::string noun(syn.substr(1, syn.size() - 2));
  std::vector<std::string> positional(args.begin(), args.end());
  std::vector<FlagInfo> flags;
  if (c.defineFlags != nullptr) {
    FlagSet fs{std::string(c.flagSetName)};
    c.defineFlags(fs);
    std::ostringstream ignored;
    if (fs.parse(args, ignored)) return "";  // the parser has said what is wrong
    positional = fs.args();
    flags = fs.flags();
  }
  // Parsing stops at the first argument, so flags typed after it were taken
  // as arguments.
  std::string misplaced;
  for (std::size_t i = 1; i < positional.size(); ++i) {
    const FlagInfo* f = flagNamed(flags, positional[i]);
    if (f == nullptr) continue;
    misplaced += " " + positional[i];
    if (f->kind != FlagKind::Bool && positional[i].find('=') == std::string::npos && i + 1 < positional.size())
      misplaced += " " + positional[++i];
  }
  if (!misplaced.empty()) {
    std::string placeholder = noun;
    for (char& ch : placeholder) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "flags go before the " + noun + ": quillbox " + path + misplaced + " " + placeholder;
  }
  if (positional.empty() && required) return path + " takes one " + noun + "; none given";
  if (positional.size() > 1)
    return path + (required ? " takes one " : " takes at most one ") + noun + "; " + std::to_string(positional.size()) +
           " arguments given";
  return "";
}

std::string problemOf(const Command& c, const std::string& path, Args args) {
  if (c.subcommands == nullptr) return argumentProblem(c, path, args);
  std::string names;
  for (const auto& s : c.subcommands()) names += (names.empty() ? "" : ", ") + std::string(s.word);
  if (args.empty()) return path + " needs one of its commands: " + names;
  const Command* sub = findCommand(c.subcommands(), args[0]);
  if (sub == nullptr) return "no " + path + " command " + quote(args[0]) + "; the " + path + " commands are " + names;
  return problemOf(*sub, path + " " + args[0], args.subspan(1));
}

int dispatch(Args args, const Config& config, IO& io) {
  if (args.empty()) return usage(io);
  const std::string& word = args[0];
  Runtime local{Context::background(), nullptr, config, io};
  if (isHelpWord(word)) return runHelp(local, {});
  if (word == "--version" || word == "-version") return runVersionCommand(local);

  const Command* cmd = findCommand(commands(), word);
  const Args rest = args.subspan(1);
  if (cmd != nullptr) {
    if (auto status = helpRequested(*cmd, word, rest, io)) return *status;
    if (!cmd->needsKey) return cmd->run(local, rest);
  }

  // A location that is no URL is refused before anything is created or
  // sent.
  if (auto s = config.checkURLs(cmd != nullptr && cmd->usesWallet); !s) return die(io, s.error());

  // A key in the environment wins; else the key file, which only init may
  // create.
  Result<mail::Client> client = [&]() -> Result<mail::Client> {
    if (!config.keyText.empty()) return mail::Client::New(config.serviceURL, config.keyText);
    auto key = mail::LoadKey(config.keyFile, word == "init");
    if (!key) return std::unexpected(key.error());
    if (key->created) io.err << "new key saved to " << config.keyFile << " (back it up: it is the account)\n";
    if (!key->warning.empty()) io.err << key->warning << "\n";
    auto c = mail::Client::New(config.serviceURL, key->text);
    wipe(key->text.data(), key->text.size());
    return c;
  }();
  if (!client) {
    int status = die(io, client.error());
    if (io.errIsTerminal() && word != "init" && client.error().text().starts_with("no key: "))
      io.err << "quillbox: run quillbox init to make a key and a mailbox\n";
    return status;
  }

  // An unknown word still needed a usable key, as it always has.
  if (cmd == nullptr) return usage(io);
  const ops::Account account(*client, config.wallet);
  Runtime rt{Context::background(), &account, config, io};
  return cmd->run(rt, rest);
}

}  // namespace

std::span<const Command> commands() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t{kKeygenCommand};
    for (const auto& c : mailCommands()) t.push_back(c);
    t.push_back(kWalletCommand);
    t.push_back(kMcpCommand);
    t.push_back(kWebCommand);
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

std::string usageProblem(Args args) {
  if (args.empty()) return "no command given; quillbox help lists them";
  const Command* c = findCommand(commands(), args[0]);
  if (c == nullptr) return "no command " + quote(args[0]) + "; quillbox help lists them";
  return problemOf(*c, args[0], args.subspan(1));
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
  if (c.defineFlags != nullptr) text += " [flags]";
  if (!c.synopsis.empty()) text += " " + std::string(c.synopsis);
  text += "\n" + std::string(c.summary) + "\n";
  if (c.defineFlags != nullptr) text += "\nflags:\n" + flagListing(c);
  return text;
}

std::optional<int> parseFlags(IO& io, FlagSet& fs, Args args) {
  std::ostringstream err;
  auto end = fs.parse(args, err);
  io.err << err.str();
  return end;
}

int runCommandLine(Args args, const Config& config, IO& io) {
  io.invocation = args;
  int status = dispatch(args, config, io);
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
