// The encrypted key as a user meets it: quillbox run on a terminal of its
// own (standard input a pipe carrying the mail body), with a password
// command, and beside an agent, against the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "integration/cli_fixture.h"
#include "keyfile/agent.h"
#include "nostr/nip19.h"
#include "nostr/nip49.h"

namespace qb::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const std::string& p, const std::string& text, unsigned mode = 0600) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// Whether the process runs still (a zombie left for its new parent to reap
// runs no more).
bool alive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct TtyRun {
  int status = -1;
  std::string out, err, terminal;
};

// Runs quillbox in a session of its own whose controlling terminal is a
// fresh pseudo-terminal (so /dev/tty is that), standard input, output and
// error on pipes. Each time the terminal shows the next text of `script`,
// its keys are typed.
TtyRun runOnTty(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& input, const std::vector<std::pair<std::string, std::string>>& script) {
  TtyRun res;
  int master = -1, slave = -1;
  char name[128] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return res;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return res;
  std::vector<std::string> envStrings{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  const CStrings envp(std::move(envStrings));
  const auto argv = CStrings::commandLine(kQuillbox, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::close(slave);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(kQuillbox.c_str(), argv.get(), envp.get());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::size_t step = 0;
  bool outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (!outOpen) fds[1].fd = -1;
    if (!errOpen) fds[2].fd = -1;
    if (::poll(fds, 3, 200) < 0) continue;
    char buf[1024];
    auto drain = [&](int i, std::string& to, bool* open) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) return;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) to.append(buf, static_cast<std::size_t>(n));
      else if (open != nullptr) *open = false;
    };
    drain(0, res.terminal, nullptr);
    drain(1, res.out, &outOpen);
    drain(2, res.err, &errOpen);
    while (step < script.size() && res.terminal.find(script[step].first) != std::string::npos) {
      // Each prompt is answered once it has been shown, and then forgotten.
      res.terminal.replace(res.terminal.find(script[step].first), script[step].first.size(), "<asked>");
      (void)!::write(master, script[step].second.data(), script[step].second.size());
      ++step;
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::close(out[0]);
  ::close(err[0]);
  ::close(slave);
  ::close(master);
  return res;
}

class KeyCli : public CliFixture {
 protected:
  static void SetUpTestSuite() { startSandbox({"--create-pow", "4"}); }

  std::map<std::string, std::string> envOf(const Account& who) {
    return {{"HOME", home_},
            {"QUILLBOX_URL", sandbox_->baseUrl()},
            {"QUILLBOX_KEY_FILE", who.keyFile},
            {"QUILLBOX_WALLET_FILE", who.walletFile},
            {"QUILLBOX_MINT", sandbox_->baseUrl() + "/mint"},
            {"QUILLBOX_COINPERCH_URL", sandbox_->baseUrl() + "/coinperch"}};
  }
  // A password command that prints the password kept in a file: the
  // password itself is in no command line and no environment.
  std::string passwordCommand(const std::string& password) {
    const std::string p = home_ + "/pw" + std::to_string(counter_++);
    writeFile(p, password + "\n");
    return "cat " + p;
  }
  std::size_t requestCount() {
    auto r = sandbox_->requests();
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->size() : 0;
  }
  int counter_ = 0;
};

const std::string kAsk = "password for the key in ";

