// The fault table against the sandbox's mint: a mint in another process that
// signs for real, charges input fees, spends proofs and keeps its own books,
// reached through the real HTTP transport. One sandbox for the suite; each
// case gets a new wallet under a new key and counts the books from its start.
#include "base/crypto.h"
#include "fault_table.h"
#include "sandbox_backend.h"

namespace qb::wallet::testing {
namespace {

class SandboxFaultTest : public SandboxWalletSuite<SandboxFaultTest, FaultTableTest> {
 protected:
  void fresh() override {
    w.reset();
    std::filesystem::remove(path);
    randomBytes(accountKey.data(), accountKey.size());
    sb->rebase();
    create();
  }
};

TEST_F(SandboxFaultTest, EveryFailingMintRequestLeavesTheValueWhole) {
  for (const FaultCase& c : faultTable()) runCase(c);
}

}  // namespace
}  // namespace qb::wallet::testing
