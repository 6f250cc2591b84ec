/*
 * Starts the sandbox as a child process, learns its address over a pipe, and talks to it over HTTP
 * until it is stopped. start() forks and execs the binary with its stdout on the pipe, then waits
 * for one line that carries the base URL; control() sends requests to that URL and works only
 * after a start that succeeded. The child's process id is the shared state: stop() signals and
 * reaps it once, then resets it, so the destructor may call stop() again.
 */
#include "support/sandbox_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qb::test {

namespace {

std::string sandboxBinary() {
  if (const char* env = std::getenv("QB_SANDBOX_BIN"); env && *env) return env;
  return QB_SANDBOX_BINARY;
}

// Reads one line from fd within the deadline; false on timeout or EOF.
bool readLine(int fd, std::string& line, std::chrono::milliseconds timeout) {
  // One deadline covers the whole line: each pass polls only for the time left, so a child that
  // trickles out bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  line.clear();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

Result<std::unique_ptr<SandboxProcess>> SandboxProcess::start(const std::vector<std::string>& args) {
  const std::string binary = sandboxBinary();
  std::vector<std::string> argv_s = {binary, "--port", "0"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // argv points into the strings of argv_s, so argv_s must not change from here on. Both are built
  // before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail("sandbox: pipe failed");
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail("sandbox: fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
    // Had the parent died before prctl() took effect, no death signal would come; a changed parent
    // id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // From here the object owns the child: every return below either hands it on or has stopped it.
  auto proc = std::unique_ptr<SandboxProcess>(new SandboxProcess());
  proc->pid_ = pid;
  std::string line;
  const bool got = readLine(pipefd[0], line, std::chrono::seconds(15));
  // The sandbox prints nothing after its first line; it ignores SIGPIPE anyway.
  ::close(pipefd[0]);
  const std::string prefix = "http://127.0.0.1:";
  if (!got || !line.starts_with(prefix)) {
    int code = proc->stop();
    return fail("sandbox: " + binary + " did not print its base URL (got \"" + line + "\", exit " +
                std::to_string(code) + ")");
  }
  // The SMTP door's address follows the base URL on the same line.
  proc->base_url_ = line.substr(0, line.find(' '));
  // atoi() stops at the first non-digit, so text after the port does no harm.
  proc->port_ = std::atoi(line.c_str() + prefix.size());
  return proc;
}

SandboxProcess::~SandboxProcess() { stop(); }

int SandboxProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is reaped, so its id may be reused by the system; forgetting it keeps a second
  // stop() from signalling a stranger.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

SandboxProcess::Reply SandboxProcess::control(const std::string& method, const std::string& path,
                                              const nlohmann::json& body) const {
  httplib::Client cli(base_url_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(30);
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (!body.is_null()) {
    req.body = body.dump();
    req.set_header("Content-Type", "application/json");
  }
  Reply out;
  auto res = cli.send(req);
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  // Parsing without exceptions: a body that is not JSON leaves json null, while status and body
  // still reach the caller.
  out.json = nlohmann::json::parse(res->body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

}  // namespace qb::test
