// The sandbox mint's own DLEQ proofs against the official vectors: the
// nonce derived from the key and the points gives exactly the e and s given.
#include "mint_crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

TEST(SandboxMintCrypto, DleqProofOfTheOfficialVectors) {
  std::ifstream f(std::string(QB_VECTORS_DIR) + "/nut12_dleq.json");
  ASSERT_TRUE(f);
  const auto c = nlohmann::json::parse(f)["cases"]["deterministic_nonce"];
  auto raw = sandbox::fromHex(c["a"].get<std::string>());
  ASSERT_TRUE(raw && raw->size() == 32);
  sandbox::Key32 a;
  std::copy(raw->begin(), raw->end(), a.begin());
  auto A = sandbox::parsePoint(c["A"].get<std::string>());
  auto B_ = sandbox::parsePoint(c["B_"].get<std::string>());
  ASSERT_TRUE(A && B_);
  // The mint signs B_ with a itself: C_ = a·B_ is the vector's C_.
  const sandbox::Point C_ = sandbox::mulPoint(a, *B_);
  ASSERT_EQ(sandbox::pointHex(C_), c["C_"].get<std::string>());
  const sandbox::Dleq d = sandbox::proveDleq(a, *A, *B_, C_);
  EXPECT_EQ(d.e, c["e"].get<std::string>());
  EXPECT_EQ(d.s, c["s"].get<std::string>());
}

}  // namespace
