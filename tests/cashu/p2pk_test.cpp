/*
 * Checks how P2PK lock secrets are read, written and signed. ParseP2PK is run over the official
 * vectors, over text that LockedSecret has just written and over malformed locks. Signatures,
 * whether from the vectors or from SignWitness, are verified against WitnessMessage of the
 * secret's exact text. LockKey turns what a user types into the compressed key that a lock names.
 * Vector cases are looked up by name and once by position, so the tables here and the vector file
 * must change together.
 */
#include "cashu/p2pk.h"

#include <gtest/gtest.h>

#include <map>

#include "nostr/keys.h"
#include "nostr/nip19.h"
#include "test_util.h"

namespace qb::cashu {
namespace {

using testing::loadVectors;
using testing::unhex;

// Whether sigHex is a BIP-340 signature over msg by the x coordinate of a
// compressed key.
bool signedBy(const std::string& sigHex, const Hash32& msg, const std::string& compressedKey) {
  // The first two hex digits are the parity byte, which is cut because BIP-340 keys are x
  // coordinates alone. A key with "02" and one with "03" therefore verify the same signatures.
  auto x = nostr::parsePublicKey(compressedKey.substr(2));
  Bytes sig = unhex(sigHex);
  // The length must be checked before the copy below, which writes into an array of fixed size.
  if (!x || sig.size() != 64) return false;
  nostr::Signature s;
  std::copy(sig.begin(), sig.end(), s.begin());
  return nostr::verify(*x, msg, s);
}

// Expects one member in the witness object; at() throws if that member is not "signatures".
std::vector<std::string> signaturesOf(const std::string& witness) {
  auto w = nlohmann::json::parse(witness);
  EXPECT_EQ(w.size(), 1u) << "a witness holds its signatures and nothing else: " << witness;
  return w.at("signatures").get<std::vector<std::string>>();
}

TEST(P2PK, TheOfficialSecretsReadAsTheirTagsSay) {
  // Rows of the table fill these in order: the locktime, unset when the lock has none, the number
  // of keys in Pubkeys, the number in Refund, and the signatures required.
  struct Want {
    std::optional<std::int64_t> locktime;
    std::size_t pubkeys, refund;
    std::uint64_t nSigs;
  };
  const std::map<std::string, Want> want = {
      {"locktime_multisig_valid", {21, 2, 2, 2}},
      {"refund_multisig_valid", {21, 2, 2, 2}},
      {"sig_inputs_valid", {std::nullopt, 0, 0, 1}},
      {"sig_inputs_wrong_secret", {std::nullopt, 0, 0, 1}},
      {"sig_inputs_two_of_two_valid", {std::nullopt, 2, 0, 2}},
      {"sig_inputs_two_of_two_one_missing", {std::nullopt, 2, 0, 2}},
      {"refund_after_locktime", {21, 0, 1, 1}},
      {"refund_before_locktime", {99999999999, 0, 1, 1}},
  };
  const auto vectors = loadVectors("nut11_p2pk.json");
  // Equal counts, together with the throwing lookup by name in the loop, make a renamed or added
  // vector fail here until the table follows it.
  ASSERT_EQ(vectors["cases"].size(), want.size());
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string secret = c["proof"]["secret"];
    ASSERT_TRUE(IsConditionSecret(secret));
    auto lock = ParseP2PK(secret);
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    const Want& w = want.at(c["name"]);
    EXPECT_EQ(lock->Locktime, w.locktime);
    EXPECT_EQ(lock->Pubkeys.size(), w.pubkeys);
    EXPECT_EQ(lock->Refund.size(), w.refund);
    EXPECT_EQ(lock->NSigs, w.nSigs);
    EXPECT_EQ(lock->SigFlag, kSigInputs);
    // A lock's main key is a compressed point, so its text begins with one of these two prefixes.
    EXPECT_EQ(lock->Data.substr(0, 2) == "02" || lock->Data.substr(0, 2) == "03", true);
  }
}

// The official witnesses pin the message: every signature of a spendable
// case is by one of the lock's keys over WitnessMessage(secret), and the one
// made over another secret is by none of them.
TEST(P2PK, TheOfficialWitnessesSignTheMessageTheWalletSigns) {
  const auto vectors = loadVectors("nut11_p2pk.json");
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string secret = c["proof"]["secret"];
    auto lock = ParseP2PK(secret);
    ASSERT_TRUE(lock.has_value());
    // Refund keys are gathered too, since a witness may be made by them once the locktime has
    // passed.
    std::vector<std::string> keys = {lock->Data};
    keys.insert(keys.end(), lock->Pubkeys.begin(), lock->Pubkeys.end());
    keys.insert(keys.end(), lock->Refund.begin(), lock->Refund.end());
    const Hash32 msg = WitnessMessage(secret);
    for (const auto& sig : signaturesOf(c["proof"]["witness"])) {
      bool byAKey = false;
      // A signature does not say which key made it, so each key is tried and one match is enough.
      for (const auto& k : keys) byAKey |= signedBy(sig, msg, k);
      EXPECT_EQ(byAKey, c["name"] != "sig_inputs_wrong_secret") << sig;
    }
  }
}

