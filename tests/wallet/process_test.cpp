// Whole processes around one wallet file: a payment cut off by the process
// ending right after each write of the wallet file, and two processes on the
// same file at once. The in-memory mint is served over loopback HTTP so the
// child processes reach the same mint as the test.
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace qb::wallet::testing {
namespace {

// Serves whichever FakeMint is current on 127.0.0.1; the Lightning-address
// service's quote list is served under /api/v2/.
class LoopbackMint {
 public:
  LoopbackMint() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackMint() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string mintURL() const { return base() + "/Bitcoin"; }

  // Each answer waits this long, so that two processes overlap in time.
  std::atomic<int> delayMs{0};

  void use(std::shared_ptr<FakeMint> m) {
    std::lock_guard g(mu_);
    mint_ = std::move(m);
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    std::shared_ptr<FakeMint> m;
    {
      std::lock_guard g(mu_);
      m = mint_;
    }
    HttpRequest r;
    r.method = req.method;
    r.body = req.body;
    if (req.path.starts_with("/api/v2/"))
      r.url = std::string(kCoinperchURL) + req.path + "?limit=50&offset=" + req.get_param_value("offset");
    else
      r.url = base() + req.path;
    auto answer = m->roundTrip(Context::background(), r);
    if (!answer) {
      res.status = 599;
      return;
    }
    res.status = static_cast<int>(answer->status);
    res.set_content(answer->body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<FakeMint> mint_;
};

// Runs body in a child process and returns its exit status. The child ends
// with _exit, without unwinding, as a killed process would.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ProcessTest : public WalletTest {
 protected:
  LoopbackMint loop;

  void fresh() {
    w.reset();
    std::filesystem::remove(path);
    mint = std::make_shared<FakeMint>(loop.mintURL());
    loop.use(mint);
    create();
  }

  // The child's wallet talks real HTTP through the process-wide transport.
  static Options childOptions(FileSystem* fs) {
    Options o;
    o.fs = fs;
    o.lockWait = std::chrono::seconds(20);
    return o;
  }

  void reopen() {
    auto opened = Wallet::Open(path, kAccountKey, options());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    w = std::move(*opened);
  }
};

TEST_F(ProcessTest, APaymentCutOffAfterAnyWriteLosesNothing) {
  // A payment with a swap writes the wallet file three times.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("process ends after write " + std::to_string(n));
    fresh();
    fund(85);
    std::string invoice = mint->invoice(20, 2, 1);
    w.reset();  // the child needs the lock

    int status = inChild([&] {
      FaultyFileSystem cfs;
      cfs.afterWrite = [n](int k) {
        if (k == n) ::_exit(42);
      };
      auto opened = Wallet::Open(path, kAccountKey, childOptions(&cfs));
      if (!opened) return 3;
      auto paid = (*opened)->Pay(Context::background(), invoice);
      return paid ? 0 : 4;
    });
    EXPECT_EQ(status, 42);

    // The next ordinary operation alone puts the file right ...
    reopen();
    ASSERT_TRUE(w->Settle(ctx).has_value());
    EXPECT_TRUE(conserved());
    EXPECT_TRUE(w->Warnings().empty());
    // ... and a restore finds nothing more.
    settleAndRestore();
    EXPECT_TRUE(conserved());
    Books b = mint->ledger();
    EXPECT_EQ(w->Balance(), b.received - b.paidOut - b.kept);
    EXPECT_EQ(mint->count("melt"), n == 3 ? 1 : 0);  // the melt goes out after write 2
  }
}

struct TwoProcesses {
  const char* name;
  bool firstPays;  // otherwise both collect
};

TEST_F(ProcessTest, TwoProcessesOnOneFileLoseNothing) {
  for (TwoProcesses c : {TwoProcesses{"two collections", false}, TwoProcesses{"a collection and a payment", true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    fund(85);
    for (std::uint64_t a : {1, 2, 4, 8, 16}) {
      std::string id = mint->mintQuote(a);
      mint->lnQuotes.push_back(cashu::CoinperchQuote{loop.mintURL(), id, a, "PAID", false, 0});
    }
    std::string invoice = mint->invoice(20, 2, 1);
    w.reset();
    loop.delayMs = 20;

    auto collect = [&] {
      auto opened = Wallet::Open(path, kAccountKey, childOptions(nullptr));
      if (!opened) return 3;
      auto service = cashu::Coinperch::NewCoinperch(
          loop.base(), *nostr::SecretKey::fromBytes(kAccountKey.data(), kAccountKey.size()));
      ClaimResult r = (*opened)->Claim(Context::background(), service);
      return r.Err ? 4 : 0;
    };
    auto pay = [&] {
      auto opened = Wallet::Open(path, kAccountKey, childOptions(nullptr));
      if (!opened) return 3;
      return (*opened)->Pay(Context::background(), invoice) ? 0 : 4;
    };
    int s1 = -1, s2 = -1;
    std::thread a([&] { s1 = inChild(c.firstPays ? std::function<int()>(pay) : std::function<int()>(collect)); });
    std::thread b([&] { s2 = inChild(collect); });
    a.join();
    b.join();
    loop.delayMs = 0;
    EXPECT_EQ(s1, 0);
    EXPECT_EQ(s2, 0);

    // The file alone holds every sat: no save overwrote another's proofs.
    EXPECT_TRUE(conserved());
    reopen();
    EXPECT_EQ(mint->count("mint"), 1 + 5);
    Books books = mint->ledger();
    EXPECT_EQ(w->Balance(), books.received - books.paidOut - books.kept);
    EXPECT_EQ(w->Balance(), c.firstPays ? 85u + 31 - 21 : 85u + 31);
  }
}

}  // namespace
}  // namespace qb::wallet::testing
