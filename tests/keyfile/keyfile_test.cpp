// The key file as LoadKey reads and creates it, plain or sealed, and the
// password sources of an encrypted key: the command, the terminal prompt
// (through a pseudo-terminal) and the agent.
#include "keyfile/keyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "keyfile/agent.h"
#include "keyfile/password.h"
#include "keyfile/unlock.h"
#include "nostr/nip19.h"
#include "nostr/nip49.h"
#include "support/temp_dir.h"

namespace qb::keyfile {
namespace {

using namespace std::chrono_literals;

// Drives the key file functions with real files, child shells, a pseudo-terminal and a serving
// thread, so modes, leftover files and terminal settings are checked as the system reports them.
// The sealed cases share one path: a SealedKey makes a random key and its encrypted text, an
// Unlockers names the sources that may be tried, and openKey must return that same key or an exact
// error text. Sources a case wants out of the way point at paths that do not exist. The agent
// tests must join the serving thread before they look at what it left on disk.
class KeyFileTest : public ::testing::Test {
 protected:
  // Clears the variable for the whole process, so a value in the shell that runs the tests cannot
  // reach the code under test.
  void SetUp() override { ::unsetenv("QUILLBOX_NSEC"); }
  // The mode is set last: ofstream creates the file under the umask, and a mode such as 0400 set
  // earlier would stop an ordinary user from writing the text. The unnamed stream closes at the
  // end of its statement, so the content is complete before chmod runs.
  std::string write(const std::string& name, const std::string& text, unsigned mode) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  qb::testing::TempDir tmp_{"qb-key"};
  // Initialised from tmp_, which must therefore stay declared above it, as members are built in
  // order of declaration.
  const std::string dir_ = tmp_.path();
};

constexpr const char* kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";

TEST_F(KeyFileTest, KeyOpenToOthersIsUsedWithOneWarning) {
  for (unsigned mode : {0600u, 0400u, 0640u, 0604u, 0620u}) {
    std::string line(kNsec);
    line.push_back('\n');  // not "+": g++ 12 takes that for an overrun (-Warray-bounds)
    auto k = LoadKey(write("nsec", line, mode), false);
    ASSERT_TRUE(k) << std::oct << mode;
    EXPECT_EQ(k->text.view(), kNsec);
    EXPECT_FALSE(k->created);
    // The mask keeps the group and other bits: 0600 and 0400 leave 0, while 0640 leaves 040, 0604
    // leaves 04 and 0620 leaves 020. Write access alone is thus enough to expect the warning.
    if ((mode & 077) == 0) {
      EXPECT_EQ(k->warning, "") << std::oct << mode;
    } else {
      EXPECT_EQ(k->warning, "quillbox: warning: key file \"" + dir_ +
                                "/nsec\" can be read or written by other users (chmod 600 it)")
          << std::oct << mode;
      EXPECT_EQ(k->warning.find('\n'), std::string::npos);
    }
    // Without this, the round after 0400 would have write reopen a read-only file, which fails for
    // an ordinary user, and the stream there reports no failure.
    std::filesystem::remove(dir_ + "/nsec");
  }
}

TEST_F(KeyFileTest, WhatIsNotAKeyFileIsRefused) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit, the smallest size that must be refused.
  std::string big = write("big", std::string(kMaxKeyFile + 1, 'a'), 0600);
  struct Case {
    std::string path, want, dir;
  } cases[] = {
      {fifo, fifo, dir_},  // without waiting for a writer
      {"/dev/zero", "/dev/zero", "/dev"},
      {big, big, dir_},
  };
  for (const auto& c : cases) {
    // Asking for creation must change nothing here: it applies to a path where nothing exists, and
    // each of these exists. The same advice is expected both times.
    for (bool create : {false, true}) {
      auto k = LoadKey(c.path, create);
      ASSERT_FALSE(k) << c.path;
      EXPECT_EQ(k.error().text(),
                "no key: run quillbox init to make one and its mailbox, or make one with (umask "
                "077; mkdir -p " +
                    c.dir + "; quillbox keygen > " + c.want + ")");
    }
  }
  EXPECT_EQ(std::filesystem::file_size(big), kMaxKeyFile + 1);  // never replaced
}

TEST_F(KeyFileTest, InitCreatesOnlyTheKeyFileOwnerOnly) {
  // Neither conf nor quillbox exists yet, so LoadKey has to make both folders on its way to the
  // file.
  std::string p = dir_ + "/conf/quillbox/nsec";
  auto k = LoadKey(p, true);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->created);
  EXPECT_EQ(k->warning, "");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A count of one shows that no temporary or lock file stays beside the key.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ + "/conf/quillbox")) ++entries;
  EXPECT_EQ(entries, 1);
  // Asking for creation again must read the first key back, not make a second one, which would
  // lose the first.
  auto again = LoadKey(p, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->text.view(), k->text.view());
}

