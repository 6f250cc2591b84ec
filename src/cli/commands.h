// The command table and the runner. Dispatch, the usage line, help, the usage
// of each flag set, the shell completions and the manual page are all read
// from the table, so they cannot drift apart.
//
// Every command is a function from (arguments, configuration, streams) to an
// exit status; nothing below main() ends the process. Another part of the
// program (or a test) runs a command line in-process with its own streams:
//
//   std::istringstream in;
//   std::ostringstream out, err;
//   IO io{in, out, err};
//   int status = runCommandLine(args, config, io);
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "mail/client.h"
#include "ops/account.h"

namespace qb::cli {

using Args = std::span<const std::string>;

// Where a run reads and writes.
struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // A terminal for the self-redrawing status lines, or -1 for none: off a
  // terminal only the fixed messages are written.
  int statusFd = -1;
  // Whether standard output is a terminal: the raw answer of a refused
  // request is then escaped like any text from outside.
  bool outIsTerminal = false;
  // Whether standard input is a terminal: send then says that it reads the
  // body from it.
  bool inIsTerminal = false;
  // The command line being run, kept by runCommandLine: a usage error on a
  // terminal says from it what is wrong.
  Args invocation;

  // Whether a person may be reading standard error: the lines that explain
  // an error or suggest the next step are written only then, so scripts see
  // the fixed messages alone.
  bool errIsTerminal() const { return statusFd >= 0; }
};

// What every handler gets. `account` is null for the commands that need no key.
struct Runtime {
  Context ctx = Context::background();
  const ops::Account* account = nullptr;
  const Config& config;
  IO& io;
};

struct Command {
  std::string_view word;
  // The arguments as the usage line shows them ("<id>", "[name]"); empty
  // when there are none.
  std::string_view synopsis;
  // One line for the help list.
  std::string_view summary;
  // The flag set's name and its definitions; null when the command takes no
  // flags (its arguments are then read as they stand).
  std::string_view flagSetName;
  void (*defineFlags)(FlagSet&);
  // Runs the command; args are the arguments after the command word.
  int (*run)(Runtime&, Args args);
  // Commands that answer without the account key (keygen, help, version).
  bool needsKey = true;
  // Sub-commands ("wallet"): the first argument picks one of them.
  std::span<const Command> (*subcommands)() = nullptr;
  // Commands that reach the mint or the Lightning-address service: their
  // locations are checked at start-up too.
  bool usesWallet = false;
};

// Every command in the order the usage line and the help list show them.
std::span<const Command> commands();
// The wallet sub-commands.
std::span<const Command> walletCommands();

const Command* findCommand(std::span<const Command> table, std::string_view word);

// "usage: quillbox keygen|init [name]|...", without a newline.
std::string usageLine();

// What is wrong with a command line that ended in a usage error, in one
// line for a person ("no command \"nosuch\"; quillbox help lists them",
// "flags go before the id: quillbox read --html ID"); empty when the usage
// line says it all. `args` are the arguments after the program name.
std::string usageProblem(Args args);

// The exact words that ask any command for its usage.
bool isHelpWord(std::string_view arg);

// One command's usage for `help COMMAND` and the help words: its synopsis,
// its summary and its flags. `path` is how it is typed ("ls", "wallet pay").
std::string commandHelp(const Command& c, std::string_view path);

// Parses a command's flags with its set. Returns a status when the run ends
// here (help: 0, a bad flag: 2); the positional arguments are then fs.args().
std::optional<int> parseFlags(IO& io, FlagSet& fs, Args args);

// Runs one command line (the arguments after the program name) as the
// program does and returns its exit status: 0 success, 1 a failed operation
// or a failed write to out or err, 2 a usage error.
int runCommandLine(Args args, const Config& config, IO& io);

}  // namespace qb::cli
