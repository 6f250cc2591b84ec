// The pieces of the command table, each defined beside its handlers.
#pragma once

#include <span>
#include <string>

#include "cli/commands.h"

namespace qb::cli {

// help_commands.cpp: the commands that need no key.
extern const Command kKeygenCommand;
extern const Command kHelpCommand;
extern const Command kVersionCommand;
// The command list, or one command's usage: `help [COMMAND [SUBCOMMAND]]`.
int runHelp(Runtime& rt, Args args);
int runVersionCommand(Runtime& rt);
// "quillbox 1.2.3 (commit abcdef012345)", or without the commit where it is
// not known.
std::string versionText();

// mail_commands.cpp: init ... lightning, in the order they are listed.
std::span<const Command> mailCommands();

// wallet_commands.cpp
extern const Command kWalletCommand;

// mcp_command.cpp
extern const Command kMcpCommand;
// The server for a run whose key cannot be used: it answers, and every tool
// call says why.
int runMcpWithoutKey(Runtime& rt, const Error& why);

// web_command.cpp
extern const Command kWebCommand;

// key_commands.cpp: key encrypt|decrypt|passwd, agent, and the account key
// as every command that needs it opens it.
extern const Command kKeyCommand;
extern const Command kAgentCommand;
// init's flags, which decide how a new key file is written.
struct InitFlags {
  FlagRef<bool> encrypt;
  FlagRef<std::int64_t> logN;
  static InitFlags define(FlagSet& fs);
};
// The account key for the command line being run: QUILLBOX_NSEC, else the
// key file (created by init alone, sealed with init --encrypt), unlocked when
// encrypted. An error carrying keyfile::Interrupted ends the run with 130.
Result<nostr::SecretKey> openAccountKey(const CommandLine& line, const Config& config, IO& io);
// What is wrong with init's arguments before any key is made; empty if
// nothing.
std::string initProblem(const CommandLine& line);

}  // namespace qb::cli
