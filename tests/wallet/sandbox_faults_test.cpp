// The fault table against the sandbox's mint: a mint in another process that
// signs for real, charges input fees, spends proofs and keeps its own books,
// reached through the real HTTP transport. One sandbox for the suite; each
// case gets a new wallet under a new key and counts the books from its start.
#include "base/crypto.h"
#include "fault_table.h"
#include "sandbox_backend.h"

namespace qb::wallet::testing {
namespace {

// One sandbox for the suite; each test makes its own backend over it and
// counts the books from its own start.
class SandboxFaultTest : public qb::test::SandboxSuite<SandboxFaultTest, FaultTableTest> {
 protected:
  void SetUp() override {
    SandboxSuite::SetUp();
    if (HasFatalFailure()) return;
    sb = std::make_unique<SandboxBackend>(*sandbox_);
    // A lost connection fails at once; this bounds only a mint that hangs.
    mintTimeout = std::chrono::seconds(5);
  }

  MintBackend& backend() override { return *sb; }

  void fresh() override {
    w.reset();
    std::filesystem::remove(path);
    randomBytes(accountKey.data(), accountKey.size());
    sb->rebase();
    create();
  }

  std::unique_ptr<SandboxBackend> sb;
};

TEST_F(SandboxFaultTest, EveryFailingMintRequestLeavesTheValueWhole) {
  for (const FaultCase& c : faultTable()) runCase(c);
}

}  // namespace
}  // namespace qb::wallet::testing
