/*
 * Decides whether one mint input may be spent, from its secret, its optional witness text and the
 * current time. A secret that does not open a JSON array passes at once; any other is parsed into
 * a Lock, and a bad shape is refused before the witness is looked at. The witness's signatures are
 * then counted against the main keys and, once the locktime has come, against the refund keys.
 * Nothing is kept between calls.
 */
#include "spending.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "mint_crypto.h"

namespace sandbox {

namespace {

using json = nlohmann::json;

struct Lock {
  // main starts with the key from "data", and "pubkeys" adds to it. Keys with prefix 02 and 03 but
  // the same x become equal here.
  std::vector<Key32> main, refund;  // x coordinates
  std::uint64_t n_sigs = 1, n_sigs_refund = 1;
  // Unset means the refund keys are never consulted.
  std::optional<std::int64_t> locktime;
};

ConditionRefusal malformed(std::string why) { return {true, "spending condition is malformed: " + std::move(why)}; }

// A compressed point's x coordinate; a BIP-340 check uses nothing else.
std::optional<Key32> keyX(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& hex = v.get_ref<const std::string&>();
  // The size and prefix tests limit input to 33 bytes in compressed form, so the copy below fills
  // x exactly after skipping the prefix byte.
  if (hex.size() != 66 || (hex.compare(0, 2, "02") != 0 && hex.compare(0, 2, "03") != 0) || !parsePoint(hex))
    return std::nullopt;
  auto bytes = fromHex(hex);
  Key32 x;
  std::copy(bytes->begin() + 1, bytes->end(), x.begin());
  return x;
}

// Digits only, so signs and spaces that stoull would accept are refused. At most 18 digits keeps
// the value below 10^18, so stoull cannot overflow and the later cast to int64 stays positive.
std::optional<std::uint64_t> decimal(const std::string& s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(s);
}

// How many of the keys (each counted once) made one of the signatures.
std::size_t signers(const std::vector<Key32>& keys, const std::vector<std::string>& sigs, const Key32& digest) {
  // Counts keys, not signatures: with keys A, A, B and two valid signatures by A, the result is 1.
  std::set<Key32> counted;
  for (const auto& k : keys) {
    if (counted.contains(k)) continue;
    for (const auto& s : sigs)
      if (verifySchnorr(k, digest, s)) {
        counted.insert(k);
        break;
      }
  }
  return counted.size();
}

}  // namespace

std::optional<ConditionRefusal> checkSpendingCondition(std::string_view secret, const std::string* witness,
                                                       std::int64_t now) {
  const auto start = secret.find_first_not_of(" \t\r\n");
  // Text that opens with '[' but fails to parse is refused below, not taken as a plain secret.
  if (start == std::string_view::npos || secret[start] != '[') return std::nullopt;  // a plain secret
  const json v = json::parse(secret, nullptr, false);
  if (v.is_discarded() || !v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_object())
    return malformed("not [kind, {...}]");
  if (v[0] != "P2PK") return ConditionRefusal{true, "spending condition kind is not supported"};
  const json& body = v[1];
  Lock lock;
  auto nonce = body.find("nonce");
  auto data = body.find("data");
  if (nonce == body.end() || !nonce->is_string() || data == body.end()) return malformed("no nonce or data");
  auto dataKey = keyX(*data);
  if (!dataKey) return malformed("data is not a compressed public key");
  lock.main.push_back(*dataKey);

  std::set<std::string> names;
  if (auto tags = body.find("tags"); tags != body.end() && !tags->is_null()) {
    if (!tags->is_array()) return malformed("tags are not a list");
    for (const auto& tag : *tags) {
      if (!tag.is_array() || tag.size() < 2 ||
          !std::all_of(tag.begin(), tag.end(), [](const json& e) { return e.is_string(); }))
        return malformed("a tag is not a name with values");
      const std::string name = tag[0];
      // A repeated name is refused, so no later tag can override an earlier threshold or locktime.
      // Names not handled below are ignored, though they must still have this shape.
      if (!names.insert(name).second) return malformed("tag \"" + name + "\" appears twice");
      const std::string value = tag[1];
      if (name == "sigflag") {
        if (value == "SIG_ALL") return ConditionRefusal{true, "sigflag SIG_ALL is not supported"};
        if (value != "SIG_INPUTS") return malformed("unknown sigflag");
      } else if (name == "locktime") {
        auto t = decimal(value);
        if (!t) return malformed("locktime is not a time");
        lock.locktime = static_cast<std::int64_t>(*t);
      } else if (name == "n_sigs" || name == "n_sigs_refund") {
        auto n = decimal(value);
        if (!n || *n == 0) return malformed(name + " is not a positive number");
        (name == "n_sigs" ? lock.n_sigs : lock.n_sigs_refund) = *n;
      } else if (name == "pubkeys" || name == "refund") {
        for (std::size_t i = 1; i < tag.size(); ++i) {
          auto k = keyX(tag[i]);
          if (!k) return malformed(name + " holds a value that is not a compressed public key");
          (name == "pubkeys" ? lock.main : lock.refund).push_back(*k);
        }
      }
    }
  }
  // Checked after all tags, since they come in any order. With n_sigs 2, "data" alone gives 2 > 1
  // and is refused; one key in "pubkeys" makes it pass.
  if (lock.n_sigs > lock.main.size()) return malformed("n_sigs exceeds the keys named");
  if (!lock.refund.empty() && lock.n_sigs_refund > lock.refund.size())
    return malformed("n_sigs_refund exceeds the refund keys named");

  std::vector<std::string> sigs;
  if (witness != nullptr) {
    // Parsing without exceptions: a witness that is not valid JSON leaves sigs empty and ends like
    // a missing one.
    const json w = json::parse(*witness, nullptr, false);
    auto list = w.is_object() ? w.find("signatures") : w.end();
    if (w.is_object() && list != w.end() && list->is_array())
      for (const auto& s : *list)
        if (s.is_string()) sigs.push_back(s);
  }
  // Hashes the secret's text as received, not the parsed JSON, so spacing and key order matter to
  // the signature.
  const Key32 digest = sha256(secret);
  // Tried first and without regard to time, so the main keys can still spend after the locktime.
  if (signers(lock.main, sigs, digest) >= lock.n_sigs) return std::nullopt;
  if (lock.locktime && now >= *lock.locktime) {
    if (lock.refund.empty()) return std::nullopt;  // lapsed with no refund key: anyone's
    if (signers(lock.refund, sigs, digest) >= lock.n_sigs_refund) return std::nullopt;
  }
  // malformed is false because the lock itself is well formed and another witness could still meet
  // it.
  return ConditionRefusal{false, sigs.empty() ? "witness is missing for p2pk signature"
                                              : "not enough valid p2pk signatures in the witness"};
}

}  // namespace sandbox
