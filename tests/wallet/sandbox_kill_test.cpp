// Whole wallet processes killed at every request boundary and inside every
// request, for paying, collecting (through the Lightning-address service) and
// restoring, against quillbox-sandbox in another process. After each kill the
// next ordinary operation (what `wallet balance` does: settle, then collect)
// alone must bring the balance to what the mint holds unspent for this wallet.
//
// Each operation first runs once untouched to learn its requests; then, for
// every request n, a child process runs the operation and dies
//   - before request n leaves (the mint never sees it),
//   - inside it: the sandbox holds request n (a hold fault on that one
//     request) until the test has killed the child with SIGKILL; the mint
//     then carries it out for a dead client,
//   - after its answer arrived, before the wallet reads it.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "cashu/coinperch.h"
#include "cashu/p2pk.h"
#include "cli/progress.h"
#include "fixture.h"
#include "nostr/keys.h"
#include "sandbox_backend.h"
#include "wallet/internal.h"

namespace qb::wallet::testing {
namespace {

// The parent never touches the process-wide libcurl transport, whose kept
// connections a forked child would share: it asks the sandbox through a new
// connection per request. The children use libcurl, as the program does.
class OneShotTransport : public HttpTransport {
 public:
  Result<HttpResponse> roundTrip(const Context&, const HttpRequest& req) override {
    auto schemeEnd = req.url.find("://");
    auto pathStart = req.url.find('/', schemeEnd + 3);
    httplib::Client cli(req.url.substr(0, pathStart));
    cli.set_read_timeout(10, 0);
    httplib::Headers headers;
    for (const auto& [k, v] : req.headers) headers.emplace(k, v);
    const std::string target = req.url.substr(pathStart);
    auto res = req.method == "GET" ? cli.Get(target, headers) : cli.Post(target, headers, req.body, "application/json");
    if (!res) return fail("loopback request failed: " + httplib::to_string(res.error()));
    return HttpResponse{res->status, res->body, false};
  }
};

class KillBackend : public SandboxBackend {
 public:
  using SandboxBackend::SandboxBackend;
  std::shared_ptr<HttpTransport> httpTransport() override { return transport_; }

 private:
  std::shared_ptr<HttpTransport> transport_ = std::make_shared<OneShotTransport>();
};

enum class At { Before, Inside, After };
const char* atName(At a) { return a == At::Before ? "before" : a == At::Inside ? "inside" : "after"; }

constexpr int kDied = 42;     // the child ended itself at the chosen point
constexpr int kTooLate = 43;  // the answer came back before the kill did

// Whether a request is one of a route of the sandbox's log ("GET
// /mint/v1/keys/{id}": a braced segment stands for any one).
bool ofRoute(const HttpRequest& req, const std::string& route) {
  const auto space = route.find(' ');
  if (req.method != route.substr(0, space)) return false;
  const auto host = req.url.find("://");
  std::string path = req.url.substr(req.url.find('/', host + 3));
  path = path.substr(0, path.find('?'));
  std::string pattern = route.substr(space + 1);
  std::size_t p = 0, q = 0;
  while (p < pattern.size() && q < path.size()) {
    if (pattern[p] == '{') {
      p = pattern.find('}', p) + 1;
      q = path.find('/', q);
      if (q == std::string::npos) q = path.size();
      continue;
    }
    if (pattern[p++] != path[q++]) return false;
  }
  return p == pattern.size() && q == path.size();
}

// The child's transport: the request of `route` that comes after `skip`
// others of it is where the process ends. Told by route, not by place:
// requests that go together (the melt quote and the keyset list) leave in
// either order.
class KillSwitch : public HttpTransport {
 public:
  KillSwitch(std::shared_ptr<HttpTransport> inner, std::string route, int skip, At at, int notifyFd)
      : inner_(std::move(inner)), route_(std::move(route)), skip_(skip), at_(at), notifyFd_(notifyFd) {}

  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req) override {
    if (!ofRoute(req, route_) || skip_-- != 0) return inner_->roundTrip(ctx, req);
    if (at_ == At::Before) ::_exit(kDied);
    if (at_ == At::Inside) {
      const char b = 'x';
      if (::write(notifyFd_, &b, 1) != 1) ::_exit(1);
      (void)inner_->roundTrip(ctx, req);
      ::_exit(kTooLate);
    }
    (void)inner_->roundTrip(ctx, req);
    ::_exit(kDied);
  }