// ---- sealed key files

std::string hexOf(const nostr::SecretKey& k) { return hexEncode(k.bytes().data(), k.bytes().size()); }

// A shell command that prints `text` exactly (no newline of its own).
std::string printing(const std::string& text) { return "printf '%s' '" + text + "'"; }

TEST_F(KeyFileTest, ANewSealedKeyFileHoldsNoPlainKey) {
  const std::string p = dir_ + "/conf/nsec";
  std::string nsecSeen;
  // LoadKey hands the new key to this function and stores the text it returns. The plain form is
  // noted in nsecSeen, since the test has no other way to know which key was generated.
  auto k = LoadKey(p, true, osFileSystem(), [&](const nostr::SecretKey& key) -> Result<SecretText> {
    nsecSeen = nostr::encodeNsec(key);
    auto t = nostr::encryptKey(key, "hunter2", 4, nostr::KeySecurity::NeverInClear);
    if (!t) return std::unexpected(t.error());
    return SecretText(*t);
  });
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_TRUE(k->created);
  std::ifstream in(p);
  std::string onDisk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(onDisk.starts_with("ncryptsec1")) << onDisk;
  EXPECT_EQ(onDisk.find(nsecSeen), std::string::npos);
  Unlockers u;
  u.passwordCommand = printing("hunter2");
  // Opens the text LoadKey returned, not the copy read from disk, which shows that the caller gets
  // the sealed form too. The security mark chosen at encryption must survive the round trip.
  auto opened = unlockKey(k->text.view(), p, u);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(nostr::encodeNsec(opened->key), nsecSeen);
  EXPECT_EQ(opened->security, nostr::KeySecurity::NeverInClear);

  // A writer that refuses (no password) leaves no file at all.
  const std::string q = dir_ + "/other/nsec";
  // The refusal comes after LoadKey has made a key, so this checks that nothing is written before
  // the sealing step succeeds. Only the file is looked at, not whether its folder was made.
  auto refused = LoadKey(q, true, osFileSystem(),
                         [](const nostr::SecretKey&) -> Result<SecretText> { return fail("no password given"); });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(q));
}

TEST_F(KeyFileTest, RewriteIsInPlaceOwnerOnlyWithNothingBeside) {
  const std::string p = write("nsec", std::string(kNsec) + "\n", 0644);
  // The text is no real sealed key, so rewriteKeyFile is expected to store what it is given
  // without checking it, add one newline and tighten the mode from 0644 to 0600.
  ASSERT_TRUE(rewriteKeyFile(p, "ncryptsec1abc"));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(p);
  std::string onDisk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(onDisk, "ncryptsec1abc\n");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

// ---- the password command

struct SealedKey {
  // Random for each object, so two SealedKeys with the same password still hold different keys and
  // texts.
  nostr::SecretKey key = nostr::SecretKey::generate();
  std::string text;
  explicit SealedKey(std::string_view password) {
    text = *nostr::encryptKey(key, password, 4, nostr::KeySecurity::Untracked);
  }
};

TEST(PasswordCommand, RightWrongFailingSlowAndNewline) {
  const SealedKey sealed("pass word");
  // One line ending is trimmed and no more: "pass word\n\n" becomes "pass word\n", which is a
  // wrong password. In the last row the shell prints and exits at once, but its background child
  // still holds the pipe's write end, so the reader sees no end of file and the time limit
  // decides.
  const struct {
    const char* name;
    std::string command;
    std::string wantError;  // empty: opens
  } cases[] = {
      {"right", printing("pass word"), ""},
      {"trailing newline trimmed", "echo 'pass word'", ""},
      {"CR LF trimmed", "printf 'pass word\\r\\n'", ""},
      {"only one newline trimmed", "printf 'pass word\\n\\n'", "wrong password for the key in FILE"},
      {"wrong", "echo 'pass wort'", "wrong password for the key in FILE"},
      {"failing", "echo 'pass word'; exit 3", "password command (QUILLBOX_PASSWORD_COMMAND) failed with exit status 3"},
      {"empty", "true", "password command (QUILLBOX_PASSWORD_COMMAND) printed no password"},
      {"slow", "sleep 5; echo 'pass word'",
       "password command (QUILLBOX_PASSWORD_COMMAND) gave no password within 0.4 s; stopped"},
      {"slow child keeps the pipe", "(sleep 5; echo x) & echo 'pass word'",
       "password command (QUILLBOX_PASSWORD_COMMAND) gave no password within 0.4 s; stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unlockers u;
    u.passwordCommand = c.command;
    u.commandLimit = 400ms;
    u.tty = "/nonexistent/tty";  // the command's word is final: no prompt after it
    const auto start = std::chrono::steady_clock::now();
    auto k = openKey(sealed.text, "FILE", u);
    // The bound lies between the 0.4 s limit and the 5 s sleep: waiting for the child would break
    // it, while a busy machine still has 2.6 s to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    if (c.wantError.empty()) {
      ASSERT_TRUE(k) << k.error().text();
      EXPECT_EQ(hexOf(*k), hexOf(sealed.key));
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().text(), c.wantError);
      // "pass w" begins both "pass word" and "pass wort", so a message that quoted either one
      // would be caught.
      EXPECT_EQ(k.error().text().find("pass w"), std::string::npos);
    }
  }
}

