// "quillbox mcp": the Model Context Protocol server on standard input and
// output, for software agents. It serves until standard input ends.
#include "cli/commands.h"
#include "cli/handlers.h"
#include "cli/output.h"
#include "mcp/tools.h"

namespace qb::cli {

namespace {

struct McpFlags {
  FlagRef<bool> allowPayments;
  static McpFlags define(FlagSet& fs) {
    return {fs.boolFlag("allow-payments", false, "offer the pay_invoice tool (within the wallet's limits)")};
  }
};

void defineMcpFlags(FlagSet& fs) { McpFlags::define(fs); }

int runMcp(Runtime& rt, Args args) {
  FlagSet fs("mcp");
  auto f = McpFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  mcp::ToolOptions options;
  options.allowPayments = *f.allowPayments;
  options.wallet = rt.config.wallet;
  mcp::serveStdio(*rt.client, options);
  return 0;
}

}  // namespace

extern const Command kMcpCommand = {.word = "mcp",
                                    .summary = "serve the Model Context Protocol on standard input and output",
                                    .flagSetName = "mcp",
                                    .defineFlags = defineMcpFlags,
                                    .run = runMcp,
                                    .usesWallet = true};

}  // namespace qb::cli
