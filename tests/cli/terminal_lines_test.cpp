// The lines written only for a person at a terminal: what is wrong with a
// command line, the hint after "no key", the next step after a 402, and
// send saying that it reads the body. Each command runs with standard error
// on a pseudo-terminal and again on a pipe, where the bytes stay those
// scripts have always seen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/extras_support.h"
#include "support/sandbox_suite.h"

namespace qb::cli {
namespace {

using testing::kQuillbox;
using testing::runOnTerminal;
using testing::runQuillbox;
using Env = std::map<std::string, std::optional<std::string>>;

// Built from the command table linked into the test, so the cases below check where the usage text
// appears and not its wording.
const std::string kUsage = usageLine() + "\n";

// Joins the sub-command words in table order, as in "a, b, c", so a new wallet command changes the
// expected texts by itself. The table must hold "wallet" with a sub-command function, because both
// are used here without a check.
std::string walletCommandNames() {
  std::string names;
  for (const auto& c : findCommand(commands(), "wallet")->subcommands())
    names += (names.empty() ? "" : ", ") + std::string(c.word);
  return names;
}

// The search resumes one byte after the start of each match, so overlapping matches count
// separately: "aa" occurs twice in "aaa". A text without a match gives 0.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs each command line twice, first with standard error on a pipe and then on a terminal, and
// compares status and text exactly. Any extra line on the pipe therefore fails the test, as does a
// missing hint on the terminal.
TEST(TerminalLines, SayWhatIsWrongOnATerminalAndNothingMoreOnAPipe) {
  // The service is a closed port: none of these gets as far as a request.
  const Env withKey = testing::accountEnv("http://127.0.0.1:1", testing::newKeyHex());
  // HOME names a directory that does not exist, so no key file can be found under it. The same
  // path comes back inside noKeyError, and the two must be changed together.
  const Env noKey = {{"HOME", "/nonexistent"}, {"QUILLBOX_URL", "http://127.0.0.1:1"}};
  const std::string noKeyError =
      "quillbox: no key: run quillbox init to make one and its mailbox, or make one with (umask 077; mkdir -p "
      "/nonexistent/.config/quillbox; quillbox keygen > /nonexistent/.config/quillbox/nsec)\n";
  const std::string names = walletCommandNames();
  // Each case refers to one of the two environments above, which outlive the table. With noKey
  // even the unknown command "nosuch" ends with status 1 and the key error, so the key is looked
  // for before the command name is judged. The name holding an escape and a bell must come back
  // spelled out as \x1b and \a, since printing it raw would let the argument drive the terminal.
  const struct {
    std::vector<std::string> args;
    const Env& env;
    int status;
    std::string piped;     // standard error on a pipe: as it has always been
    std::string terminal;  // standard error on a terminal
  } cases[] = {
      {{}, withKey, 2, kUsage, "quillbox: no command given; quillbox help lists them\n" + kUsage},
      {{"nosuch"}, withKey, 2, kUsage, "quillbox: no command \"nosuch\"; quillbox help lists them\n" + kUsage},
      {{"no\x1b]0;t\asuch"},
       withKey,
       2,
       kUsage,
       "quillbox: no command \"no\\x1b]0;t\\asuch\"; quillbox help lists them\n" + kUsage},
      {{"read"}, withKey, 2, kUsage, "quillbox: read takes one id; none given\n" + kUsage},
      {{"read", "abc", "--html"},
       withKey,
       2,
       kUsage,
       "quillbox: flags go before the id: quillbox read --html ID\n" + kUsage},
      {{"rm", "a", "b"}, withKey, 2, kUsage, "quillbox: rm takes one id; 2 arguments given\n" + kUsage},
      {{"invoice"}, withKey, 2, kUsage, "quillbox: invoice takes one id; none given\n" + kUsage},
      {{"wallet"}, withKey, 2, kUsage, "quillbox: wallet needs one of its commands: " + names + "\n" + kUsage},
      {{"wallet", "nosuch"},
       withKey,
       2,
       kUsage,
       "quillbox: no wallet command \"nosuch\"; the wallet commands are " + names + "\n" + kUsage},
      {{"wallet", "pay", "a", "b"},
       withKey,
       2,
       kUsage,
       "quillbox: wallet pay takes one bolt11; 2 arguments given\n" + kUsage},
      {{"wallet", "send", "50", "--memo", "lunch", "--v3"},
       withKey,
       2,
       kUsage,
       "quillbox: flags go before the amount: quillbox wallet send --memo lunch --v3 AMOUNT\n" + kUsage},
      {{"wallet", "send", "--reclaim", "50"},
       withKey,
       2,
       kUsage,
       "quillbox: wallet send --reclaim takes no amount, --memo, --v3, --lock or --refund-after\n" + kUsage},
      {{"wallet", "receive", "a", "b"},
       withKey,
       2,
       kUsage,
       "quillbox: wallet receive takes at most one token; 2 arguments given\n" + kUsage},
      {{"wallet", "invoice", "500", "--timeout=5m"},
       withKey,
       2,
       kUsage,
       "quillbox: flags go before the amount: quillbox wallet invoice --timeout=5m AMOUNT\n" + kUsage},
      {{"whoami"}, noKey, 1, noKeyError, noKeyError + "quillbox: run quillbox init to make a key and a mailbox\n"},
      {{"nosuch"}, noKey, 1, noKeyError, noKeyError + "quillbox: run quillbox init to make a key and a mailbox\n"},
      // Said already, on a pipe as well: no second line.
      {{"help", "wallet", "nosuch"},
       withKey,
       2,
       "quillbox: no command \"wallet nosuch\"\n" + kUsage,
       "quillbox: no command \"wallet nosuch\"\n" + kUsage},
      {{"read", "--html=maybe", "a"},
       withKey,
       2,
       "invalid boolean value \"maybe\" for -html: parse error\nUsage of read:\n  -html\n    \tinclude the HTML body\n",
       "invalid boolean value \"maybe\" for -html: parse error\nUsage of read:\n  -html\n    \tinclude the HTML "
       "body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto piped = runQuillbox(c.args, c.env);
    EXPECT_EQ(piped.status, c.status);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, c.piped);
    auto shown = runOnTerminal(kQuillbox, c.args, c.env);
    EXPECT_EQ(shown.status, c.status);
    // Standard output is captured apart from the terminal, so this shows that the hints go to
    // standard error alone.
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.terminal, c.terminal);
  }
}

// Tries the four ways a body can be supplied: typed at a terminal, an input that is no terminal,
// --text, and a run without any terminal. Only the first may print the notice.
TEST(TerminalLines, SendSaysOnceThatItReadsTheBodyFromATerminal) {
  const Env env = testing::accountEnv("http://127.0.0.1:1", testing::newKeyHex());
  const std::string line = "quillbox: reading the message body; end it with Ctrl-D\n";
  const std::vector<std::string> send = {"send", "--to", "bob@example.com"};

  // The byte \x04 is Ctrl-D, which a terminal takes as end of input only at the start of a line;
  // the newline after "hello" puts it there.
  auto typed = runOnTerminal(kQuillbox, send, env, "", SIGINT, testing::TerminalInput{"", "hello\n\x04"});
  EXPECT_EQ(typed.status, 1);  // the service is a closed port
  EXPECT_EQ(occurrences(typed.terminal, line), 1u) << ::testing::PrintToString(typed.terminal);
  const auto refused = typed.terminal.find("quillbox: POST ");
  // This has to stop the test: npos is the largest size_t, so without a refusal the comparison
  // below would pass for any position of the notice.
  ASSERT_NE(refused, std::string::npos) << typed.terminal;
  EXPECT_LT(typed.terminal.find(line), refused) << typed.terminal;

  // Not when the body comes from elsewhere, nor when nobody reads standard
  // error.
  auto fromNull = runOnTerminal(kQuillbox, send, env);
  EXPECT_EQ(fromNull.status, 1);
  EXPECT_EQ(fromNull.terminal.find("reading the message body"), std::string::npos) << fromNull.terminal;
  std::vector<std::string> withText = send;
  withText.insert(withText.end(), {"--text", "hello"});
  // Text is waiting on the terminal here as well, so the missing notice is due to --text and not
  // to a lack of input.
  auto given = runOnTerminal(kQuillbox, withText, env, "", SIGINT, testing::TerminalInput{"", "ignored\n\x04"});
  EXPECT_EQ(given.terminal.find("reading the message body"), std::string::npos) << given.terminal;
  auto piped = runQuillbox(send, env);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err.find("reading the message body"), std::string::npos) << piped.err;
}

