// The command runner in-process, with its own streams and configuration:
// help, version and the help words on every command, failed writes, and
// texts from a hostile service made harmless on the way to the terminal.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out, err;
};

// A scratch home: the key file and the wallet file would be made in it; the
// service is a closed port, so a request that was sent would fail.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.serviceURL = "http://127.0.0.1:1";
    config_.keyFile = home_ + "/keys/nsec";
    config_.wallet = {home_ + "/wallet.json", "http://127.0.0.1:1/mint", "http://127.0.0.1:1/coinperch"};
  }

  RunResult run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    IO io{in, out, err};
    RunResult r;
    r.status = runCommandLine(args, config_, io);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  bool homeIsEmpty() const { return fs::is_empty(home_); }

  qb::testing::TempDir tmp_{"qb-runner"};
  const std::string home_ = tmp_.path();
  Config config_;
};

// Every command and wallet sub-command, as typed.
std::vector<std::pair<std::vector<std::string>, const Command*>> everyCommand() {
  std::vector<std::pair<std::vector<std::string>, const Command*>> all;
  for (const auto& c : commands()) {
    all.push_back({{std::string(c.word)}, &c});
    if (c.subcommands != nullptr)
      for (const auto& s : c.subcommands()) all.push_back({{std::string(c.word), std::string(s.word)}, &s});
  }
  return all;
}

TEST_F(Runner, HelpWordsOnEveryCommandShowItsUsageAndDoNothingElse) {
  for (const auto& [path, cmd] : everyCommand()) {
    std::string typed;
    for (const auto& w : path) typed += (typed.empty() ? "" : " ") + w;
    for (const char* word : {"-h", "-help", "--help"}) {
      // The word alone, and after an argument (where a flag-less command
      // would otherwise take it as its argument).
      for (bool afterArgument : {false, true}) {
        std::vector<std::string> args = path;
        if (afterArgument) args.push_back("some-id");
        args.push_back(word);
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        if (flagsFor(*cmd, typed) != nullptr) EXPECT_EQ(r.err.rfind("Usage of " + typed + ":\n", 0), 0u) << r.err;
        else EXPECT_EQ(r.err.rfind("usage: quillbox " + typed, 0), 0u) << r.err;
        EXPECT_TRUE(homeIsEmpty()) << "a help word created a file";
      }
    }
    // help COMMAND says the same on standard output.
    std::vector<std::string> help = {"help"};
    help.insert(help.end(), path.begin(), path.end());
    auto h = run(help);
    EXPECT_EQ(h.status, 0) << typed;
    EXPECT_EQ(h.err, "") << typed;
    EXPECT_EQ(h.out.rfind("usage: quillbox " + typed, 0), 0u) << h.out;
    EXPECT_NE(h.out.find(std::string(cmd->summary)), std::string::npos) << h.out;
    if (auto flags = flagsFor(*cmd, typed)) {
      for (const auto& f : flags->set().flags()) EXPECT_NE(h.out.find("  -" + f.name), std::string::npos) << typed;
    }
  }
  EXPECT_TRUE(homeIsEmpty());
}

TEST_F(Runner, HelpListsEveryCommandBeforeAnyKeyIsLookedAt) {
  const auto list = run({"help"});
  for (const char* word : {"-h", "-help", "--help"}) {
    auto r = run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, list.out);
  }
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  for (const auto& [path, cmd] : everyCommand()) {
    if (cmd->subcommands != nullptr) continue;
    std::string typed;
    for (const auto& w : path) typed += (typed.empty() ? "" : " ") + w;
    if (!cmd->synopsis.empty()) typed += " " + std::string(cmd->synopsis);
    EXPECT_TRUE(std::regex_search(
        list.out, std::regex("\n  " + std::regex_replace(typed, std::regex("[\\[\\]|<>.]"), "\\$&") + "  +" +
                             std::regex_replace(std::string(cmd->summary), std::regex("[()+.]"), "\\$&") + "\n")))
        << typed;
  }
  EXPECT_NE(list.out.find("man quillbox"), std::string::npos);

  auto unknown = run({"help", "frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "quillbox: no command \"frobnicate\"\n" + usageLine() + "\n");
  EXPECT_TRUE(homeIsEmpty());
}

