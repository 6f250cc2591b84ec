// Runs quillbox commands against one sandbox per test suite. Each account is a
// key file of its own, so tests do not see each other's mail.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/sandbox_process.h"
#include "support/temp_dir.h"

namespace qb::testing {

inline const std::string kQuillbox = std::string(QB_BINARY_DIR) + "/src/cli/quillbox";

// Holds paths only; making an Account creates no file.
struct Account {
  std::string keyFile;
  std::string walletFile;
};

class CliFixture : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function only, so the caller goes on with sandbox_ still
  // null, and run must not be used then.
  static void startSandbox(const std::vector<std::string>& args) {
    auto s = qb::test::SandboxProcess::start(args);
    ASSERT_TRUE(s) << s.error().text();
    sandbox_ = std::move(*s);
  }
  static void TearDownTestSuite() { sandbox_.reset(); }

  // The name becomes a directory under this test's home, so using a name twice in one test gives
  // the same account.
  Account newAccount(const std::string& name) {
    return Account{home_ + "/" + name + "/nsec", home_ + "/" + name + "/wallet.json"};
  }

  // Needs a started sandbox, whose address goes into three of the variables.
  ProgramResult run(const Account& who, const std::vector<std::string>& args, const std::string& input = "",
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ProgramOptions o;
    o.clearEnv = true;
    o.env = {{"HOME", home_},
             {"QUILLBOX_URL", sandbox_->baseUrl()},
             {"QUILLBOX_KEY_FILE", who.keyFile},
             {"QUILLBOX_WALLET_FILE", who.walletFile},
             {"QUILLBOX_MINT", sandbox_->baseUrl() + "/mint"},
             {"QUILLBOX_COINPERCH_URL", sandbox_->baseUrl() + "/coinperch"}};
    // Applied last, so a caller's value replaces the default of the same name.
    for (auto& [k, v] : env) o.env[k] = v;
    o.input = input;
    return runProgram(kQuillbox, args, o);
  }

  // Runs a command that must succeed and print one JSON document.
  nlohmann::json runJson(const Account& who, const std::vector<std::string>& args, const std::string& input = "",
                         std::map<std::string, std::optional<std::string>> env = {}) {
    // The checks here do not stop the test: output that is not JSON comes back as a discarded
    // value. args must not be empty, since args[0] labels the failures.
    auto r = run(who, args, input, std::move(env));
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  // init for a new account; returns its mailbox.
  nlohmann::json initAccount(const Account& who, const std::string& name = "") {
    std::vector<std::string> args{"init"};
    if (!name.empty()) args.push_back(name);
    // Unlike runJson, this lets init write to standard error.
    auto r = run(who, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // Shared by the tests of a suite, while the home below is new for each test.
  static inline std::unique_ptr<qb::test::SandboxProcess> sandbox_;
  // Must stay declared before home_, which is initialised from it.
  qb::testing::TempDir tmp_{"qb-cli"};
  const std::string home_ = tmp_.path();
};

}  // namespace qb::testing
