// The fault table against the sandbox's mint built into the test
// (sandbox_faults_test.cpp runs the same table against it in another
// process, through libcurl).
#include "fault_table.h"

namespace qb::wallet::testing {
namespace {

using FaultTest = FaultTableTest;

TEST_F(FaultTest, EveryFailingMintRequestLeavesTheValueWhole) {
  for (const FaultCase& c : faultTable()) runCase(c);
}

}  // namespace
}  // namespace qb::wallet::testing
