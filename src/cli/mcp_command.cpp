// "quillbox mcp": the Model Context Protocol server on standard input and
// output, for software agents. It serves until standard input ends.
#include "cli/commands.h"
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

void runMcp(Runtime& rt, Args args) {
  FlagSet fs("mcp");
  auto f = McpFlags::define(fs);
  parseFlags(fs, args);
  mcp::ToolOptions options;
  options.allowPayments = *f.allowPayments;
  mcp::serveStdio(rt.client, options);
}

}  // namespace

extern const Command kMcpCommand = {"mcp", "mcp", defineMcpFlags, runMcp};

}  // namespace qb::cli