 private:
  std::shared_ptr<HttpTransport> inner_;
  std::string route_;
  std::atomic<int> skip_;
  At at_;
  int notifyFd_;
};

class SandboxKillTest : public SandboxWalletSuite<SandboxKillTest, WalletTest, KillBackend> {
 protected:
  void SetUp() override {
    SandboxWalletSuite::SetUp();
    if (HasFatalFailure()) return;
    clock = static_cast<std::int64_t>(::time(nullptr));  // the children's clock too
  }

  // A new wallet under a new key, with the mint's books counted from here.
  void fresh() {
    w.reset();
    std::filesystem::remove(path);
    randomBytes(accountKey.data(), accountKey.size());
    sb->rebase();
    outstandingAtStart = outstanding();
    create();
  }

  std::uint64_t outstanding() {
    auto l = sandbox_->mintLedger();
    EXPECT_TRUE(l.has_value());
    return l ? (*l)["outstanding_sats"].get<std::uint64_t>() : 0;
  }

  void reopen() {
    w.reset();
    auto opened = Wallet::Open(path, secretKey(accountKey), options());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    w = std::move(*opened);
  }

  cashu::Coinperch service(std::shared_ptr<HttpTransport> transport) {
    auto s = cashu::Coinperch::NewCoinperch(sandbox_->coinperchUrl(),
                                            *nostr::SecretKey::fromBytes(accountKey.data(), accountKey.size()));
    s.HTTP.transport = std::move(transport);
    return s;
  }

  // The wallet as an operation finds it, and the operation itself, which a
  // child runs with the transport it is given. An operation that changes
  // nothing at the mint (restore) starts every case from one prepared file.
  struct Op {
    std::string name;
    std::function<void()> prepare;
    std::function<void(Wallet&, std::shared_ptr<HttpTransport>)> run;
    bool readOnly = false;
    // What the next command does and checks after a kill; unset: settle,
    // collect and compare the balance with the mint's books.
    std::function<void()> after;
  };

  Op pay() {
    return {"pay",
            [this] {
              fund(85);
              invoice = sb->newInvoice(20, 2, 1, "PAID");
            },
            [this](Wallet& wl, std::shared_ptr<HttpTransport>) { (void)wl.Pay(ctx, invoice); }};
  }
  Op collect() {
    return {"collect",
            [this] {
              fund(5);
              auto key = nostr::SecretKey::fromBytes(accountKey.data(), accountKey.size());
              ASSERT_TRUE(key.has_value());
              auto paid = sandbox_->payLightningAddress(key->publicKeyHex(), 40);
              ASSERT_TRUE(paid.has_value()) << paid.error().text();
            },
            [this](Wallet& wl, std::shared_ptr<HttpTransport> t) { (void)wl.Claim(ctx, service(t)); }};
  }
  Op restore() {
    return {"restore",
            [this] {
              fund(85);
              ASSERT_TRUE(w->Pay(ctx, sb->newInvoice(20, 2, 1, "PAID")).has_value());
              w.reset();
              std::filesystem::remove(path);
              create();  // the file is lost; the key is all that is left
            },
            [this](Wallet& wl, std::shared_ptr<HttpTransport>) { (void)wl.Restore(ctx, sb->baseURL()); }, true};
  }

