// Whole processes around one wallet file: a payment cut off by the process
// ending right after each write of the wallet file, and two processes on the
// same file at once. The mint is a sandbox process of its own: a child forked
// from a test that served the mint on threads of its own could inherit a
// lock one of them held, and hang.
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "fixture.h"
#include "sandbox_backend.h"

namespace qb::wallet::testing {
namespace {

// Starts body in a child process, which ends with _exit, without unwinding,
// as a killed process would. Children are started from one thread only: a
// child forked while another thread of the test holds a lock (the
// allocator's, say) would wait on it forever.
pid_t startChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// The exit status of a child, or -1 when it did not exit.
int waitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int inChild(const std::function<int()>& body) { return waitChild(startChild(body)); }

class ProcessTest : public SandboxWalletSuite<ProcessTest, WalletTest> {
 public:
  // A mint without input fees, as the expected balances assume.
  static std::vector<std::string> sandboxArgs() { return {"--mint-input-fee-ppk", "0"}; }

 protected:
  // A new wallet under a new key, so its outputs are new to the shared mint,
  // with the mint's books and request counts taken from here.
  void fresh() {
    w.reset();
    std::filesystem::remove(path);
    randomBytes(accountKey.data(), accountKey.size());
    sb->rebase();
    sb->forgetRequests();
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
    auto opened = Wallet::Open(path, secretKey(accountKey), options());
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
    std::string inv = invoice(20, 2, 1);
    w.reset();  // the child needs the lock

    int status = inChild([&] {
      FaultyFileSystem cfs;
      cfs.afterWrite = [n](int k) {
        if (k == n) ::_exit(42);
      };
      auto opened = Wallet::Open(path, secretKey(accountKey), childOptions(&cfs));
      if (!opened) return 3;
      auto paid = (*opened)->Pay(Context::background(), inv);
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
    Books b = sb->ledger();
    EXPECT_EQ(w->Balance(), b.received - b.paidOut - b.kept);
    EXPECT_EQ(sb->requests("melt"), n == 3 ? 1 : 0);  // the melt goes out after write 2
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
    const auto account = *nostr::SecretKey::fromBytes(accountKey.data(), accountKey.size());
    for (std::uint64_t a : {1, 2, 4, 8, 16})
      ASSERT_TRUE(sandbox_->payLightningAddress(account.publicKeyHex(), a).has_value());
    std::string inv = invoice(20, 2, 1);
    w.reset();
    // The first process's first request stays in the mint until the second
    // process has started on the same file.
    ASSERT_TRUE(sandbox_->addFault({{"route", "*"}, {"action", "hold"}}).has_value());

    auto collect = [&] {
      auto opened = Wallet::Open(path, secretKey(accountKey), childOptions(nullptr));
      if (!opened) return 3;
      auto service = cashu::Coinperch::NewCoinperch(sandbox_->coinperchUrl(), account);
      ClaimResult r = (*opened)->Claim(Context::background(), service);
      return r.Err ? 4 : 0;
    };
    auto pay = [&] {
      auto opened = Wallet::Open(path, secretKey(accountKey), childOptions(nullptr));
      if (!opened) return 3;
      return (*opened)->Pay(Context::background(), inv) ? 0 : 4;
    };
    const pid_t first = startChild(c.firstPays ? std::function<int()>(pay) : std::function<int()>(collect));
    ASSERT_TRUE(sandbox_->awaitHeld(1).has_value()) << "the first process never reached the mint";
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t second = startChild([&] {
      // The file is the first process's while its request is out: it cannot
      // be had at once, only by waiting.
      Options now = childOptions(nullptr);
      now.lockWait = std::chrono::milliseconds(0);
      auto at_once = Wallet::Open(path, secretKey(accountKey), now);
      if (at_once) return 5;
      if (at_once.error().text().find("another quillbox process") == std::string::npos) return 6;
      const char b = 'x';
      if (::write(started[1], &b, 1) != 1) return 7;
      return collect();
    });
    ::close(started[1]);
    char b = 0;
    EXPECT_EQ(::read(started[0], &b, 1), 1) << "the second process did not find the file in use";
    ::close(started[0]);
    auto released = sandbox_->releaseHeld();
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(*released, 1);
    const int s1 = waitChild(first);
    const int s2 = waitChild(second);
    ASSERT_TRUE(sandbox_->clearFaults().has_value());
    EXPECT_EQ(s1, 0);
    EXPECT_EQ(s2, 0);

    // The file alone holds every sat: no save overwrote another's proofs.
    EXPECT_TRUE(conserved());
    reopen();
    EXPECT_EQ(sb->requests("mint"), 1 + 5);
    Books books = sb->ledger();
    EXPECT_EQ(w->Balance(), books.received - books.paidOut - books.kept);
    EXPECT_EQ(w->Balance(), c.firstPays ? 85u + 31 - 21 : 85u + 31);
  }
}

}  // namespace
}  // namespace qb::wallet::testing
