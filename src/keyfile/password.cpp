/*
 * Obtains a password key by key from a terminal or from the output of a shell command, and returns
 * it in a SecretText. Both routes reserve the buffer up front and cap what goes in, so the text
 * stays in one allocation. Guard objects hold the descriptors and the terminal's settings, so
 * early returns close and restore them too. The command route reads the pipe to its end, then
 * collects the exit status under the same deadline, and only then judges the output.
 */
#include "keyfile/password.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qb::keyfile {

namespace {

// The terminal's settings, put back when this goes.
class RawTerminal {
 public:
  RawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~RawTerminal() { ::tcsetattr(fd_, TCSADRAIN, &saved_); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_;
};

// Owns one descriptor. The value -1 means none, so code can close it early and leave the
// destructor nothing to do.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Drops the last character, with the continuation bytes of its UTF-8 form.
void dropLast(std::string& s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    s.back() = '\0';
    s.pop_back();
    // Bytes of the form 10xxxxxx continue a character, so the loop runs until it has removed one
    // that is not. For "é" (C3 A9), A9 masks to 80 and the loop goes on; C3 masks to C0 and ends
    // it.
    if ((c & 0xc0) != 0x80) return;
  }
}

}  // namespace

Result<SecretText> promptPassword(const std::string& ttyPath, std::string_view prompt) {
  Fd tty{::open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  termios saved{};
  if (tty.fd < 0 || ::tcgetattr(tty.fd, &saved) != 0)
    return fail(Error("no terminal to ask for the password", std::make_shared<NoTerminal>()));
  // Not canonical and without signals, so that each key is seen here: the
  // line is edited by hand, and Ctrl-C ends the prompt (and the run) only
  // after the echo is back on.
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Typed-ahead keys are kept: a second prompt may already be answered.
  if (::tcsetattr(tty.fd, TCSANOW, &raw) != 0)
    return fail(Error("no terminal to ask for the password", std::make_shared<NoTerminal>()));
  SecretText line;
  {
    // Declared after tty, so on each way out of this block the settings go back while the
    // descriptor is still open.
    RawTerminal restore(tty.fd, saved);
    writeAll(tty.fd, prompt);
    std::string& buf = line.buffer();
    buf.reserve(kMaxPassword);  // no reallocation leaves a copy behind
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(tty.fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // With ICANON and ISIG off, Ctrl-D and Ctrl-C arrive as the plain bytes 4 and 3, so both
      // have to be handled in this loop.
      if (n <= 0 || c == '\x04') {
        writeAll(tty.fd, "\n");
        return fail("no password given");
      }
      if (c == '\x03') {
        writeAll(tty.fd, "\n");
        return fail(Error("interrupted", std::make_shared<Interrupted>()));
      }
      if (c == '\r' || c == '\n') break;
      if (c == '\x7f' || c == '\b') {
        dropLast(buf);
      } else if (c == '\x15') {
        while (!buf.empty()) dropLast(buf);
      } else if (buf.size() < kMaxPassword) {
        buf.push_back(c);
      }
    }
    writeAll(tty.fd, "\n");
  }
  return line;
}

Result<SecretText> commandPassword(const std::string& command, std::chrono::milliseconds limit) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(sprintf("password command: pipe: %s", std::strerror(errno)));
  Fd readEnd{pipeFds[0]};
  Fd writeEnd{pipeFds[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  // A group of its own, so that a command stopped for its time stops with
  // whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child would otherwise inherit this process's blocked and ignored signals, and the command
  // could then miss ones it relies on.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(writeEnd.fd);
  // The parent must hold no write end once it starts reading, or the pipe would never report its
  // end. Setting -1 keeps the destructor from closing the same number again.
  writeEnd.fd = -1;
  if (rc != 0) return fail(sprintf("password command: cannot start /bin/sh: %s", std::strerror(rc)));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Held at zero because poll takes a negative timeout as "wait forever".
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  // The negative pid addresses the whole process group set up above. The waitpid after it reaps
  // the shell, so no zombie is left.
  auto stop = [&](std::string why) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail("password command (QUILLBOX_PASSWORD_COMMAND) " + why);
  };
  SecretText out;
  out.buffer().reserve(kMaxPassword + 2);
  bool tooLong = false;
  for (;;) {
    pollfd p{readEnd.fd, POLLIN, 0};
    const int left = msLeft();
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0)
      return stop(sprintf("gave no password within %g s; stopped", static_cast<double>(limit.count()) / 1000));
    char chunk[256];
    const ssize_t n = ::read(readEnd.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kMaxPassword + 2 - out.size();
    // The two spare bytes leave room for a closing "\r\n": 1024 + 2 = 1026 bytes fit and are
    // trimmed to 1024 below, while byte 1027 sets tooLong. Reading then goes on with room 0, so
    // the command can finish instead of blocking on a full pipe.
    if (static_cast<std::size_t>(n) > room) tooLong = true;
    out.buffer().append(chunk, std::min(static_cast<std::size_t>(n), room));
    std::memset(chunk, 0, sizeof chunk);
  }
  int status = 0;
  for (;;) {
    // The end of the output is not the end of the process: a command may close its output and run
    // on. Its exit is therefore polled every 5 ms against the same deadline.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return fail(sprintf("password command: wait: %s", std::strerror(errno)));
    if (msLeft() == 0)
      return stop(sprintf("gave no password within %g s; stopped", static_cast<double>(limit.count()) / 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status))
    return fail(sprintf("password command (QUILLBOX_PASSWORD_COMMAND) ended by signal %d", WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0)
    return fail(
        sprintf("password command (QUILLBOX_PASSWORD_COMMAND) failed with exit status %d", WEXITSTATUS(status)));
  std::string& s = out.buffer();
  // "\n" goes before "\r" so that a "\r\n" ending is removed whole. Only one ending is taken:
  // "pw\n\n" keeps its first newline.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  if (tooLong || s.size() > kMaxPassword)
    return fail(sprintf("password command (QUILLBOX_PASSWORD_COMMAND) printed more than %zu bytes", kMaxPassword));
  if (s.empty()) return fail("password command (QUILLBOX_PASSWORD_COMMAND) printed no password");
  return out;
}

}  // namespace qb::keyfile
