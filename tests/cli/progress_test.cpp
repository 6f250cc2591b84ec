// Progress lines: their texts, the hooks of the miner and of the wait that
// feed them, and the rule that they reach a terminal and nothing else.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/extras_support.h"
#include "mail/fake_service.h"
#include "mail/wait.h"
#include "support/sandbox_process.h"
#include "support/sandbox_suite.h"
#include "support/temp_dir.h"

namespace qb::cli {
namespace {

using namespace std::chrono_literals;
using testing::kQuillbox;

TEST(ProgressText, MiningStatus) {
  const struct {
    std::int64_t target;
    std::chrono::nanoseconds elapsed;
    std::uint64_t tries;
    const char* want;
  } cases[] = {
      {16, 0ns, 0, "difficulty 16, 0.0 s, 0 tries/s"},  // before the first checkpoint: no division by zero
      {16, 500ms, 400, "difficulty 16, 0.5 s, 800 tries/s"},
      {20, 2s, 30'000, "difficulty 20, 2.0 s, 15.0 k tries/s"},
      {24, 3400ms, 4'250'000, "difficulty 24, 3.4 s, 1.25 M tries/s"},
      {28, 125s, 250'000'000, "difficulty 28, 2m 05s, 2.00 M tries/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(miningStatus(c.target, c.elapsed, c.tries), c.want);
}

TEST(ProgressText, WaitStatusRoundsUp) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {120s, "waiting for mail, 2m 00s left"},
      {119'001ms, "waiting for mail, 2m 00s left"},  // 119.001 s is not yet 119 s
      {59s, "waiting for mail, 59s left"},
      {1ns, "waiting for mail, 1s left"},
      {0ns, "waiting for mail, 0s left"},
      {-3s, "waiting for mail, 0s left"},
      {3h + 2min + 1s, "waiting for mail, 3h 02m 01s left"},
      {std::chrono::nanoseconds::max(), "waiting for mail, 2562047h 47m 17s left"},
  };
  for (const auto& [left, want] : cases) EXPECT_EQ(waitStatus(left), want) << left.count();
}

TEST(ProgressText, FitsTheTerminalWithoutWrapping) {
  EXPECT_EQ(fitToWidth("waiting for mail", 80), "waiting for mail");
  EXPECT_EQ(fitToWidth("waiting for mail", 17), "waiting for mail");  // 16 characters and the cursor
  EXPECT_EQ(fitToWidth("waiting for mail", 8), "waiting");
  EXPECT_EQ(fitToWidth("abc", 1), "");
  EXPECT_EQ(fitToWidth("abc", 0), "");
  EXPECT_EQ(fitToWidth("\xc3\xa9t\xc3\xa9!", 4), "\xc3\xa9t\xc3\xa9");  // cut after a whole character
}

// The bytes of a status line, read back through a pipe.
TEST(ProgressLine, RedrawsInPlaceAndErasesOnlyWhatItDrew) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StatusLine line(fds[1]);
    line.clear();  // nothing drawn: nothing to erase
    line.draw("one");
    line.draw("one");  // unchanged: not written again
    line.draw("a longer two");
    line.clear();
    line.clear();
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "\rone\x1b[K\ra longer two\x1b[K\r\x1b[K");
}

// ---- the hooks

struct RecordingProgress : nostr::MineProgress {
  std::atomic<int> starts{0}, finishes{0};
  std::atomic<bool> triedBeforeStart{false}, triedAfterFinish{false};
  std::atomic<std::uint64_t> tries{0};
  std::int64_t target = 0;
  void started(std::int64_t t, unsigned) override {
    target = t;
    ++starts;
  }
  void tried(std::uint64_t n) override {
    if (starts == 0) triedBeforeStart = true;
    tries += n;
  }
  void finished() override { ++finishes; }
};

nostr::Event powEvent() {
  nostr::Event ev;
  ev.kind = 27235;
  ev.pubkey = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  ev.created_at = 1700000000;
  ev.tags = {{"u", "https://mail.test/v1/mailbox"}, {"method", "POST"}, {"n", "0123456789abcdef"}};
  return ev;
}

TEST(MineProgressHook, SeesOneSearchFromStartToFinish) {
  // With one worker the search walks 0, 1, 2, ... and reports each full
  // checkpoint of 10,000 tries before the one that holds the hit.
  const nostr::Event ev = powEvent();
  auto plan = nostr::PowSearch::plan(ev, 18);
  ASSERT_TRUE(plan.has_value());
  auto first = nostr::PowSearch(*plan, 0, 1).run(1u << 26);
  ASSERT_TRUE(first.has_value());
  const std::uint64_t hit = std::stoull(*first);
  ASSERT_GE(hit, 20'000u) << "pick an event whose first hit lies past two checkpoints";

  auto rec = std::make_shared<RecordingProgress>();
  auto tag = nostr::mine(Context::background(), ev, 18, {.workers = 1, .progress = rec});
  ASSERT_TRUE(tag.has_value()) << tag.error().text();
  EXPECT_EQ((*tag)[1], *first);
  EXPECT_EQ(rec->starts, 1);
  EXPECT_EQ(rec->finishes, 1);
  EXPECT_EQ(rec->target, 18);
  EXPECT_FALSE(rec->triedBeforeStart);
  EXPECT_EQ(rec->tries, hit / 10'000 * 10'000);
}

TEST(MineProgressHook, FinishesAlsoWhenTheContextEnds) {
  auto rec = std::make_shared<RecordingProgress>();
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    while (rec->starts == 0) std::this_thread::yield();
    ctx.cancel();
  });
  auto tag = nostr::mine(ctx, powEvent(), 200, {.workers = 1, .progress = rec});
  canceller.join();
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(rec->starts, 1);
  EXPECT_EQ(rec->finishes, 1);
}

TEST(MineProgressHook, GoesDownWithTheMailboxRequestOnly) {
  // The search runs inside the request's authorization header: the observer
  // given to CreateMailbox hears it, with the target discovery announced, and
  // a later request without one leaves it alone.
  mail::testing::Service s;
  s.fake->reply(200, R"({"create_pow":6})");
  s.fake->reply(200, R"({"npub":"npub1abc"})");
  s.fake->reply(200, R"({"create_pow":6})");
  s.fake->reply(200, R"({"npub":"npub1abc"})");
  auto rec = std::make_shared<RecordingProgress>();
  auto mb = s.client.CreateMailbox(Context::background(), "", rec);
  ASSERT_TRUE(mb.has_value()) << mb.error().text();
  EXPECT_EQ(rec->starts, 1);
  EXPECT_EQ(rec->finishes, 1);
  EXPECT_EQ(rec->target, 6);
  ASSERT_TRUE(s.client.CreateMailbox(Context::background(), "").has_value());
  EXPECT_EQ(rec->starts, 1);
  EXPECT_EQ(s.fake->requests.size(), 4u);
}

TEST(WaitProgressHook, HearsTheTimeLeftBeforeEachPoll) {
  mail::testing::Service s;  // every poll is answered with no messages
  // The first reading fixes the deadline at T+5s; each round reads once more:
  // T, T+2s, T+4s, then T+6s, past the deadline.
  const auto T = mail::MonotonicTime{} + 1000s;
  int reading = 0;
  auto clock = [&] { return reading == 0 ? (++reading, T) : T + 2s * (reading++ - 1); };
  std::vector<std::chrono::nanoseconds> heard;
  std::size_t pollsAtEachCall = 0;
  auto r =
      mail::waitFor(s.client, Context::background(), "beginning", 5s, {}, clock, [&](std::chrono::nanoseconds left) {
        EXPECT_EQ(s.fake->requests.size(), pollsAtEachCall++);  // before, not after, its poll
        heard.push_back(left);
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "timed out waiting for mail");
  EXPECT_EQ(heard, (std::vector<std::chrono::nanoseconds>{5s, 3s, 1s}));
  EXPECT_EQ(s.fake->requests.size(), 3u);
}

// ---- the program on a terminal and off it

class ProgressRun : public test::SandboxSuite<ProgressRun> {
 public:
  static std::vector<std::string> sandboxArgs() { return {"--create-pow", "16"}; }

 protected:
  void SetUp() override {
    SandboxSuite::SetUp();
    if (HasFatalFailure()) return;
    env_ = testing::accountEnv(sandbox_->baseUrl(), testing::newKeyHex());
  }

  // The program with standard error written to a file.
  qb::testing::ProgramResult runErrToFile(const std::vector<std::string>& args, std::string& err) {
    std::string errFile = dir_ + "/stderr";
    std::vector<std::string> shArgs = {"-c", "exec \"$@\" 2>\"$ERRFILE\"", "sh", kQuillbox};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    qb::testing::ProgramOptions o;
    o.clearEnv = true;
    o.env = env_;
    o.env["ERRFILE"] = errFile;
    auto r = qb::testing::runProgram("/bin/sh", shArgs, o);
    std::ifstream f(errFile, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    err = ss.str();
    return r;
  }

  std::map<std::string, std::optional<std::string>> env_;
  qb::testing::TempDir tmp_{"qb-progress"};
  const std::string dir_ = tmp_.path();
};

// One or more frames "\r<text>ESC[K", then the erase "\rESC[K".
std::string framesThenErase(const std::string& text) { return "(\r" + text + "\x1b\\[K)+\r\x1b\\[K"; }

TEST_F(ProgressRun, InitOnATerminalShowsTheMiningLineAndErasesIt) {
  auto r = testing::runOnTerminal(kQuillbox, {"init"}, env_);
  EXPECT_EQ(r.status, 0) << r.terminal;
  EXPECT_NE(r.out.find("\"npub\""), std::string::npos) << r.out;
  const std::regex want("mining proof of work\\.\\.\\.\n" +
                        framesThenErase("difficulty 16, [0-9]+\\.[0-9] s, [0-9.]+( k| M)? tries/s"));
  EXPECT_TRUE(std::regex_match(r.terminal, want)) << ::testing::PrintToString(r.terminal);
}

TEST_F(ProgressRun, WaitOnATerminalCountsDownThenErasesBeforeTheError) {
  ASSERT_EQ(testing::runQuillbox({"init"}, env_).status, 0);
  auto r = testing::runOnTerminal(kQuillbox, {"wait", "--after", "beginning", "--timeout", "1"}, env_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::regex want(framesThenErase("waiting for mail, [01]s left") +
                        "quillbox: timed out waiting for mail: the mailbox holds no mail\n");
  EXPECT_TRUE(std::regex_match(r.terminal, want)) << ::testing::PrintToString(r.terminal);
}

TEST_F(ProgressRun, CodeOnATerminalErasesTheCountdownBeforeTheResult) {
  ASSERT_EQ(testing::runQuillbox({"init"}, env_).status, 0);
  auto id = sandbox_->inject({{"to", testing::publicKeyHex(*env_["QUILLBOX_NSEC"])},
                              {"from", "Shop <hi@shop.example>"},
                              {"subject", "Your code"},
                              {"text", "Your code is 314159."}});
  ASSERT_TRUE(id.has_value()) << id.error().text();
  auto r = testing::runOnTerminal(kQuillbox, {"code", "--after", "beginning", "--timeout", "30"}, env_);
  EXPECT_EQ(r.status, 0) << r.terminal;
  EXPECT_EQ(r.out, "314159\n");
  EXPECT_TRUE(std::regex_match(r.terminal, std::regex(framesThenErase("waiting for mail, [0-9]+s left"))))
      << ::testing::PrintToString(r.terminal);
}

// Ctrl-C (or SIGTERM) while a status line shows: the line is erased and the
// shell's status is 130 (Ctrl-C ends the process as the signal does, SIGTERM
// with exit status 130).
TEST_F(ProgressRun, AnInterruptErasesTheLine) {
  ASSERT_EQ(testing::runQuillbox({"init"}, env_).status, 0);
  // Difficulty 32 takes billions of tries: the mining outlasts the test.
  auto hard = test::SandboxProcess::start({"--create-pow", "32"});
  ASSERT_TRUE(hard.has_value()) << hard.error().text();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    const char* shown;
    int sig;
    int status;
  } cases[] = {
      {"wait, Ctrl-C", {"wait", "--timeout", "60"}, env_, "waiting for mail", SIGINT, 130},
      {"wait, SIGTERM", {"wait", "--timeout", "60"}, env_, "waiting for mail", SIGTERM, 130},
      {"init mining, Ctrl-C",
       {"init"},
       testing::accountEnv((*hard)->baseUrl(), testing::newKeyHex()),
       "difficulty 32",
       SIGINT,
       130},
  };
  for (const auto& c : cases) {
    auto r = testing::runOnTerminal(kQuillbox, c.args, c.env, c.shown, c.sig);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.terminal.find(c.shown), std::string::npos) << c.name;
    // The last bytes on the terminal erase the line.
    EXPECT_TRUE(r.terminal.ends_with("\r\x1b[K")) << c.name << ": " << ::testing::PrintToString(r.terminal);
  }
}

// wallet invoice on a terminal: the invoice on standard output, its QR code
// (quiet zone first) and then the countdown on the terminal.
TEST_F(ProgressRun, InvoiceOnATerminalShowsItsQrCodeThenCountsDown) {
  auto env = env_;
  env["QUILLBOX_WALLET_FILE"] = dir_ + "/wallet.json";
  env["QUILLBOX_MINT"] = sandbox_->mintUrl();
  env["QUILLBOX_COINPERCH_URL"] = sandbox_->coinperchUrl();
  auto setup = testing::runQuillbox({"wallet", "setup", "--no-forward"}, env);
  ASSERT_EQ(setup.status, 0) << setup.err;
  auto r = testing::runOnTerminal(kQuillbox, {"wallet", "invoice", "--timeout", "1s", "21"}, env);
  EXPECT_EQ(r.status, 1) << r.terminal;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("lnbcrt210n1[0-9a-z]+\n"))) << r.out;
  // Lines of half blocks and spaces, the first all light (quiet zone).
  const std::string block = "(\xe2\x96[\x80\x84\x88]| )";
  const std::regex want("(\xe2\x96\x88)+\r?\n(" + block + "+\r?\n)+" +
                        framesThenErase("waiting for payment, [01]s left") +
                        "quillbox: invoice not paid within 1s; it stays recorded, and wallet balance collects it once "
                        "paid\r?\n");
  EXPECT_TRUE(std::regex_match(r.terminal, want)) << ::testing::PrintToString(r.terminal);

