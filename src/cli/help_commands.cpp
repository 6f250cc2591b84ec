// The commands that answer without the account key: keygen, help, version.
#include <algorithm>

#include "cli/handlers.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "cli/version_info.h"
#include "nostr/nip19.h"

namespace qb::cli {

namespace {

// Touches no environment, file or network, and stores nothing.
int runKeygen(Runtime& rt, Args) {
  rt.io.out << nostr::encodeNsec(nostr::SecretKey::generate()) << '\n';
  return 0;
}

int runVersion(Runtime& rt, Args) { return runVersionCommand(rt); }

using HelpRows = std::vector<std::pair<std::string, std::string_view>>;

// The rows of a command typed at `path`: its own, or one per sub-command in
// its place.
void addHelpRows(HelpRows& rows, const std::string& path, const Command& c) {
  if (c.subcommands != nullptr) {
    for (const auto& s : c.subcommands()) addHelpRows(rows, path + " " + std::string(s.word), s);
    return;
  }
  rows.emplace_back(c.synopsis.empty() ? path : path + " " + std::string(c.synopsis), c.summary);
}

// One row per command (and per sub-command): how it is typed, and what it
// does.
std::string commandList() {
  HelpRows rows;
  for (const auto& c : commands()) addHelpRows(rows, std::string(c.word), c);
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string text =
      "quillbox: mail for mailboxes that belong to Nostr keys, with an optional ecash wallet\n"
      "\n"
      "usage: quillbox COMMAND [flags] [arguments]\n"
      "\n"
      "commands:\n";
  for (const auto& [left, summary] : rows)
    text += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(summary) + "\n";
  text +=
      "\n"
      "\"quillbox help COMMAND\" shows a command's flags; the manual page (man quillbox) tells the rest.\n";
  return text;
}

}  // namespace

std::string versionText() {
  std::string text = "quillbox " QB_VERSION_TEXT;
  if (std::string_view commit = QB_COMMIT_TEXT; !commit.empty()) text += " (commit " + std::string(commit) + ")";
  return text;
}

int runVersionCommand(Runtime& rt) {
  rt.io.out << versionText() << '\n';
  return 0;
}

int runHelp(Runtime& rt, Args args) {
  if (args.empty()) {
    rt.io.out << commandList();
    return 0;
  }
  const Command* c = findCommand(commands(), args[0]);
  std::string path = args[0];
  for (std::size_t i = 1; c != nullptr && c->subcommands != nullptr && i < args.size(); ++i) {
    c = findCommand(c->subcommands(), args[i]);
    path += " " + args[i];
  }
  if (c == nullptr) {
    rt.io.err << "quillbox: no command \"" << escapeForTerminal(path) << "\"\n";
    return usage(rt.io, "");  // the line above says what is wrong
  }
  rt.io.out << commandHelp(*c, path);
  return 0;
}

const Command kKeygenCommand = {.word = "keygen",
                                .summary = "print a new account key (nsec) on standard output; nothing is stored",
                                .handler = handler<runKeygen>(),
                                .needsKey = false};
const Command kHelpCommand = {.word = "help",
                              .synopsis = "[command]",
                              .summary = "this list, or one command's usage and flags",
                              .handler = handler<runHelp>(),
                              .needsKey = false};
const Command kVersionCommand = {
    .word = "version", .summary = "print the version", .handler = handler<runVersion>(), .needsKey = false};

}  // namespace qb::cli
