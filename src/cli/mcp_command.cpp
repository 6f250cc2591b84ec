// "quillbox mcp": the Model Context Protocol server on the run's standard
// input and output, for software agents. It serves until its input ends.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "cli/output.h"
#include "mcp/tools.h"

namespace qb::cli {

namespace {

struct McpFlags {
  FlagRef<bool> allowPayments;
  static McpFlags define(FlagSet& fs) {
    return {fs.boolFlag("allow-payments", false,
                        "offer the pay_invoice and send_ecash tools (within the wallet's limits)")};
  }
};

// What the input has in hand, at least one byte unless it has ended; so a
// message is handled as soon as its line is complete.
long readSome(std::istream& in, char* buf, std::size_t n) {
  std::streambuf* sb = in.rdbuf();
  if (sb->sgetc() == std::char_traits<char>::eof()) return 0;
  const std::streamsize ready = std::max<std::streamsize>(1, sb->in_avail());
  return static_cast<long>(sb->sgetn(buf, std::min<std::streamsize>(ready, static_cast<std::streamsize>(n))));
}

// Serves until the input ends; 1 when an answer could not be written.
int serveMcp(Runtime& rt, mcp::ServerInfo info, std::vector<mcp::Tool> tools) {
  // A client that goes away must not kill the server mid-answer; the failed
  // write is seen instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> outFailed{false};
  // The server writes answers under its own lock; the log gets one here.
  auto out = [&rt, &outFailed](std::string_view line) {
    rt.io.out << line << '\n';
    if (!rt.io.out.flush()) outFailed = true;
  };
  std::mutex logMu;
  auto log = [&rt, &logMu](std::string_view line) {
    std::lock_guard g(logMu);
    rt.io.err << line << '\n' << std::flush;
  };
  {
    mcp::Server server(std::move(info), std::move(tools), out, log);
    mcp::LineReader in([&rt](char* buf, std::size_t n) { return readSome(rt.io.in, buf, n); }, mcp::kMaxLine);
    server.serve(in);
  }
  // The runner names the failed write.
  return outFailed ? 1 : 0;
}

int runMcp(Runtime& rt, const McpFlags& f, Args) {
  mcp::ToolOptions options;
  options.allowPayments = *f.allowPayments;
  return serveMcp(rt, mcp::describeQuillbox(options), mcp::bindQuillboxTools(*rt.account, options));
}

}  // namespace

int runMcpWithoutKey(Runtime& rt, const Error& why) {
  // Said on standard error too, for whoever reads the client's server log.
  rt.io.err << "quillbox: " << why.text() << '\n' << std::flush;
  const mcp::ToolOptions options;
  return serveMcp(rt, mcp::describeKeyless(options, why.text()), mcp::keylessTools(options, why.text()));
}

extern const Command kMcpCommand = {.word = "mcp",
                                    .summary = "serve the Model Context Protocol on standard input and output",
                                    .handler = handler<runMcp>(),
                                    .usesWallet = true};

}  // namespace qb::cli