  // Off a terminal: the message alone.
  auto piped = testing::runQuillbox({"wallet", "invoice", "--timeout", "1s", "21"}, env);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err,
            "quillbox: invoice not paid within 1s; it stays recorded, and wallet balance collects it once paid\n");

  // Ctrl-C while waiting: the line is erased and every invoice shown stays
  // recorded for the next wallet balance.
  auto stopped = testing::runOnTerminal(kQuillbox, {"wallet", "invoice", "34"}, env, "waiting for payment", SIGINT);
  EXPECT_EQ(stopped.status, 130);
  EXPECT_TRUE(std::regex_match(stopped.out, std::regex("lnbcrt340n1[0-9a-z]+\n"))) << stopped.out;
  EXPECT_TRUE(stopped.terminal.ends_with("\r\x1b[K")) << ::testing::PrintToString(stopped.terminal);
  std::ifstream file(dir_ + "/wallet.json");
  std::stringstream text;
  text << file.rdbuf();
  auto quotes = nlohmann::json::parse(text.str())["mint_quotes"];
  ASSERT_EQ(quotes.size(), 3u) << text.str();
  EXPECT_EQ(quotes[2]["amount"], 34);
}

// Off a terminal, standard error holds the fixed messages and nothing else.
TEST_F(ProgressRun, StandardErrorToAFileOrPipeIsExactlyTheMessages) {
  std::string err;
  auto init = runErrToFile({"init"}, err);
  EXPECT_EQ(init.status, 0);
  EXPECT_EQ(err, "mining proof of work...\n");

  auto again = runErrToFile({"init"}, err);  // the mailbox exists now: said without mining
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(err.starts_with("quillbox: this key already has a mailbox, ")) << err;
  EXPECT_TRUE(err.ends_with("; quillbox whoami shows it\n")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

  auto wait = runErrToFile({"wait", "--after", "beginning", "--timeout", "1"}, err);
  EXPECT_EQ(wait.status, 1);
  EXPECT_EQ(err, "quillbox: timed out waiting for mail: the mailbox holds no mail\n");

  // The same through a pipe.
  auto piped = testing::runQuillbox({"wait", "--after", "beginning", "--timeout", "1"}, env_);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, "quillbox: timed out waiting for mail: the mailbox holds no mail\n");
}

}  // namespace
}  // namespace qb::cli
