// Shell completions and the manual page, generated at build time from the
// command table the program dispatches from, so neither can fall behind a
// new command or flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace qb::cli::gen {

struct CommandInfo {
  std::string word;
  std::vector<FlagInfo> flags;  // in byte order of their names, as the usage lists them
};

struct CommandTable {
  std::vector<CommandInfo> commands;  // the dispatch table in its order
  std::vector<CommandInfo> wallet;    // the wallet sub-commands
};

// Reads commands() and walletCommands(), defining each flag set to list its
// flags.
CommandTable readCommandTable();

std::string bashCompletion(const CommandTable& t);
std::string zshCompletion(const CommandTable& t);
std::string fishCompletion(const CommandTable& t);

// Fills the manual page template. It replaces "@VERSION@" and the built-in
// service locations "@SERVICE_URL@", "@MINT_URL@" and "@COINPERCH_URL@"
// anywhere, and knows two directives, each alone on a line:
//   @command <word> [<groff text>]   one command's entry; "wallet <sub>" for
//                                    a wallet sub-command; the text (the
//                                    arguments) follows the word and
//                                    "[flags]" when the command has flags
//   @flags                           the flags of the last @command
// Every command of the table must have exactly one entry, and one with flags
// exactly one @flags; a word the table does not know is an error too. That is
// what keeps the page from drifting.
Result<std::string> manPage(const CommandTable& t, std::string_view tmpl, std::string_view version);

}  // namespace qb::cli::gen
