// The command table. Dispatch, the usage of each flag set, the shell
// completions and the manual page are all read from it, so they cannot drift
// apart.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/flags.h"
#include "mail/client.h"

namespace qb::cli {

using Args = std::span<const std::string>;

// What every handler gets: the background context and the built client.
struct Runtime {
  Context ctx = Context::background();
  const mail::Client& client;
};

struct Command {
  std::string_view word;
  // The flag set's name and its definitions; null when the command takes no
  // flags (its arguments are then read as they stand).
  std::string_view flagSetName;
  void (*defineFlags)(FlagSet&);
  // Runs the command; args are the arguments after the command word. Returns
  // only on success.
  void (*run)(Runtime&, Args args);
};

// The mail commands, then "wallet".
std::span<const Command> commands();
// The wallet sub-commands.
std::span<const Command> walletCommands();

const Command* findCommand(std::span<const Command> table, std::string_view word);

// Parses a command's flags with its set, ending the process on help (0) or a
// bad flag (2). Returns the positional arguments.
std::vector<std::string> parseFlags(FlagSet& fs, Args args);

}  // namespace qb::cli
