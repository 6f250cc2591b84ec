// The executable's start-up, key handling, dispatch and exit statuses, run as
// a user runs it. Requests go to a closed port, so nothing here needs a server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/commands.h"
#include "nostr/nip19.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qb::cli {
namespace {

using qb::testing::ProgramOptions;
using qb::testing::ProgramResult;
using qb::testing::runProgram;

const std::string kBinary = std::string(QB_BINARY_DIR) + "/src/cli/quillbox";
const std::string kUsage = usageLine() + "\n";
// A test key (never a real account).
const std::string kHexKey = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";

class Frontend : public ::testing::Test {
 protected:
  ProgramResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
                    std::string input = "") {
    ProgramOptions o;
    o.clearEnv = true;
    o.env = {{"HOME", home_}, {"QUILLBOX_URL", "http://127.0.0.1:1"}};
    for (auto& [k, v] : env) o.env[k] = v;
    o.input = std::move(input);
    if (prefix_.empty()) return runProgram(kBinary, args, o);
    std::vector<std::string> all(prefix_.begin() + 1, prefix_.end());
    all.push_back(kBinary);
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(prefix_[0], all, o);
  }
  std::string defaultKeyFile() const { return home_ + "/.config/quillbox/nsec"; }
  // Owner-only, as a key file should be (an open one draws a warning).
  void writeKeyFile(const std::string& content, unsigned mode = 0600) {
    std::filesystem::create_directories(home_ + "/.config/quillbox");
    std::ofstream(defaultKeyFile()) << content;
    ::chmod(defaultKeyFile().c_str(), mode);
  }
  static unsigned modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  qb::testing::TempDir tmp_{"qb-front"};
  const std::string home_ = tmp_.path();
  // A program the binary runs under (with its arguments), when not empty.
  std::vector<std::string> prefix_;
};

TEST_F(Frontend, NoCommandIsAUsageError) {
  auto r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(Frontend, KeygenNeedsNothingAndStoresNothing) {
  auto r = run({"keygen", "ignored"}, {{"QUILLBOX_URL", std::nullopt}});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.back(), '\n');
  EXPECT_TRUE(nostr::decodeNsec(r.out.substr(0, r.out.size() - 1))) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.config"));
  EXPECT_NE(run({"keygen"}).out, r.out);
}

TEST_F(Frontend, UnknownCommandNeedsAKeyFirst) {
  auto noKey = run({"frobnicate"});
  EXPECT_EQ(noKey.status, 1);
  std::string path = defaultKeyFile();
  EXPECT_EQ(noKey.err,
            "quillbox: no key: run quillbox init to make one and its mailbox, or make one with (umask 077; "
            "mkdir -p " +
                home_ + "/.config/quillbox; quillbox keygen > " + path + ")\n");
  EXPECT_FALSE(std::filesystem::exists(path));

  for (std::string word : {"frobnicate", "Init", "HELP", "---help", "-H"}) {
    auto r = run({word}, {{"QUILLBOX_NSEC", kHexKey}});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, kUsage) << word;
  }
}

// The hint off a terminal is a line that works as pasted: it makes the
// folder, and the key file is owner-only, even for a path a shell must quote.
TEST_F(Frontend, TheNoKeyHintWorksAsTyped) {
  const std::string path = home_ + "/new dir/it's mine";
  auto noKey = run({"whoami"}, {{"QUILLBOX_KEY_FILE", path}});
  EXPECT_EQ(noKey.status, 1);
  const auto open = noKey.err.find("(umask 077;");
  ASSERT_NE(open, std::string::npos) << noKey.err;
  const std::string line = noKey.err.substr(open, noKey.err.rfind(')') + 1 - open);
  ProgramOptions o;
  o.clearEnv = true;
  o.env = {{"HOME", home_}, {"PATH", std::filesystem::path(kBinary).parent_path().string() + ":/usr/bin:/bin"}};
  auto made = runProgram("/bin/sh", {"-c", line}, o);
  ASSERT_EQ(made.status, 0) << line << "\n" << made.err;
  EXPECT_EQ(modeOf(path), 0600u);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(content.empty());
  EXPECT_TRUE(nostr::decodeNsec(content.substr(0, content.size() - 1))) << content;
  auto withKey = run({"whoami"}, {{"QUILLBOX_KEY_FILE", path}});
  EXPECT_EQ(withKey.err.find("no key"), std::string::npos) << withKey.err;  // it fails only at the closed port
}