  // A token of 30 sats locked to a stranger, whose locktime has passed
  // (for the mint and for us) when the op reclaims it; its pieces are
  // 16 8 4 2. After a kill, the next command sends exactly 16: the token it
  // makes must be one anyone takes in, never the locked piece as it is.
  Op reclaim() {
    return {
        "reclaim",
        [this] {
          fund(100);
          const std::int64_t real = clock;
          clock = real - 7200;
          auto sent = w->Send(ctx, 30, "", cashu::TokenVersion::V4,
                              SendLock{"02" + nostr::SecretKey::generate().publicKeyHex(), 3600});
          clock = real;
          ASSERT_TRUE(sent.has_value()) << sent.error().text();
        },
        [this](Wallet& wl, std::shared_ptr<HttpTransport>) { (void)wl.Reclaim(ctx); }, false,
        [this] {
          reopen();
          // What the reclaim left in flight is settled first: locked
          // inputs the mint never took wait as sent, out of the balance.
          ASSERT_TRUE(w->Settle(ctx).has_value());
          for (const auto& p : detail::bucketOf(w->state(), sb->baseURL()))
            EXPECT_FALSE(cashu::IsConditionSecret(p.Secret)) << "a locked proof in the balance";
          auto sent = w->Send(ctx, 16, "");
          ASSERT_TRUE(sent.has_value()) << sent.error().text();
          auto token = cashu::DecodeToken(sent->Token);
          ASSERT_TRUE(token.has_value());
          for (const auto& p : token->Proofs) EXPECT_FALSE(cashu::IsConditionSecret(p.Secret)) << p.Secret;
          std::filesystem::remove(dir / "receiver.json");
          auto receiver = Wallet::Create(dir / "receiver.json", nostr::SecretKey::generate(), sb->baseURL(), options());
          ASSERT_NE(receiver.wallet, nullptr);
          auto got = receiver.wallet->Receive(ctx, *token);
          ASSERT_TRUE(got.has_value()) << got.error().text();
          // The books: what both hold (the sender's spendable and
          // still-sent proofs, the receiver's) is what the mint holds
          // unspent.
          ASSERT_TRUE(w->CheckSent(ctx).has_value());
          for (const auto& p : detail::bucketOf(w->state(), sb->baseURL()))
            EXPECT_FALSE(cashu::IsConditionSecret(p.Secret)) << "a locked proof in the balance";
          EXPECT_EQ(w->Balance() + w->SentUnclaimed() + receiver.wallet->Balance(), outstanding() - outstandingAtStart);
        }};
  }

  void runKills(const Op& op);

  // Runs op in a child whose transport is t; returns its wait status.
  int child(const Op& op, std::shared_ptr<HttpTransport> t) {
    w.reset();  // the child needs the lock
    pid_t pid = ::fork();
    if (pid == 0) {
      Options o = options();
      o.fs = nullptr;
      o.transport = t;
      auto opened = Wallet::Open(path, secretKey(accountKey), o);
      if (!opened) ::_exit(3);
      op.run(**opened, t);
      ::_exit(0);
    }
    return pid;
  }

  static int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  nlohmann::json log() {
    auto l = sandbox_->requests();
    EXPECT_TRUE(l.has_value());
    return l ? *l : nlohmann::json::array();
  }