TEST_F(Runner, VersionNamesTheBuild) {
  const std::regex want("quillbox [0-9]+\\.[0-9]+\\.[0-9]+( \\(commit [0-9a-f]{12}(-dirty)?\\))?\n");
  for (const char* word : {"version", "--version", "-version"}) {
    auto r = run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
    EXPECT_EQ(r.out, versionText() + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(versionText().rfind(std::string("quillbox ") + QB_VERSION, 0), 0u);
  EXPECT_TRUE(homeIsEmpty());
}

// ---- the dispatcher on a table of its own: handlers get their flags parsed
// once, and never run when parsing ends the run

// What the last probe handler was given.
struct Seen {
  int calls = 0;
  std::int64_t n = 0;
  bool b = false;
  multi to;
  std::vector<std::string> args;
};
Seen seen;

struct ProbeFlags {
  FlagRef<std::int64_t> n;
  FlagRef<bool> b;
  FlagRef<multi> to;
  static ProbeFlags define(FlagSet& fs) {
    return {fs.intFlag("n", 1, "a number"), fs.boolFlag("b", false, "a switch"), fs.multiFlag("to", "repeats")};
  }
};

int runProbe(Runtime&, const ProbeFlags& f, Args args) {
  seen = {seen.calls + 1, *f.n, *f.b, *f.to, {args.begin(), args.end()}};
  return 0;
}

int runPlain(Runtime&, Args args) {
  seen = {seen.calls + 1, 0, false, {}, {args.begin(), args.end()}};
  return 0;
}

std::span<const Command> probeGroup() {
  static const Command table[] = {{"sub", "", "a sub-command", handler<runProbe>(), false}};
  return table;
}

const Command kProbeTable[] = {
    {"probe", "", "takes flags", handler<runProbe>(), false},
    {"plain", "", "takes none", handler<runPlain>(), false},
    {"group", "", "has sub-commands", {}, false, probeGroup},
};

TEST_F(Runner, HandlersGetTheirFlagsParsedOnceAndNeverAnUnparsedFlag) {
  using V = std::vector<std::string>;
  const struct {
    V args;
    int status;
    bool called;
    Seen want;        // when called: n, b, to and the arguments after the flags
    const char* err;  // the start of standard error when the handler does not run
  } cases[] = {
      // A repeated flag gathered twice would show [a b a b].
      {{"probe", "--to", "a", "--to", "b", "-n", "5", "-b", "pos", "--n", "7"},
       0,
       true,
       {0, 5, true, {"a", "b"}, {"pos", "--n", "7"}},
       ""},
      {{"probe", "--", "-n"}, 0, true, {0, 1, false, {}, {"-n"}}, ""},
      {{"probe", "--nosuch"}, 2, false, {}, "flag provided but not defined: -nosuch\nUsage of probe:\n"},
      {{"probe", "-n", "x"}, 2, false, {}, "invalid value \"x\" for flag -n: parse error\nUsage of probe:\n"},
      {{"probe", "-h"}, 0, false, {}, "Usage of probe:\n"},
      {{"probe", "pos", "--help"}, 0, false, {}, "Usage of probe:\n"},
      {{"group", "sub", "--to", "c", "x"}, 0, true, {0, 1, false, {"c"}, {"x"}}, ""},
      {{"group", "sub", "-b=maybe"}, 2, false, {}, "invalid boolean value \"maybe\" for -b: parse error\n"},
      {{"group", "sub", "-h"}, 0, false, {}, "Usage of group sub:\n"},
      {{"group"}, 2, false, {}, "usage: quillbox "},
      {{"group", "nosuch", "-n", "3"}, 2, false, {}, "usage: quillbox "},
      // Without flags the arguments are passed as they stand.
      {{"plain", "-n", "3"}, 0, true, {0, 0, false, {}, {"-n", "3"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    seen = {};
    std::istringstream in;
    std::ostringstream out, err;
    IO io{in, out, err};
    EXPECT_EQ(runCommandLine(kProbeTable, c.args, config_, io), c.status);
    EXPECT_EQ(err.str().rfind(c.err, 0), 0u) << err.str();
    EXPECT_EQ(io.line, nullptr) << "the run left a pointer to its command line behind";
    ASSERT_EQ(seen.calls, c.called ? 1 : 0);
    if (!c.called) continue;
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(seen.n, c.want.n);
    EXPECT_EQ(seen.b, c.want.b);
    EXPECT_EQ(seen.to, c.want.to);
    EXPECT_EQ(seen.args, c.want.args);
  }
  EXPECT_TRUE(homeIsEmpty());
}

TEST_F(Runner, UsageLineComesFromTheTable) {
  std::string line = usageLine();
  EXPECT_EQ(line.rfind("usage: quillbox keygen|init [name]|whoami|alias|aliases|ls|read <id>|wait|code|", 0), 0u);
  EXPECT_NE(line.find("|storage [--days 30 --months 1]|rm <id>|lightning [addr]|"), std::string::npos) << line;
  EXPECT_NE(line.find("|wallet setup|balance|pay <bolt11>|send <amount>|receive [token]|limits|restore|"),
            std::string::npos)
      << line;
  for (const auto& c : commands()) EXPECT_NE(line.find(std::string(c.word)), std::string::npos) << c.word;
  auto r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, line + "\n");
}

TEST_F(Runner, LocationsThatAreNoURLAreRefusedBeforeAnythingIsMade) {
  const std::string good = "http://127.0.0.1:1";
  const struct {
    const char* variable;
    std::string value;
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {"QUILLBOX_URL", "127.0.0.1:8080", {"init"}, "it needs http:// or https:// in front"},
      {"QUILLBOX_URL", "localhost", {"ls"}, "it needs http:// or https:// in front"},
      {"QUILLBOX_URL", "ftp://mail.example", {"ls"}, "it must begin with http:// or https://"},
      {"QUILLBOX_URL", "http://", {"ls"}, "it names no host"},
      {"QUILLBOX_URL", "https://:8080/x", {"nosuch"}, "it names no host"},
      {"QUILLBOX_URL", "http://mail example", {"ls"}, "it holds a space or a control character"},
      {"QUILLBOX_URL", "http://mail.example:80x", {"ls"}, "its port is not a number from 1 to 65535"},
      {"QUILLBOX_URL", "http://mail.example:0", {"ls"}, "its port is not a number from 1 to 65535"},
      {"QUILLBOX_URL", "http://mail.example:65536", {"ls"}, "its port is not a number from 1 to 65535"},
      {"QUILLBOX_URL", "http://[::1/v1", {"ls"}, "its IPv6 address lacks the closing ]"},
      {"QUILLBOX_URL", "http://[::1]x", {"ls"}, "something follows the ] of its IPv6 address"},
      {"QUILLBOX_URL", "http://mail<x>.example", {"ls"}, "its host name holds \"<\""},
      {"QUILLBOX_MINT", "127.0.0.1:1/mint", {"wallet", "setup"}, "it needs http:// or https:// in front"},
      {"QUILLBOX_MINT", "http:/127.0.0.1:1/mint", {"mcp"}, "it needs http:// or https:// in front"},
      {"QUILLBOX_COINPERCH_URL", "https://", {"wallet", "balance"}, "it names no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    config_.serviceURL = c.variable == std::string("QUILLBOX_URL") ? c.value : good;
    config_.wallet.Mint = c.variable == std::string("QUILLBOX_MINT") ? c.value : good + "/mint";
    config_.wallet.CoinperchURL = c.variable == std::string("QUILLBOX_COINPERCH_URL") ? c.value : good + "/coinperch";
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("quillbox: ") + c.variable + " \"" + c.value + "\" is not a URL: " + c.why + "\n");
    EXPECT_TRUE(homeIsEmpty());  // init made no key file
  }

  // What the transport reads is let through; the wallet's locations only
  // matter to the commands that use them.
  for (const char* url : {"http://127.0.0.1:1", "HTTPS://[::1]:8080/base/", "http://user@mail.example/",
                          "https://mail.example?x=1", "http://m\xc3\xa4il.example:65535"}) {
    Config c = config_;
    c.serviceURL = c.wallet.Mint = c.wallet.CoinperchURL = url;
    EXPECT_TRUE(c.checkURLs(true)) << url;
  }
  config_.serviceURL = good;
  config_.wallet.Mint = "localhost/mint";
  config_.keyText = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
  auto ls = run({"ls"});
  EXPECT_EQ(ls.status, 1);
  EXPECT_EQ(ls.err.rfind("quillbox: GET \"http://127.0.0.1:1/v1/messages?\": ", 0), 0u) << ls.err;
}

// A stream buffer that refuses every byte, like a full disk.
struct FullBuf : std::streambuf {
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST_F(Runner, AFailedWriteEndsWithStatusOne) {
  FullBuf full;
  std::ostream fullStream(&full);
  std::istringstream in;
  std::ostringstream text;
  {
    IO io{in, fullStream, text};
    EXPECT_EQ(runCommandLine(std::vector<std::string>{"keygen"}, config_, io), 1);
    EXPECT_EQ(text.str(), "quillbox: write error on standard output\n");
  }
  {
    // Standard error failing turns even a usage error into status 1.
    IO io{in, text, fullStream};
    EXPECT_EQ(runCommandLine(std::vector<std::string>{}, config_, io), 1);
  }
}

// The protocol server reads and answers on the run's own streams, and its
// status says whether the answers got out.
TEST_F(Runner, McpServesOnTheRunsStreamsWithAStatus) {
  config_.keyText = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
  const std::string pings =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}";
  auto r = run({"mcp"}, pings);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");

  FullBuf full;
  std::ostream fullStream(&full);
  std::istringstream in(pings);
  std::ostringstream err;
  IO io{in, fullStream, err};
  EXPECT_EQ(runCommandLine(std::vector<std::string>{"mcp"}, config_, io), 1);
  EXPECT_EQ(err.str(), "quillbox: write error on standard output\n");
}

TEST(Process, AFailedWriteIsReportedWithItsReason) {
  const std::string bin = std::string(QB_BINARY_DIR) + "/src/cli/quillbox";
  const struct {
    const char* redirect;
    std::vector<std::string> args;
    const char* err;  // what standard error holds, when it is a pipe
  } cases[] = {
      {">/dev/full", {"keygen"}, "quillbox: write error on standard output: No space left on device\n"},
      {">/dev/full", {"help"}, "quillbox: write error on standard output: No space left on device\n"},
      {"2>/dev/full", {}, nullptr},  // the usage error can only be told by the status
      {"2>/dev/full", {"ls", "-h"}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-c", std::string("exec \"$@\" ") + c.redirect, "sh", bin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qb::testing::runProgram("/bin/sh", args);
    EXPECT_EQ(r.status, 1) << c.redirect << " " << ::testing::PrintToString(c.args);
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
}

// ---- texts from outside

// Answers every request with one refusal whose texts are terminal controls:
// the mail service's "error", the mint's "detail" and the Lightning-address
// service's "message" (with its error envelope).
class HostileServer {
 public:
  HostileServer() {
    auto handler = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 400;
      // The mail service's refusal as plain text, with the raw controls.
      if (req.path.starts_with("/v1/")) return res.set_content("E\x1b]52;c;aGk=\x07 refused\n", "text/plain");
      res.set_content(
          "{\"error\":\"E\\u001b]52;c;aGk=\\u0007\",\"detail\":\"D\\u001b[2J\",\"code\":10000,"
          "\"message\":\"M\\u001b]0;title\\u0007\\u202e\",\"data\":null}",
          "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.Patch(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HostileServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Runner, ErrorTextsFromServicesAreEscaped) {
  HostileServer server;
  config_.serviceURL = server.base();
  config_.keyText = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
  config_.wallet.Mint = server.base() + "/mint";
  config_.wallet.CoinperchURL = server.base() + "/coinperch";
  const struct {
    std::vector<std::string> args;
    const char* shown;  // the escaped text the error line carries
  } cases[] = {
      {{"whoami"}, "E\\u001B]52;c;aGk=\\u0007 refused"},
      {{"wallet", "restore"}, "D\\u001B[2J"},
      {{"wallet", "setup"}, "M\\u001B]0;title\\u0007\\u202E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << ::testing::PrintToString(r.err);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << ::testing::PrintToString(r.err);
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  // The raw answer on standard output: as it came for a script, escaped for
  // a person at a terminal.
  std::istringstream in;
  std::ostringstream out, err;
  IO io{in, out, err};
  EXPECT_EQ(runCommandLine(std::vector<std::string>{"whoami"}, config_, io), 1);
  EXPECT_NE(out.str().find("\x1b]52;"), std::string::npos);
  std::ostringstream termOut, termErr;
  IO terminal{in, termOut, termErr, -1, true};
  EXPECT_EQ(runCommandLine(std::vector<std::string>{"whoami"}, config_, terminal), 1);
  EXPECT_EQ(termOut.str().find('\x1b'), std::string::npos);
  EXPECT_NE(termOut.str().find("\\u001B]52;"), std::string::npos) << termOut.str();
}

}  // namespace
}  // namespace qb::cli