TEST_F(Frontend, InitCreatesTheKeyFileAndSaysWhere) {
  auto r = run({"init"});
  EXPECT_EQ(r.status, 1);  // the service is unreachable
  std::string path = defaultKeyFile();
  // The key is made first; asking whether it has a mailbox fails before any
  // mining.
  EXPECT_EQ(r.err.rfind("new key saved to " + path +
                            " (back it up: it is the account)\n"
                            "quillbox: ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(home_ + "/.config/quillbox"), 0700u);
  EXPECT_EQ(modeOf(home_ + "/.config"), 0700u);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(content.back(), '\n');
  EXPECT_TRUE(nostr::decodeNsec(content.substr(0, content.size() - 1)));

  // A second run reads it back and creates nothing.
  auto again = run({"init"});
  EXPECT_EQ(again.err.find("new key saved"), std::string::npos);
  std::ifstream in2(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), {}), content);

  // QUILLBOX_KEY_FILE is used verbatim.
  std::string custom = home_ + "/keys dir/my key";
  auto c = run({"init", "name"}, {{"QUILLBOX_KEY_FILE", custom}});
  EXPECT_EQ(c.err.rfind("new key saved to " + custom + " (back it up", 0), 0u) << c.err;
  EXPECT_TRUE(std::filesystem::exists(custom));
}

TEST_F(Frontend, OtherCommandsNeverCreateAKey) {
  for (std::string word : {"whoami", "ls", "wallet"}) {
    auto r = run({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err.rfind("quillbox: no key: ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.config"));
}

TEST_F(Frontend, KeyTextIsCheckedBeforeAnyRequest) {
  std::string nsec = nostr::encodeNsec(*nostr::SecretKey::parse(kHexKey));
  std::string badChecksum = nsec;
  badChecksum.back() = badChecksum.back() == 'q' ? 'p' : 'q';
  std::string upper = nsec;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    std::string keyText;
    std::string errPrefix;  // "" when the key is good
  } cases[] = {
      {nsec + "\r\n", ""},
      {"  " + kHexKey + "\n", ""},
      {[&] {
         std::string u = kHexKey;
         for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
         return u;
       }(),
       ""},
      {badChecksum, "quillbox: bad nsec: "},
      {upper, "quillbox: bad secret key: \"N\" is not a hex digit"},
      {"garbage!", "quillbox: bad secret key: \"g\" is not a hex digit"},
      {kHexKey.substr(0, 62), "quillbox: bad secret key: length 31, not 32 bytes"},
      {"", "quillbox: bad secret key: length 0, not 32 bytes"},
      {std::string(64, '0'), "quillbox: bad secret key: "},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "quillbox: bad secret key: "},
  };
  for (const auto& c : cases) {
    writeKeyFile(c.keyText);
    auto r = run({"whoami"});
    EXPECT_EQ(r.status, 1) << c.keyText;
    if (c.errPrefix.empty()) {
      // A good key gets as far as the (unreachable) service.
      EXPECT_EQ(r.err.find("bad"), std::string::npos) << c.keyText << ": " << r.err;
    } else {
      EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << c.keyText << ": " << r.err;
    }
    EXPECT_EQ(r.err.find(kHexKey), std::string::npos);  // the key never shows
  }
}