TEST(P2PK, AWitnessIsOneSignatureByTheKeyOverTheSecretText) {
  const auto vectors = loadVectors("nut11_p2pk.json");
  // The secret serves only as text to sign, so its lock need not name the new key: SignWitness
  // succeeds with a key unrelated to the lock.
  const std::string secret = vectors["cases"][2]["proof"]["secret"];
  auto sk = nostr::SecretKey::generate();
  auto w = SignWitness(sk.bytes(), secret);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // Pins the compact form of the witness, without spaces, which parsing alone would not show.
  EXPECT_TRUE(w->starts_with(R"({"signatures":[")")) << *w;
  auto sigs = signaturesOf(*w);
  ASSERT_EQ(sigs.size(), 1u);
  // The "02" is there because signedBy cuts two characters off the key; the parity does not affect
  // the result.
  EXPECT_TRUE(signedBy(sigs[0], WitnessMessage(secret), "02" + sk.publicKeyHex()));
  // Over the text as it stands: the same lock written with a space is another message.
  std::string spaced = secret;
  // A space after the first comma leaves the JSON's meaning as it was but changes the bytes
  // hashed. A secret must therefore be kept as received and never parsed and written anew before
  // signing.
  spaced.insert(spaced.find(',') + 1, " ");
  EXPECT_FALSE(signedBy(sigs[0], WitnessMessage(spaced), "02" + sk.publicKeyHex()));
}

TEST(P2PK, ALockForSomeoneIsWrittenInTheTagOrderAndReadsBack) {
  const std::string nonce(64, 'a');
  const std::string bob = "02" + std::string(nostr::SecretKey::generate().publicKeyHex());
  const std::string me = "02" + std::string(nostr::SecretKey::generate().publicKeyHex());
  const std::string text = LockedSecret(nonce, bob, 1700000000, me);
  // The full text is compared because the signed message depends on each byte: the order of the
  // tags, the absence of spaces and the locktime written as a string.
  EXPECT_EQ(text, R"(["P2PK",{"nonce":")" + nonce + R"(","data":")" + bob +
                      R"(","tags":[["sigflag","SIG_INPUTS"],["locktime","1700000000"],["refund",")" + me + R"("]]}])");
  auto lock = ParseP2PK(text);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  EXPECT_EQ(lock->Nonce, nonce);
  EXPECT_EQ(lock->Data, bob);
  EXPECT_EQ(lock->Locktime, 1700000000);
  EXPECT_EQ(lock->Refund, std::vector<std::string>{me});
}

