// quillbox: reads the configuration, runs one command line and ends the
// process with its status. This is the only place the process ends (besides
// a signal that ends it, see eraseStatusLineOnInterrupt).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/fd_stream.h"
#include "cli/progress.h"
#include "nostr/pow_lanes.h"

int main(int argc, char** argv) {
  using namespace qb::cli;
  std::ios::sync_with_stdio(false);  // standard input is read through std::cin alone
  eraseStatusLineOnInterrupt();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Environment env = processEnvironment();
  const Config config = Config::fromEnvironment(env);
  // A person comparing proof-of-work kernels may name one; else the trial picks.
  if (auto k = qb::nostr::requestedPowKernel(env("QB_POW_KERNEL"), env("QB_POW_PORTABLE"))) qb::nostr::usePowKernel(*k);

  FdOutBuf outBuf(STDOUT_FILENO, 1 << 16);
  FdOutBuf errBuf(STDERR_FILENO, 0);
  std::ostream out(&outBuf);
  std::ostream err(&errBuf);
  IO io{std::cin, out, err};
  if (::isatty(STDERR_FILENO) == 1) io.statusFd = STDERR_FILENO;
  io.outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  io.inIsTerminal = ::isatty(STDIN_FILENO) == 1;
  return runCommandLine(args, config, io);
}
