// The sandbox mint's own check of locked inputs: the official NUT-11 cases,
// then the paths and malformed locks around them, with keys of the test's.
#include "spending.h"

#include <gtest/gtest.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "primitives.h"

namespace {

using sandbox::checkSpendingCondition;

// A Unix time after the vectors' locktime 21 and before 99999999999.
constexpr std::int64_t kNow = 1767225600;

// checkSpendingCondition returns an empty optional when the input may be spent and otherwise the
// refusal, hence the negation when comparing with `spendable`.
TEST(SandboxSpending, TheOfficialCasesAreSpendableExactlyWhenTheySaySo) {
  std::ifstream f(std::string(QB_VECTORS_DIR) + "/nut11_p2pk.json");
  ASSERT_TRUE(f);
  const auto vectors = nlohmann::json::parse(f);
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string secret = c["proof"]["secret"], witness = c["proof"]["witness"];
    auto refused = checkSpendingCondition(secret, &witness, kNow);
    EXPECT_EQ(!refused, c["spendable"].get<bool>()) << (refused ? refused->why : "");
    if (refused) {
      // The official locks are well formed, so a refusal must be about signatures or time and must
      // not be reported as malformed.
      EXPECT_FALSE(refused->malformed);
    }
    // Without its witness no case is spendable: each is locked now.
    EXPECT_TRUE(checkSpendingCondition(secret, nullptr, kNow).has_value());
  }
}

// A key whose public half is written with the "02" prefix whatever the parity of its point. That
// works because BIP-340 signatures are verified against the x coordinate alone.
struct TestKey {
  sandbox::Key32 sk;
  std::string pub;  // compressed, "02" + x
  TestKey() {
    auto kp = sandbox::newKeypair();
    sk = kp.secret;
    pub = "02" + kp.pubkey_hex;
  }
  // Signs the SHA-256 of the whole secret string, so a signature fits one lock only; the case
  // signed over `refundPast` depends on that. The checks are EXPECTs because ASSERT cannot be used
  // in a function that returns a value.
  std::string sign(const std::string& secret) const {
    secp256k1_keypair kp;
    EXPECT_TRUE(secp256k1_keypair_create(sandbox::secpContext(), &kp, sk.data()));
    const sandbox::Key32 msg = sandbox::sha256(secret);
    std::uint8_t sig[64];
    // Without auxiliary randomness signing is deterministic, so one key signing a secret twice
    // gives the same signature twice.
    EXPECT_TRUE(secp256k1_schnorrsig_sign32(sandbox::secpContext(), sig, msg.data(), &kp, nullptr));
    return sandbox::toHex(sig, 64);
  }
};

std::string witnessOf(const std::vector<std::string>& sigs) { return nlohmann::json{{"signatures", sigs}}.dump(); }

// Bob is the main key of each P2PK lock, carol the second signer and alice the refund key.
TEST(SandboxSpending, MainRefundAndMalformedLocks) {
  const TestKey bob, carol, alice;
  // Builds the secret as text, because the exact characters are what is signed and checked. `tags`
  // must itself be a JSON array.
  auto lock = [&](const std::string& tags) {
    return R"(["P2PK",{"nonce":"5e","data":")" + bob.pub + R"(","tags":)" + tags + "}]";
  };
  // One second to either side of kNow. Together with `refundNow` this pins the boundary: a
  // locktime equal to the present has already passed.
  const std::string past = std::to_string(kNow - 1), future = std::to_string(kNow + 1);
  const std::string refundPast = lock(R"([["locktime",")" + past + R"("],["refund",")" + alice.pub + R"("]])");
  const std::string refundNow =
      lock(R"([["locktime",")" + std::to_string(kNow) + R"("],["refund",")" + alice.pub + R"("]])");
  const std::string refundFuture = lock(R"([["locktime",")" + future + R"("],["refund",")" + alice.pub + R"("]])");
  const std::string lapsedNoRefund = lock(R"([["locktime",")" + past + R"("]])");
  // Bob's key in `data` counts along with those in `pubkeys`, so there are two keys for the two
  // signatures. Without `pubkeys` the same n_sigs of 2 exceeds the one key and the lock is
  // malformed.
  const std::string twoOfTwo = lock(R"([["pubkeys",")" + carol.pub + R"("],["n_sigs","2"]])");
  const std::string plain = lock("[]");
  // Refuse means a valid lock that is not satisfied, Malformed a secret whose lock cannot be
  // accepted whatever the witness.
  enum Want { Spend, Refuse, Malformed };
  const struct {
    const char* name;
    std::string secret;
    std::vector<std::string> sigs;  // empty: no witness at all
    Want want;
  } cases[] = {
      {"the main key signed", plain, {bob.sign(plain)}, Spend},
      {"no witness", plain, {}, Refuse},
      {"another key signed", plain, {carol.sign(plain)}, Refuse},
      {"the main key signed another secret", plain, {bob.sign(refundPast)}, Refuse},
      {"refund key after the locktime", refundPast, {alice.sign(refundPast)}, Spend},
      {"refund key at the locktime", refundNow, {alice.sign(refundNow)}, Spend},
      {"refund key before the locktime", refundFuture, {alice.sign(refundFuture)}, Refuse},
      {"main key before the locktime", refundFuture, {bob.sign(refundFuture)}, Spend},
      {"lapsed without refund keys: anyone", lapsedNoRefund, {}, Spend},
      {"two of two", twoOfTwo, {bob.sign(twoOfTwo), carol.sign(twoOfTwo)}, Spend},
      {"two of two, one key twice", twoOfTwo, {bob.sign(twoOfTwo), bob.sign(twoOfTwo)}, Refuse},
      {"two of two, one", twoOfTwo, {carol.sign(twoOfTwo)}, Refuse},
      {"a tag twice", lock(R"([["sigflag","SIG_INPUTS"],["sigflag","SIG_INPUTS"]])"), {}, Malformed},
      {"n_sigs above the keys", lock(R"([["n_sigs","2"]])"), {}, Malformed},
      {"n_sigs zero", lock(R"([["n_sigs","0"]])"), {}, Malformed},
      {"a refund key that is no point", lock(R"([["refund","02ff"]])"), {}, Malformed},
      {"SIG_ALL", lock(R"([["sigflag","SIG_ALL"]])"), {}, Malformed},
      {"another kind", R"(["HTLC",{"nonce":"5e","data":"00"}])", {}, Malformed},
      {"not JSON", "[P2PK", {}, Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string w = witnessOf(c.sigs);
    // An empty list passes a null pointer, so those cases test an absent witness and not one with
    // an empty signature array.
    auto refused = checkSpendingCondition(c.secret, c.sigs.empty() ? nullptr : &w, kNow);
    ASSERT_EQ(!refused, c.want == Spend) << (refused ? refused->why : "");
    if (refused) {
      EXPECT_EQ(refused->malformed, c.want == Malformed) << refused->why;
    }
  }
  // Sixty-four letters are an ordinary secret and spend freely, unlike "[P2PK" above, which starts
  // like a lock but does not parse.
  EXPECT_FALSE(checkSpendingCondition(std::string(64, 'a'), nullptr, kNow)) << "a plain secret has no condition";
}

}  // namespace
