// What the front-end extras tests share: the built program, a fresh account
// on a running sandbox, and a runner that gives the program a terminal as
// standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "nostr/keys.h"
#include "support/run_program.h"

extern char** environ;

namespace qb::cli::testing {

inline const std::string kQuillbox = std::string(QB_BINARY_DIR) + "/src/cli/quillbox";

// A new account key as 64 hex digits, passed in QUILLBOX_NSEC.
inline std::string newKeyHex() {
  const nostr::SecretKey sk = nostr::SecretKey::generate();
  return hexEncode(sk.bytes().data(), sk.bytes().size());
}

inline std::string publicKeyHex(const std::string& secretHex) {
  auto sk = nostr::SecretKey::parse(secretHex);
  return sk ? sk->publicKeyHex() : "";
}

// The environment of one account on one server: nothing of the caller's
// but PATH, and a home folder no test reads.
inline std::map<std::string, std::optional<std::string>> accountEnv(const std::string& url, const std::string& key) {
  return {{"HOME", "/nonexistent"}, {"QUILLBOX_URL", url}, {"QUILLBOX_NSEC", key}};
}

inline qb::testing::ProgramResult runQuillbox(const std::vector<std::string>& args,
                                              const std::map<std::string, std::optional<std::string>>& env) {
  qb::testing::ProgramOptions o;
  o.clearEnv = true;
  o.env = env;
  return qb::testing::runProgram(kQuillbox, args, o);
}

struct TerminalRun {
  int status = -1;
  std::string out;       // standard output (a pipe)
  std::string terminal;  // what reached the terminal on standard error
};

// Standard input on the terminal too, for a program that reads from it:
// `typed` is typed there (a line and Ctrl-D, say) once the terminal has
// shown `typeWhenShown`, or at once when that is empty. Echo is on, so the
// terminal shows what was typed.
struct TerminalInput {
  std::string typeWhenShown;
  std::string typed;
};

// Runs the program with standard error on a pseudo-terminal 80 columns wide
// and standard output on a pipe. Output post-processing is off on the
// terminal, so `terminal` holds exactly the bytes the program wrote. With
// `signalWhenShown` set, the program gets signal `sig` once the terminal has
// shown that text.
inline TerminalRun runOnTerminal(const std::string& path, const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env,
                                 std::string signalWhenShown = "", int sig = SIGINT,
                                 std::optional<TerminalInput> input = std::nullopt) {
  TerminalRun res;
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return res;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios t{};
  ::tcgetattr(slave, &t);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &t);
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return res;

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("PATH=")) envStrings.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) envStrings.push_back(k + "=" + *v);
  const qb::testing::CStrings envp(std::move(envStrings));
  const auto argv = qb::testing::CStrings::commandLine(path, args);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) posix_spawn_file_actions_adddup2(&fa, slave, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, slave, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(master);
    ::close(slave);
    ::close(outPipe[0]);
    return res;
  }
  if (input && input->typeWhenShown.empty() && ::write(master, input->typed.data(), input->typed.size()) < 0)
    input.reset();
  // The slave side stays open here until the program has ended, so the
  // terminal never reads as closed while bytes are still in it; the end of
  // standard output marks the end of the program.
  char buf[4096];
  // The kernel hands written bytes to the reading side a moment later, so
  // the final drain waits briefly for each piece.
  auto drainTerminal = [&](int timeoutMs) {
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      res.terminal.append(buf, static_cast<std::size_t>(n));
    }
  };
  for (;;) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) drainTerminal(0);
    if (!signalWhenShown.empty() && res.terminal.find(signalWhenShown) != std::string::npos) {
      ::kill(pid, sig);
      signalWhenShown.clear();
    }
    if (input && !input->typeWhenShown.empty() && res.terminal.find(input->typeWhenShown) != std::string::npos) {
      if (::write(master, input->typed.data(), input->typed.size()) < 0) break;
      input->typeWhenShown.clear();
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::read(outPipe[0], buf, sizeof buf);
      if (n > 0) res.out.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  drainTerminal(100);
  ::close(master);
  ::close(slave);
  ::close(outPipe[0]);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

}  // namespace qb::cli::testing