// init --encrypt asks twice on the terminal and writes a sealed key marked
// as never in clear; a mail body still comes from standard input while the
// password comes from the terminal; a wrong password, Ctrl-D and Ctrl-C
// each end the run with nothing sent.
TEST_F(KeyCli, PromptOnTheTerminalLeavesStandardInputAlone) {
  auto a = newAccount("a");
  auto init = runOnTty({"init", "--encrypt", "--log-n", "4", "sealed"}, envOf(a), "",
                       {{"new " + kAsk, "sésame\r"}, {"the same password again: ", "sésame\r"}});
  ASSERT_EQ(init.status, 0) << init.err << init.terminal;
  EXPECT_EQ(json::parse(init.out)["addresses"].size(), 1u);
  const std::string sealed = readFile(a.keyFile);
  ASSERT_TRUE(sealed.starts_with("ncryptsec1")) << sealed;
  auto opened = nostr::decryptKey(sealed.substr(0, sealed.size() - 1), "sésame");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->security, nostr::KeySecurity::NeverInClear);
  EXPECT_EQ(opened->logN, 4);
  EXPECT_EQ(init.terminal.find("sésame"), std::string::npos);  // never echoed

  ASSERT_TRUE(sandbox_->clearRequests());
  auto sent = runOnTty({"send", "--to", "someone@example.com", "--subject", "s"}, envOf(a), "the body\nfrom stdin\n",
                       {{kAsk + a.keyFile + ": ", "sésame\r"}});
  // The first mail to a new recipient costs sats: the service's 402 answer
  // shows that the signed request, body and all, went out.
  EXPECT_EQ(sent.status, 1);
  EXPECT_EQ(sent.err, "quillbox: quillbox: 402 payment required\n");
  auto log = sandbox_->requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(json::parse((*log)[0]["body"].get<std::string>())["text"], "the body\nfrom stdin\n");

  const struct {
    const char* name;
    std::string keys;
    int status;
    std::string err;
  } refusals[] = {
      {"wrong", "sesame\r", 1, "quillbox: wrong password for the key in " + a.keyFile + "\n"},
      {"ctrl-d", "\x04", 1, "quillbox: the key in " + a.keyFile + " stays locked: no password given\n"},
      {"ctrl-c", "sés\x03", 130, ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(sandbox_->clearRequests());
    auto run = runOnTty({"send", "--to", "someone@example.com"}, envOf(a), "body\n", {{kAsk, r.keys}});
    EXPECT_EQ(run.status, r.status);
    EXPECT_EQ(run.err, r.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(readFile(a.keyFile), sealed);
  }

  // No terminal and no other way: one line naming the three.
  auto none = run(a, {"whoami"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "quillbox: the key in " + a.keyFile +
                          " is encrypted and nothing can unlock it: start quillbox agent, set "
                          "QUILLBOX_PASSWORD_COMMAND, or run on a terminal\n");
  // The commands that need no key never ask.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"version"}, {"keygen"}, {"whoami", "-h"}, {"init", "--help"}}) {
    auto r = run(a, args);
    EXPECT_NE(r.status, 1) << args[0] << r.err;
    EXPECT_EQ(r.err.find("encrypted"), std::string::npos) << args[0];
  }
  // A name that begins with a dash is a usage error, and makes nothing.
  auto b = newAccount("b");
  auto dashed = run(b, {"init", "--", "--encrypt"});
  EXPECT_EQ(dashed.status, 2);
  EXPECT_FALSE(std::filesystem::exists(b.keyFile));
}

// key encrypt, passwd and decrypt rewrite the file in place; every other
// command then opens it with the password command, and the wallet found
// with the encrypted key is the one found with the plain key.
TEST_F(KeyCli, ConvertInPlaceAndRestoreTheSameWallet) {
  auto a = newAccount("a");
  initAccount(a, "converter");
  auto setup = runJson(a, {"wallet", "setup"});
  auto pay =
      sandbox_->control("POST", "/_control/coinperch/pay", {{"to", setup["lightning_address"]}, {"amount", 120}});
  ASSERT_EQ(pay.status, 200) << pay.body;
  EXPECT_EQ(runJson(a, {"wallet", "balance"})["balance_sats"], 120);
  const std::string plain = readFile(a.keyFile);
  auto plainRestore = a;
  plainRestore.walletFile = a.walletFile + ".plain";
  auto fromPlain = runJson(plainRestore, {"wallet", "restore"});

  const std::string pw1 = passwordCommand("first one"), pw2 = passwordCommand("second one");
  auto enc = runJson(a, {"key", "encrypt", "--log-n", "5"}, "", {{"QUILLBOX_NEW_PASSWORD_COMMAND", pw1}});
  EXPECT_EQ(enc["log_n"], 5);
  EXPECT_EQ(enc["key_security"], 0);
  const std::string sealed = readFile(a.keyFile);
  ASSERT_TRUE(sealed.starts_with("ncryptsec1"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home_ + "/a"))
    ++entries;  // nsec, wallet.json and its lock, the plain restore and its lock
  EXPECT_EQ(entries, 5u);
  struct stat st;
  ASSERT_EQ(::stat(a.keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = run(a, {"key", "encrypt"}, "", {{"QUILLBOX_NEW_PASSWORD_COMMAND", pw1}});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(readFile(a.keyFile), sealed);

  auto sealedRestore = a;
  sealedRestore.walletFile = a.walletFile + ".sealed";
  auto fromSealed = runJson(sealedRestore, {"wallet", "restore"}, "", {{"QUILLBOX_PASSWORD_COMMAND", pw1}});
  EXPECT_EQ(fromSealed, fromPlain);
  EXPECT_EQ(fromSealed["balance_sats"], 120);

  auto wrong = run(a, {"whoami"}, "", {{"QUILLBOX_PASSWORD_COMMAND", pw2}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "quillbox: wrong password for the key in " + a.keyFile + "\n");

  auto passwd = runJson(a, {"key", "passwd", "--log-n", "4"}, "",
                        {{"QUILLBOX_PASSWORD_COMMAND", pw1}, {"QUILLBOX_NEW_PASSWORD_COMMAND", pw2}});
  EXPECT_EQ(passwd["key_security"], 0);  // the key's past stays told
  EXPECT_EQ(runJson(a, {"whoami"}, "", {{"QUILLBOX_PASSWORD_COMMAND", pw2}})["npub"],
            runJson(a, {"whoami"}, "", {{"QUILLBOX_NSEC", plain}})["npub"]);
  runJson(a, {"key", "decrypt"}, "", {{"QUILLBOX_PASSWORD_COMMAND", pw2}});
  EXPECT_EQ(readFile(a.keyFile), plain);
}

// An agent: a second process needs no password; a process of another user
// is refused even where the socket's permissions would let it in; the key
// is gone after --stop and after the idle time; nothing secret shows in the
// agent's command line or environment.
TEST_F(KeyCli, AgentServesTheSessionOnly) {
  auto a = newAccount("a");
  initAccount(a, "agented");
  const std::string plain = readFile(a.keyFile);
  const std::string pw = passwordCommand("agent secret");
  runJson(a, {"key", "encrypt", "--log-n", "4"}, "", {{"QUILLBOX_NEW_PASSWORD_COMMAND", pw}});
  testing::TempDir runtime("qb-runtime");
  ::chmod(runtime.path().c_str(), 0755);

  auto startAgent = [&](const std::string& timeout) {
    auto r = run(a, {"agent", "--timeout", timeout}, "",
                 {{"QUILLBOX_PASSWORD_COMMAND", pw}, {"XDG_RUNTIME_DIR", runtime.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    // QUILLBOX_AGENT='...'; export QUILLBOX_AGENT;\necho quillbox agent pid N;
    const auto q1 = r.out.find('\''), q2 = r.out.find('\'', q1 + 1);
    EXPECT_TRUE(r.out.starts_with("QUILLBOX_AGENT='")) << r.out;
    EXPECT_NE(r.out.find("'; export QUILLBOX_AGENT;\n"), std::string::npos) << r.out;
    const auto pidAt = r.out.find("pid ");
    return std::pair{r.out.substr(q1 + 1, q2 - q1 - 1), std::stoi(r.out.substr(pidAt + 4))};
  };
  auto [socket, pid] = startAgent("1m");
  ASSERT_TRUE(socket.starts_with(runtime.path() + "/quillbox-agent.")) << socket;

  const auto mailbox = runJson(a, {"whoami"}, "", {{"QUILLBOX_AGENT", socket}});
  EXPECT_EQ(mailbox["npub"], runJson(a, {"whoami"}, "", {{"QUILLBOX_NSEC", plain}})["npub"]);

  // What the agent's process shows of itself holds no secret.
  auto key = *nostr::decodeNsec(std::string(trimSpace(plain)));
  const std::string hex = hexEncode(key.bytes().data(), 32);
  for (const char* what : {"cmdline", "environ"}) {
    const std::string shown = readFile("/proc/" + std::to_string(pid) + "/" + what);
    EXPECT_EQ(shown.find("agent secret"), std::string::npos) << what;
    EXPECT_EQ(shown.find(std::string(trimSpace(plain))), std::string::npos) << what;
    EXPECT_EQ(shown.find(hex), std::string::npos) << what;
  }

  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) {
    // Open the way on purpose: only the agent's own check stands.
    ::chmod(std::filesystem::path(socket).parent_path().c_str(), 0755);
    ::chmod(socket.c_str(), 0666);
    const std::string otherKey = home_ + "/other-nsec";
    writeFile(otherKey, readFile(a.keyFile));
    ::chown(otherKey.c_str(), 65534, 65534);
    ::chmod(home_.c_str(), 0755);
    auto r = runProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kQuillbox, "whoami"},
                        {.env = {{"QUILLBOX_AGENT", socket},
                                 {"QUILLBOX_KEY_FILE", otherKey},
                                 {"QUILLBOX_URL", sandbox_->baseUrl()},
                                 {"HOME", "/nonexistent"}},
                         .clearEnv = true});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("nothing can unlock it"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // quillbox of another user does not even ask another user's agent; a
    // client of its own that does ask gets no answer from the agent.
    const std::string question = "key " + keyfile::agentKeyId(readFile(a.keyFile)) + "\n";
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      // The agent may have hung up already: the question cannot even be put.
      if (::send(fd, question.data(), question.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(question.size()))
        ::_exit(0);
      char reply[8] = {};
      ::_exit(::read(fd, reply, sizeof reply) > 0 ? 2 : 0);  // any answer at all is a fault
    }
    int childStatus = -1;
    ::waitpid(child, &childStatus, 0);
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
  } else {
    GTEST_LOG_(INFO) << "not root or no setpriv: the other-user case is not run";
  }

  auto stopped = run(a, {"agent", "--stop"}, "", {{"QUILLBOX_AGENT", socket}});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "unset QUILLBOX_AGENT;\n");
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(run(a, {"whoami"}, "", {{"QUILLBOX_AGENT", socket}}).status, 1);

  // The idle time: asked once, then left alone past it.
  auto [idleSocket, idlePid] = startAgent("1s");
  EXPECT_EQ(run(a, {"whoami"}, "", {{"QUILLBOX_AGENT", idleSocket}}).status, 0);
  for (int i = 0; i < 150 && alive(idlePid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(idlePid));
  EXPECT_FALSE(std::filesystem::exists(idleSocket));

  // Killed outright, it leaves at most a dead socket: nothing that opens.
  auto [killedSocket, killedPid] = startAgent("1m");
  ASSERT_EQ(::kill(killedPid, SIGKILL), 0);
  for (int i = 0; i < 100 && alive(killedPid); ++i) std::this_thread::sleep_for(20ms);
  for (const auto& e : std::filesystem::recursive_directory_iterator(runtime.path()))
    EXPECT_TRUE(e.is_directory() || e.is_socket()) << e.path();
  EXPECT_EQ(run(a, {"whoami"}, "", {{"QUILLBOX_AGENT", killedSocket}}).status, 1);
}

}  // namespace
}  // namespace qb::testing