TEST_F(Frontend, EnvironmentKeyWinsUnlessBlank) {
  writeKeyFile("not a key");
  EXPECT_EQ(run({"whoami"}, {{"QUILLBOX_NSEC", kHexKey}}).err.find("bad secret key"), std::string::npos);
  EXPECT_EQ(run({"whoami"}, {{"QUILLBOX_NSEC", "   "}}).err.rfind("quillbox: bad secret key", 0), 0u);
}

TEST_F(Frontend, KeyFileOpenToOthersIsUsedWithOneWarning) {
  writeKeyFile("not a key", 0644);
  auto r = run({"whoami"});
  EXPECT_EQ(r.status, 1);
  const std::string warning =
      "quillbox: warning: key file \"" + defaultKeyFile() + "\" can be read or written by other users (chmod 600 it)\n";
  EXPECT_EQ(r.err.substr(0, warning.size()), warning);
  EXPECT_EQ(r.err.find("quillbox: bad secret key", warning.size()), warning.size()) << r.err;
}

TEST_F(Frontend, UnreadableKeyFileIsNoKeyEvenForInit) {
  writeKeyFile(kHexKey);
  ::chmod(defaultKeyFile().c_str(), 0);
  // Root reads any file by its capabilities: run as root, the command goes
  // without them, so the file is as unreadable to it as to anyone else.
  if (::geteuid() == 0) prefix_ = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  auto r = run({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("quillbox: no key: ", 0), 0u) << r.err;
  // Not taken for a missing file: no new key was written over it.
  ::chmod(defaultKeyFile().c_str(), 0600);
  std::ifstream in(defaultKeyFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kHexKey);
}

TEST_F(Frontend, KeyFileThatIsADirectoryIsNoKeyAndUntouched) {
  std::filesystem::create_directories(defaultKeyFile());
  auto r = run({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("quillbox: no key: ", 0), 0u) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(defaultKeyFile()));
}

TEST_F(Frontend, FlagRulesReachTheUser) {
  std::map<std::string, std::optional<std::string>> key{{"QUILLBOX_NSEC", kHexKey}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPrefix;
  } cases[] = {
      {{"ls", "-h"}, 0, "Usage of ls:\n  -after string\n    \tonly messages newer than this id\n"},
      {{"ls", "--help"}, 0, "Usage of ls:\n"},
      {{"ls", "-x"}, 2, "flag provided but not defined: -x\nUsage of ls:\n"},
      {{"alias", "--ttl", "soon"}, 2, "invalid value \"soon\" for flag -ttl: parse error\nUsage of alias:\n"},
      {{"read", "--html=maybe", "id"}, 2, "invalid boolean value \"maybe\" for -html: parse error\n"},
      {{"read"}, 2, kUsage},
      {{"read", "a", "b"}, 2, kUsage},
      {{"read", "a", "--html"}, 2, kUsage},  // a flag after a positional is positional
      {{"rm"}, 2, kUsage},
      {{"rm", "a", "b"}, 2, kUsage},
      {{"invoice"}, 2, kUsage},
      {{"wallet"}, 2, kUsage},
      {{"wallet", "nope"}, 2, kUsage},
      {{"wallet", "pay"}, 2, kUsage},
      {{"wallet", "pay", "a", "b"}, 2, kUsage},
      {{"wallet", "limits", "--per-day", "-1"}, 2, "invalid value \"-1\" for flag -per-day: parse error\n"},
      {{"wallet", "setup", "-h"}, 0, "Usage of wallet setup:\n  -no-forward\n"},
      // Commands without flags take a dash word other than the help words as
      // an argument.
      {{"whoami", "-x"}, 1, "quillbox: GET \"http://127.0.0.1:1/v1/mailbox\": "},
      {{"rm", "-x"}, 1, "quillbox: DELETE \"http://127.0.0.1:1/v1/messages/-x\": "},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, key);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << joined << "\n" << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
}

}  // namespace
}  // namespace qb::cli