// A first mail to a new recipient is answered 402.
class PaidOnTerminal : public test::SandboxSuite<PaidOnTerminal> {
 public:
  static std::vector<std::string> sandboxArgs() { return {"--create-pow", "1", "--price-send", "21"}; }
};

// One account sends the same mail three times: on a pipe, on a terminal, and with both streams
// merged. No run pays, so each meets the refusal afresh, and only the terminal run may add the
// line about paying.
TEST_F(PaidOnTerminal, TheNextStepFollowsTheRefusalOnATerminalOnly) {
  const Env env = testing::accountEnv(sandbox_->baseUrl(), testing::newKeyHex());
  auto init = runQuillbox({"init"}, env);
  ASSERT_EQ(init.status, 0) << init.err;
  const std::vector<std::string> send = {"send", "--to", "bob@sandbox.test", "--text", "hi"};
  const std::string refused = "quillbox: quillbox: 402 payment required\n";

  auto piped = runQuillbox(send, env);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, refused);
  // With exceptions turned off, output that is not JSON yields a discarded value. It contains no
  // key, so the assertion below fails and shows the raw output.
  auto answer = nlohmann::json::parse(piped.out, nullptr, false);
  ASSERT_TRUE(answer.contains("payment_id")) << piped.out;

  auto shown = runOnTerminal(kQuillbox, send, env);
  EXPECT_EQ(shown.status, 1);
  // Parsed again because the hint must quote the invoice and payment id of this run's answer, not
  // those from the piped run.
  answer = nlohmann::json::parse(shown.out, nullptr, false);
  ASSERT_TRUE(answer.contains("invoice") && answer.contains("payment_id")) << shown.out;
  EXPECT_EQ(shown.terminal,
            refused + "quillbox: pay it with: quillbox wallet pay " + answer["invoice"].get<std::string>() +
                ", then run the same command with --payment-id " + answer["payment_id"].get<std::string>() + "\n");

  // Both streams into one pipe: the answer comes before the error.
  qb::testing::ProgramOptions o;
  o.clearEnv = true;
  o.env = env;
  // The first operand after the script becomes $0 and the rest become "$@", so the program path
  // and its arguments need no quoting. Because of exec the shell is replaced and the status is the
  // program's own.
  std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" 2>&1", kQuillbox};
  shArgs.insert(shArgs.end(), send.begin(), send.end());
  auto merged = qb::testing::runProgram("/bin/sh", shArgs, o);
  EXPECT_EQ(merged.status, 1);
  // Guards the subtraction below, which would wrap around on shorter output, and the read of the
  // first byte.
  ASSERT_GT(merged.out.size(), refused.size());
  // The merged output must end in exactly the refusal, which also shows that no payment hint
  // follows it on a pipe.
  EXPECT_EQ(merged.out.substr(merged.out.size() - refused.size()), refused) << merged.out;
  EXPECT_EQ(merged.out[0], '{') << merged.out;
}

}  // namespace
}  // namespace qb::cli