TEST(P2PK, MalformedOrUnsupportedConditionsAreRefused) {
  const std::string k = "0249098aa8b9d2fbec49ff8598feb17b592b986e62319a4fa488a3dc36387157a7";
  // Wraps the given tags in an otherwise valid lock, so that each refusal comes from the part
  // under test. Empty data stands for the valid key k.
  auto lock = [&](const std::string& tags, const std::string& data = "") {
    return R"(["P2PK",{"nonce":"00","data":")" + (data.empty() ? k : data) + R"(","tags":)" + tags + "}]";
  };
  // The second member is a fragment the error text must contain, which ties each row to its own
  // reason. With the data key alone, "n_sigs" of 2 asks for more than the one key there is, and
  // one refund key cannot meet an "n_sigs_refund" of 2. The key of 64 "f" digits has the right
  // form, but its x is larger than the field prime, so it is no point on the curve.
  const struct {
    std::string secret, says;
  } cases[] = {
      {lock(R"([["sigflag","SIG_INPUTS"],["sigflag","SIG_INPUTS"]])"), "given twice"},
      {lock(R"([["locktime","1"],["locktime","2"]])"), "given twice"},
      {lock(R"([["n_sigs","2"]])"), "more signatures than it names keys"},
      {lock(R"([["n_sigs","0"]])"), "not a positive number"},
      {lock(R"([["refund","02aa"]])"), "compressed point"},
      {lock(R"([["refund",")" + k + R"("],["n_sigs_refund","2"]])"), "more refund signatures"},
      {lock(R"([["locktime","soon"]])"), "not a time"},
      {lock(R"([["sigflag","SIG_SOME"]])"), "unknown sigflag"},
      {lock(R"([["sigflag"]])"), "not a name with values"},
      {lock("[]", "04" + k.substr(2)), "compressed point"},
      {lock("[]", "02" + std::string(64, 'f')), "not a point"},
      {R"(["HTLC",{"nonce":"00","data":"ab"}])", "not supported"},
      {R"(["P2PK",{"data":")" + k + R"("}])", "needs a nonce"},
      {R"(["P2PK"])", "malformed"},
      {"[not json", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    auto r = ParseP2PK(c.secret);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
  }
  // SIG_ALL and n_sigs within the keys read; whether to sign them is the wallet's choice.
  auto all = ParseP2PK(lock(R"([["sigflag","SIG_ALL"],["pubkeys",")" + k + R"("],["n_sigs","2"]])"));
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(all->SigFlag, "SIG_ALL");
  // A plain secret of 64 hex digits must not be taken for a condition, or ordinary proofs would be
  // treated as locked.
  EXPECT_FALSE(IsConditionSecret(std::string(64, 'a')));
}

TEST(P2PK, RecipientsAsTypedBecomeTheKeyALockNames) {
  auto sk = nostr::SecretKey::generate();
  const std::string x = sk.publicKeyHex();
  const std::string npub = nostr::encodeNpub(sk.publicKey());
  std::string upper = x;
  // Hex digits typed in upper case must give the same lower-case key as x itself.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // These six spellings give one key: surrounding whitespace and an "@host" after an npub are
  // dropped, and a bare x coordinate gets the prefix "02".
  for (const std::string& typed : {npub, " " + npub + "\n", npub + "@quillbox.example", x, upper, "02" + x})
    EXPECT_EQ(LockKey(typed).value_or("error"), "02" + x) << typed;
  // A prefix that was typed is kept, so "03" is not turned into "02".
  EXPECT_EQ(LockKey("03" + x).value_or("error"), "03" + x);
  // An npub encodes the x coordinate alone, so the parity is lost on this way back, and LockKey on
  // the result would give "02" followed by x.
  EXPECT_EQ(LockKeyNpub("03" + x), npub);
  // Among the refused are a name that is not an npub, the prefix "04", an x beyond the field
  // prime, 62 digits instead of 64 and empty text.
  for (const std::string& bad : {std::string("alice@quillbox.example"), npub.substr(0, npub.size() - 1) + "q", "04" + x,
                                 std::string(64, 'f'), x.substr(2), std::string("")})
    EXPECT_FALSE(LockKey(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qb::cashu