// The command does not read the caller's standard input.
TEST(PasswordCommand, GetsNoStandardInput) {
  Unlockers u;
  // With an inherited terminal, cat would wait until the limit ran out. It has to meet end of file
  // at once and print nothing, or the password would not be exactly "pw".
  u.passwordCommand = "cat; echo pw";
  u.commandLimit = 2s;
  auto pw = commandPassword(u.passwordCommand, u.commandLimit);
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_EQ(pw->view(), "pw");
}

TEST(Unlock, NothingToUnlockWithNamesTheThreeWays) {
  const SealedKey sealed("x");
  Unlockers u;
  u.tty = "/nonexistent/tty";
  u.agentSocket = "/nonexistent/agent.sock";  // gone: passed over
  auto k = openKey(sealed.text, "/home/me/nsec", u);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(),
            "the key in /home/me/nsec is encrypted and nothing can unlock it: start quillbox agent, set "
            "QUILLBOX_PASSWORD_COMMAND, or run on a terminal");
  // A plain key needs none of them.
  auto plain = openKey(kNsec, "/home/me/nsec", u);
  ASSERT_TRUE(plain) << plain.error().text();
}

// ---- the prompt, on a pseudo-terminal

class Pty {
 public:
  Pty() {
    termios t{};
    // Raw mode leaves a typed \r as \r instead of turning it into \n. Echo, line mode and signal
    // keys are then switched back on, so that the prompt has settings to change and put back.
    cfmakeraw(&t);
    t.c_lflag |= ECHO | ICANON | ISIG;
    EXPECT_EQ(::openpty(&master_, &slave_, name_, &t, nullptr), 0);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  std::string path() const { return name_; }
  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // What the program wrote to the terminal so far.
  std::string screen() {
    std::string s;
    char buf[512];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      // Silence of 100 ms counts as the end of the output. What is read is consumed, so a second
      // call returns only newer text.
      if (::poll(&p, 1, 100) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }
  termios settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

 private:
  // The slave side stays open here for the object's whole life, so the master can still be read
  // after the prompt has closed its own descriptor.
  int master_ = -1, slave_ = -1;
  char name_[128] = {};
};

TEST(Prompt, RightWrongCtrlDCtrlCAndEditing) {
  const SealedKey sealed("sésame");
  const struct {
    const char* name;
    // The edited row ends as the right password: ctrl-u drops "xx", the two backspaces turn
    // "sésamX" into "sésa", and "me" completes "sésame".
    std::string keys;
    std::string wantError;
    bool interrupted;
  } cases[] = {
      {"right", "sésame\r", "", false},
      {"edited with backspace and ctrl-u", "xx\x15sésamX\x7f\x7fme\r", "", false},
      {"wrong", "sesame\r", "wrong password for the key in FILE", false},
      {"ctrl-d", "sés\x04", "the key in FILE stays locked: no password given", false},
      {"ctrl-c", "sés\x03", "interrupted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    const termios before = pty.settings();
    Unlockers u;
    u.tty = pty.path();
    // openKey blocks until the password is typed, so it runs on a thread of its own while this one
    // plays the user.
    auto pending = std::async(std::launch::async, [&] { return openKey(sealed.text, "FILE", u); });
    // The prompt is up once the echo is off.
    for (int i = 0; i < 200 && (pty.settings().c_lflag & ECHO); ++i) std::this_thread::sleep_for(5ms);
    // Keys typed before this point would be echoed by the terminal itself and fail the screen
    // check below. The loop gives up after 200 waits of 5 ms, about 1 s, so a prompt that never
    // came is reported here.
    EXPECT_FALSE(pty.settings().c_lflag & ECHO);
    pty.type(c.keys);
    auto k = pending.get();
    const std::string screen = pty.screen();
    EXPECT_NE(screen.find("password for the key in FILE: "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("s\xc3\xa9s"), std::string::npos) << "echoed: " << screen;
    const termios after = pty.settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);  // echo and signals back as they were
    if (c.wantError.empty()) {
      ASSERT_TRUE(k) << k.error().text();
      EXPECT_EQ(hexOf(*k), hexOf(sealed.key));
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().text(), c.wantError);
      // Ctrl-c and ctrl-d both end without a password; only ctrl-c may carry Interrupted, which
      // lets a caller tell them apart.
      EXPECT_EQ(k.error().find<Interrupted>() != nullptr, c.interrupted);
    }
  }
}

TEST(Prompt, NewPasswordTypedTwice) {
  const struct {
    const char* name;
    std::string keys;
    std::string want;  // the password, or the error
    bool ok;
  } cases[] = {
      {"same twice", "abc\rabc\r", "abc", true},
      {"differ", "abc\rabd\r", "the two passwords differ; key left as it was", false},
      {"empty", "\r", "an empty password protects nothing; key left as it was", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    Unlockers u;
    u.tty = pty.path();
    // Both lines wait in the terminal before the first prompt, so newPassword must not discard
    // pending input when it changes the settings, nor swallow the second line with the first. The
    // empty row types a single \r, so it must be refused before a repeat is asked for.
    pty.type(c.keys);  // typed ahead: the terminal keeps it
    auto pw = newPassword("FILE", u);
    ASSERT_EQ(pw.has_value(), c.ok) << (pw ? "" : pw.error().text());
    EXPECT_EQ(pw ? std::string(pw->view()) : pw.error().text(), c.want);
  }
}

// ---- the agent

// An agent serving in a thread of this process, on a socket in a scratch
// runtime folder.
class AgentTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds idle) {
    // Listening happens on the test's own thread, so the socket exists once start returns. If it
    // fails, the ASSERT leaves start with thread_ never started.
    auto s = AgentServer::listen(runtime_.path());
    ASSERT_TRUE(s) << s.error().text();
    socket_ = s->socketPath();
    server_.emplace(std::move(*s));
    std::optional<nostr::SecretKey> held(sealed_.key);
    thread_ = std::thread([this, idle, held]() mutable { (void)server_->serve(held, agentKeyId(sealed_.text), idle); });
  }
  void TearDown() override {
    // Tests that join the thread themselves leave nothing to do here. Otherwise the agent is
    // stopped first, or join would wait out the idle time; a thread still joinable when destroyed
    // would end the process.
    if (thread_.joinable()) {
      (void)stopAgent(socket_);
      thread_.join();
    }
  }
  // Declared first and so destroyed last, after the server whose socket lies in it.
  testing::TempDir runtime_{"qb-runtime"};
  SealedKey sealed_{"agent pw"};
  std::optional<AgentServer> server_;
  std::thread thread_;
  std::string socket_;
};

TEST_F(AgentTest, ServesItsKeyOnAnOwnerOnlySocketAndStops) {
  start(10s);
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(socket_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No password source at all: the agent alone opens it.
  Unlockers u;
  u.agentSocket = socket_;
  u.tty = "/nonexistent/tty";
  auto k = openKey(sealed_.text, "FILE", u);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(hexOf(*k), hexOf(sealed_.key));
  // Another key's name gets nothing.
  auto other = askAgent(socket_, agentKeyId(SealedKey("agent pw").text));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(other->has_value());

  ASSERT_TRUE(stopAgent(socket_));
  // Serving has to be over before the disk is checked, or the socket and its folder might still be
  // there.
  thread_.join();
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket_).parent_path()));
  EXPECT_FALSE(openKey(sealed_.text, "FILE", u));
}

TEST_F(AgentTest, ForgetsTheKeyAfterTheIdleTime) {
  start(300ms);
  // Asked at once, well inside the 300 ms, to show that the agent was up before it ended.
  ASSERT_TRUE(askAgent(socket_, agentKeyId(sealed_.text)));
  thread_.join();  // ends by itself
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_FALSE(askAgent(socket_, agentKeyId(sealed_.text)));
}

}  // namespace
}  // namespace qb::keyfile
