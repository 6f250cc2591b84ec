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
#include <memory>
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

struct CommandLine;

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
  // The command line being run, as the dispatcher read it (null outside a
  // run): a usage error on a terminal says from it what is wrong.
  const CommandLine* line = nullptr;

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

// A command's flags: the set its row defines, headed with how the command
// is typed ("Usage of wallet send:"), and the handler's typed view of it.
class CommandFlags {
 public:
  virtual ~CommandFlags() = default;
  FlagSet& set() { return set_; }
  const FlagSet& set() const { return set_; }

 protected:
  explicit CommandFlags(std::string name) : set_(std::move(name)) {}

 private:
  FlagSet set_;
};

// What a row runs, and the flags it defines for that (null when it takes
// none: its arguments are then read as they stand). Made by handler<run>(),
// which reads both from the handler's own signature, so the two cannot
// disagree.
struct Handler {
  std::unique_ptr<CommandFlags> (*defineFlags)(std::string path) = nullptr;
  int (*run)(Runtime&, const CommandLine&) = nullptr;
};

struct Command {
  std::string_view word;
  // The arguments as the usage line shows them ("<id>", "[name]"); empty
  // when there are none.
  std::string_view synopsis;
  // One line for the help list.
  std::string_view summary;
  // Empty for a row with sub-commands.
  Handler handler;
  // Commands that answer without the account key (keygen, help, version).
  bool needsKey = true;
  // Sub-commands ("wallet"): the first argument picks one of them.
  std::span<const Command> (*subcommands)() = nullptr;
  // Commands that reach the mint or the Lightning-address service: their
  // locations are checked at start-up too.
  bool usesWallet = false;
};

// A command line read against the table: the row its words name and that
// row's flags, parsed once. The dispatcher reads it before anything else;
// the help words, the handler and the explanation of a usage error all use
// this one reading.
struct CommandLine {
  Args args;                         // after the program name
  const Command* command = nullptr;  // the deepest row the words name; null for an unknown word
  std::string path;                  // how that row is typed: "ls", "wallet send"
  Args rest;                         // the arguments after the path
  bool usesWallet = false;           // a row on the path reaches the wallet's services
  // The row's flags, parsed from rest; null when it defines none.
  std::unique_ptr<CommandFlags> flags;
  // Set when parsing ends the run (0 after "-h", 2 after a bad flag), with
  // what the parser wrote, to be said when the run gets that far.
  std::optional<int> parseEnd;
  std::string parserOutput;
  Args positional;  // what follows the flags; rest when there are none
};

CommandLine readCommandLine(std::span<const Command> table, Args args);

// The flags of a row as typed at `path`; null when it defines none. The one
// place a command's flag set is built.
std::unique_ptr<CommandFlags> flagsFor(const Command& c, std::string_view path);

namespace detail {

template <class F>
class TypedFlags final : public CommandFlags {
 public:
  explicit TypedFlags(std::string name) : CommandFlags(std::move(name)), view_(F::define(set())) {}
  const F& view() const { return view_; }

 private:
  F view_;
};

template <auto Run>
struct HandlerOf;

// A handler without flags gets the arguments after its path.
template <int (*Run)(Runtime&, Args)>
struct HandlerOf<Run> {
  static int run(Runtime& rt, const CommandLine& line) { return Run(rt, line.positional); }
  static constexpr Handler value{nullptr, run};
};

// A handler with flags gets them parsed, as the struct F whose define()
// declares them, and the arguments that follow them.
template <class F, int (*Run)(Runtime&, const F&, Args)>
struct HandlerOf<Run> {
  static std::unique_ptr<CommandFlags> define(std::string path) {
    return std::make_unique<TypedFlags<F>>(std::move(path));
  }
  static int run(Runtime& rt, const CommandLine& line) {
    return Run(rt, static_cast<const TypedFlags<F>&>(*line.flags).view(), line.positional);
  }
  static constexpr Handler value{define, run};
};

}  // namespace detail

// The Handler of a row, from either form of handler function:
//   int runRm(Runtime&, Args args)
//   int runLs(Runtime&, const LsFlags& f, Args args)
// where LsFlags::define(FlagSet&) declares the flags and returns their refs.
template <auto Run>
constexpr Handler handler() {
  return detail::HandlerOf<Run>::value;
}

// Every command in the order the usage line and the help list show them.
std::span<const Command> commands();

const Command* findCommand(std::span<const Command> table, std::string_view word);

// "usage: quillbox keygen|init [name]|...", without a newline.
std::string usageLine();

// What is wrong with a command line that ended in a usage error, in one
// line for a person ("no command \"nosuch\"; quillbox help lists them",
// "flags go before the id: quillbox read --html ID"); empty when the usage
// line says it all.
std::string usageProblem(const CommandLine& line);

// The exact words that ask any command for its usage.
bool isHelpWord(std::string_view arg);

// One command's usage for `help COMMAND` and the help words: its synopsis,
// its summary and its flags. `path` is how it is typed ("ls", "wallet pay").
std::string commandHelp(const Command& c, std::string_view path);

// Runs one command line (the arguments after the program name) as the
// program does and returns its exit status: 0 success, 1 a failed operation
// or a failed write to out or err, 2 a usage error.
int runCommandLine(Args args, const Config& config, IO& io);
// The same against another table (tests): the help and usage texts still
// come from commands().
int runCommandLine(std::span<const Command> table, Args args, const Config& config, IO& io);

}  // namespace qb::cli
