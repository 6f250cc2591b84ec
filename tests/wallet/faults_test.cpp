// The fault table against the in-memory mint (sandbox_faults_test.cpp runs
// the same table against the sandbox's mint in another process).
#include "fault_table.h"

namespace qb::wallet::testing {
namespace {

using FaultTest = FaultTableTest;

TEST_F(FaultTest, EveryFailingMintRequestLeavesTheValueWhole) {
  for (const FaultCase& c : faultTable()) runCase(c);
}

}  // namespace
}  // namespace qb::wallet::testing