  // Polls the request log until entry n (1-based) is there, and finished
  // when asked; false after a few seconds.
  // The (skip+1)-th request of route is answered (one of several the
  // operation sends at once, so its place in the log is not fixed).
  bool awaitRouteAnswered(const std::string& route, int skip) {
    for (int i = 0; i < 5000; ++i) {
      int seen = 0;
      for (const auto& e : log())
        if (e["route"].get<std::string>() == route && seen++ == skip) {
          if (e["status"].get<int>() != 0) return true;
          break;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  bool awaitEntry(std::size_t n, bool finished) {
    for (int i = 0; i < 5000; ++i) {
      auto l = log();
      if (l.size() >= n && (!finished || l[n - 1]["status"].get<int>() != 0)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The next ordinary operation, then the balance against the mint's word.
  void nextOperationAndCompare(bool paying) {
    reopen();
    ASSERT_TRUE(w->Settle(ctx).has_value());
    ClaimResult claimed = w->Claim(ctx, service(sb->httpTransport()));
    EXPECT_FALSE(claimed.Err) << claimed.Err->text();
    const std::uint64_t unspent = outstanding() - outstandingAtStart;
    EXPECT_EQ(w->Balance(), unspent) << "balance shown against the mint's unspent value for this wallet";
    EXPECT_TRUE(w->Warnings().empty()) << w->Warnings()[0];
    EXPECT_TRUE(conserved());
    // An invoice the mint paid is a recorded spend; one it did not leaves
    // at most the input fee of a swap made for it, which left the wallet.
    if (!paying) return;
    const bool paid = sb->ledger().paidOut > 0;
    if (paid) {
      EXPECT_GE(WalletTestPeer::spentToday(*w), 21u);
    } else {
      EXPECT_LE(WalletTestPeer::spentToday(*w), sb->ledger().kept);
    }
  }

  std::uint64_t outstandingAtStart = 0;
  std::string invoice;
};

void SandboxKillTest::runKills(const Op& op) {
  // The requests the operation makes, when nothing stops it.
  fresh();
  op.prepare();
  ASSERT_FALSE(HasFatalFailure());
  const std::string prepared = fileText();
  sb->forgetRequests();
  const int clean = waitFor(child(op, defaultTransport()));
  ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0) << op.name;
  std::vector<std::string> routes;
  for (const auto& e : log()) routes.push_back(e["route"].get<std::string>());
  ASSERT_GE(routes.size(), 3u) << op.name;
  reopen();
  const std::uint64_t cleanBalance = w->Balance();
  // A payment asks its melt quote beside the keyset list and keys, in
  // either order: when one of those is where the child dies, the others
  // may or may not have left. From the swap on, one after another.
  std::size_t together = 0;
  if (op.name == "pay")
    while (together < routes.size() && !routes[together].ends_with("/swap")) ++together;

  for (std::size_t n = 1; n <= routes.size(); ++n) {
    // Inside a run of one route (restore batches) every boundary is like
    // the run's first and last: those two stand for it.
    if (n > 1 && n < routes.size() && routes[n - 2] == routes[n - 1] && routes[n] == routes[n - 1]) continue;
    for (At at : {At::Before, At::Inside, At::After}) {
      SCOPED_TRACE(std::string(op.name) + ": killed " + atName(at) + " request " + std::to_string(n) + " (" +
                   routes[n - 1] + ")");
      if (op.readOnly) {
        w.reset();
        ASSERT_TRUE(osFileSystem().replaceFile(path, prepared).has_value());
      } else {
        fresh();
        op.prepare();
        ASSERT_FALSE(HasFatalFailure());
      }
      sb->forgetRequests();
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      // This request only: earlier ones of its route pass.
      int skip = 0;
      for (std::size_t i = 0; i + 1 < n; ++i) skip += routes[i] == routes[n - 1];
      if (at == At::Inside) {
        // Held until the child is dead.
        ASSERT_TRUE(sandbox_->addFault({{"route", routes[n - 1]}, {"action", "hold"}, {"skip", skip}, {"times", 1}})
                        .has_value());
      }
      pid_t pid = child(op, std::make_shared<KillSwitch>(defaultTransport(), routes[n - 1], skip, at, fds[1]));
      ::close(fds[1]);
      if (at == At::Inside) {
        char b = 0;
        ASSERT_EQ(::read(fds[0], &b, 1), 1) << "the child never reached the request";
        ASSERT_TRUE(sandbox_->awaitHeld(1).has_value()) << "the request never reached the mint";
        ::kill(pid, SIGKILL);
      }
      ::close(fds[0]);
      const int status = waitFor(pid);
      if (at == At::Inside) {
        // Killed inside the request: an answer read first (kTooLate) would
        // make this the case "after".
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
        // The mint carries the request out for the dead client.
        auto released = sandbox_->releaseHeld();
        ASSERT_TRUE(released.has_value());
        EXPECT_EQ(*released, 1);
        ASSERT_TRUE(n <= together ? awaitRouteAnswered(routes[n - 1], skip) : awaitEntry(n, true));
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDied) << "wait status " << status;
      }
      const std::size_t expected = at == At::Before ? n - 1 : n;
      if (n <= together) {
        EXPECT_LE(log().size(), together) << "requests the mint saw";
      } else {
        EXPECT_EQ(log().size(), expected) << "requests the mint saw";
      }
      ASSERT_TRUE(sandbox_->clearFaults().has_value());
      if (op.after) {
        op.after();
        continue;
      }
      const bool paying = op.name == "pay";
      nextOperationAndCompare(paying);
      // What the operation was for is done, or done by the next one.
      if (!paying) {
        EXPECT_EQ(w->Balance(), cleanBalance);
      }
    }
  }
}

TEST_F(SandboxKillTest, APaymentKilledAtAnyRequest) { runKills(pay()); }
TEST_F(SandboxKillTest, ACollectionKilledAtAnyRequest) { runKills(collect()); }
TEST_F(SandboxKillTest, ARestoreKilledAtAnyRequest) { runKills(restore()); }
TEST_F(SandboxKillTest, AReclaimOfALockedTokenKilledAtAnyRequest) { runKills(reclaim()); }

// Ctrl-C or SIGTERM while the mint works on the swap or the melt of a
// payment, with a progress line on the screen: the line is erased, the
// status is 130, and the next operation shows what the mint holds.
TEST_F(SandboxKillTest, AnInterruptedPaymentErasesItsLineAndExits130) {
  for (int sig : {SIGINT, SIGTERM}) {
    for (const char* route : {"POST /mint/v1/swap", "POST /mint/v1/melt/bolt11"}) {
      SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " during " + route);
      fresh();
      pay().prepare();
      ASSERT_FALSE(HasFatalFailure());
      sb->forgetRequests();
      // Held until the signal has done its work.
      ASSERT_TRUE(sandbox_->addFault({{"route", route}, {"action", "hold"}}).has_value());
      int screen[2];
      ASSERT_EQ(::pipe(screen), 0);
      w.reset();
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(screen[0]);
        cli::eraseStatusLineOnInterrupt();
        cli::StatusLine line(screen[1]);
        line.draw("paying");
        Options o = options();
        o.fs = nullptr;
        o.transport = defaultTransport();
        auto opened = Wallet::Open(path, secretKey(accountKey), o);
        if (!opened) ::_exit(3);
        (void)(*opened)->Pay(ctx, invoice);
        ::_exit(kTooLate);
      }
      ::close(screen[1]);
      // Once the request is in the mint, the signal.
      ASSERT_TRUE(sandbox_->awaitHeld(1).has_value()) << "the request never reached the mint";
      ::kill(pid, sig);
      const int status = waitFor(pid);
      auto released = sandbox_->releaseHeld();
      ASSERT_TRUE(released.has_value());
      EXPECT_EQ(*released, 1) << "the request was still held when the process ended";
      std::string shown;
      char buf[256];
      for (ssize_t n; (n = ::read(screen[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
      ::close(screen[0]);
      if (sig == SIGINT) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "wait status " << status;
      }
      EXPECT_TRUE(shown.starts_with("\rpaying")) << ::testing::PrintToString(shown);
      EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << ::testing::PrintToString(shown);
      // The mint finishes the request for the interrupted process.
      auto all = log();
      for (std::size_t n = 1; n <= all.size(); ++n) {
        if (all[n - 1]["route"] == route) {
          ASSERT_TRUE(awaitEntry(n, true));
        }
      }
      ASSERT_TRUE(sandbox_->clearFaults().has_value());
      nextOperationAndCompare(true);
    }
  }
}

}  // namespace
}  // namespace qb::wallet::testing
