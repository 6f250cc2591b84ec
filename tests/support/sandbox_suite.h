// A test suite whose tests share one quillbox-sandbox: started before the
// first test, stopped after the last. The suite names its own sandbox
// arguments:
//
//   class Run : public qb::test::SandboxSuite<Run> {
//    public:
//     static std::vector<std::string> sandboxArgs() { return {"--create-pow", "4"}; }
//   };
//
// A start that fails is reported by the suite set-up, and every test then
// stops in SetUp() rather than reach for a sandbox that is not there; a suite
// with a SetUp() of its own calls this one first and returns on its failure.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/sandbox_process.h"

namespace qb::test {

template <class Suite, class Base = ::testing::Test>
class SandboxSuite : public Base {
 public:
  static std::vector<std::string> sandboxArgs() { return {}; }

  static void SetUpTestSuite() {
    auto p = SandboxProcess::start(Suite::sandboxArgs());
    ASSERT_TRUE(p.has_value()) << p.error().text();
    sandbox_ = std::move(*p);
  }
  static void TearDownTestSuite() { sandbox_.reset(); }

 protected:
  void SetUp() override {
    Base::SetUp();
    ASSERT_NE(sandbox_, nullptr) << "the suite's sandbox did not start";
  }

  static inline std::unique_ptr<SandboxProcess> sandbox_;
};

}  // namespace qb::test
