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
  std::vector<FlagInfo> flags;        // in byte order of their names, as the usage lists them
  std::vector<CommandInfo> children;  // the sub-commands, for a command that has them ("wallet")
};

struct CommandTable {
  std::vector<CommandInfo> commands;  // the dispatch table in its order
};

// Reads commands() and their sub-commands, defining each flag set to list
// its flags.
CommandTable readCommandTable();

// Fill a completion template (quillbox.bash.in, _quillbox.zsh.in,
// quillbox.fish.in beside the generator). Placeholders: "@COMMANDS@" the
// command words; inside a block from "@each-group" to "@end", repeated for
// each command with sub-commands, "@GROUP@" its word and "@GROUP_COMMANDS@"
// theirs. A line "@flags" (indented as its output shall be) stands for the
// flag handling of each command at its level: the top level, or the group's
// sub-commands. Lines beginning with "@#" are the template's own comments.
// A directive out of place, or sub-commands that have sub-commands, is an
// error: the shells' scripts only know one level.
Result<std::string> bashCompletion(const CommandTable& t, std::string_view tmpl);
Result<std::string> zshCompletion(const CommandTable& t, std::string_view tmpl);
Result<std::string> fishCompletion(const CommandTable& t, std::string_view tmpl);

// Fills the manual page template. It replaces "@VERSION@" and the built-in
// service locations "@SERVICE_URL@", "@MINT_URL@" and "@COINPERCH_URL@"
// anywhere, and knows two directives, each alone on a line:
//   @command <word> [<groff text>]   one command's entry; "wallet <sub>" for
//                                    a sub-command of a command that has
//                                    them; the text (the arguments) follows
//                                    the word and "[flags]" when the
//                                    command has flags
//   @flags                           the flags of the last @command
// Every command of the table must have exactly one entry, and one with flags
// exactly one @flags; a word the table does not know is an error too. That is
// what keeps the page from drifting.
Result<std::string> manPage(const CommandTable& t, std::string_view tmpl, std::string_view version);

}  // namespace qb::cli::gen
