/*
 * Reads, writes and signs the secrets that lock a proof to a key, and converts between the forms a
 * recipient's key may take and the compressed form a lock uses. IsConditionSecret is the quick
 * test and ParseP2PK the strict reader, which reports a bad lock as an error instead of returning
 * a partly filled one. Keys read from a lock pass through compressedKey, so they come out in lower
 * case. SignWitness hashes the secret's own text, so a secret has to be kept byte for byte until
 * it is signed.
 */
#include "cashu/p2pk.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "cashu/bdhke.h"
#include "nostr/keys.h"
#include "nostr/nip19.h"

namespace qb::cashu {

namespace {

bool isHexText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A compressed point as a lock names it; refused unless it is one.
Result<std::string> compressedKey(std::string_view hex) {
  if (hex.size() != 66 || !(hex.starts_with("02") || hex.starts_with("03")) || !isHexText(hex))
    return fail("a key of a lock must be a compressed point (66 hex digits)");
  // Form alone is not enough: about half of all x values belong to no point of the curve.
  if (auto p = parsePub(hex); !p) return fail("a key of a lock is not a point of the curve");
  return lower(hex);
}

Result<std::uint64_t> positive(std::string_view text, std::string_view tag) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes no plus sign or leading space and stops at the first other character, so "+5"
  // fails by ec and "12x" by end; a number beyond 64 bits fails by ec too.
  if (ec != std::errc() || end != text.data() + text.size() || v == 0)
    return fail(qb::sprintf("the lock's %.*s is not a positive number", int(tag.size()), tag.data()));
  return v;
}

Status keysInto(const json::Value& tag, std::vector<std::string>& out) {
  // Index 0 is the tag's name. get_ref needs a string in each place, which ParseP2PK has checked
  // before calling.
  for (std::size_t i = 1; i < tag.size(); ++i) {
    auto k = compressedKey(tag[i].get_ref<const std::string&>());
    if (!k) return fail(k.error());
    out.push_back(std::move(*k));
  }
  return ok();
}

}  // namespace

bool IsConditionSecret(std::string_view secret) {
  // Blanks that JSON allows before a value are skipped. A "[" promises nothing more; ParseP2PK
  // decides whether the lock can be read.
  auto at = secret.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && secret[at] == '[';
}

Result<P2PKLock> ParseP2PK(std::string_view secret) {
  auto v = json::parse(secret);
  // The type and size are tested before the elements are touched, so the order of these tests has
  // to stay.
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string() || !(*v)[1].is_object())
    return fail("the lock is malformed: not a well-known secret [kind, {...}]");
  const std::string& kind = (*v)[0].get_ref<const std::string&>();
  if (kind != "P2PK")
    return fail(qb::sprintf("a spending condition of kind %s is not supported (only locks to a key, P2PK)",
                            quote(kind).c_str()));
  const json::Value& body = (*v)[1];
  // A member of the wrong type reads as absent. The pointer leads into v, so it is good just while
  // v lives.
  auto str = [&](const char* key) -> const std::string* {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* nonce = str("nonce");
  const std::string* data = str("data");
  if (nonce == nullptr || data == nullptr) return fail("the lock is malformed: it needs a nonce and a data key");
  P2PKLock lock;
  lock.Nonce = *nonce;
  auto key = compressedKey(*data);
  if (!key) return fail(Error::wrap("the lock is malformed: ", key.error()));
  lock.Data = std::move(*key);

  std::set<std::string> seen;
  if (auto tags = body.find("tags"); tags != body.end() && !tags->is_null()) {
    if (!tags->is_array()) return fail("the lock is malformed: its tags are not a list");
    for (const auto& tag : *tags) {
      if (!tag.is_array() || tag.size() < 2 ||
          !std::all_of(tag.begin(), tag.end(), [](const json::Value& e) { return e.is_string(); }))
        return fail("the lock is malformed: a tag is not a name with values");
      const std::string& name = tag[0].get_ref<const std::string&>();
      // Names go into seen before they are recognised, so an unknown tag is refused when repeated
      // but otherwise ignored.
      if (!seen.insert(name).second)
        return fail(qb::sprintf("the lock is malformed: the tag %s is given twice", quote(name).c_str()));
      const std::string& first = tag[1].get_ref<const std::string&>();
      Status s = ok();
      if (name == "sigflag") {
        if (first != kSigInputs && first != "SIG_ALL") return fail("the lock is malformed: unknown sigflag");
        lock.SigFlag = first;
      } else if (name == "locktime") {
        auto t = positive(first, name);
        // The bound keeps the cast below from turning a huge number negative; a locktime of 0 is
        // already refused by positive.
        if (!t || *t > std::uint64_t(INT64_MAX)) return fail("the lock is malformed: its locktime is not a time");
        lock.Locktime = static_cast<std::int64_t>(*t);
      } else if (name == "n_sigs" || name == "n_sigs_refund") {
        auto n = positive(first, name);
        if (!n) return fail(Error::wrap("the lock is malformed: ", n.error()));
        (name == "n_sigs" ? lock.NSigs : lock.NSigsRefund) = *n;
      } else if (name == "pubkeys") {
        s = keysInto(tag, lock.Pubkeys);
      } else if (name == "refund") {
        s = keysInto(tag, lock.Refund);
      }
      if (!s) return fail(Error::wrap("the lock is malformed: ", s.error()));
    }
  }
  // Checked after the loop because tags come in any order. The 1 is Data itself: with two extra
  // pubkeys, n_sigs may be at most 3.
  if (lock.NSigs > 1 + lock.Pubkeys.size())
    return fail("the lock is malformed: it asks for more signatures than it names keys");
  if (!lock.Refund.empty() && lock.NSigsRefund > lock.Refund.size())
    return fail("the lock is malformed: it asks for more refund signatures than it names refund keys");
  return lock;
}

// Checks none of its arguments. ParseP2PK accepts the result when data and refund are compressed
// points and locktime is above 0.
std::string LockedSecret(std::string_view nonce, std::string_view data, std::int64_t locktime,
                         std::string_view refund) {
  // Hex and digits only: no character here needs escaping.
  return qb::sprintf(R"(["P2PK",{"nonce":"%.*s","data":"%.*s","tags":[["sigflag","SIG_INPUTS"],)"
                     R"(["locktime","%lld"],["refund","%.*s"]]}])",
                     int(nonce.size()), nonce.data(), int(data.size()), data.data(), static_cast<long long>(locktime),
                     int(refund.size()), refund.data());
}

Hash32 WitnessMessage(std::string_view secret) { return sha256(secret); }

Result<std::string> SignWitness(std::span<const std::uint8_t, 32> secretKey, std::string_view secret) {
  auto sk = nostr::SecretKey::fromBytes(secretKey.data(), secretKey.size());
  if (!sk) return fail(sk.error());
  const nostr::Signature sig = sk->sign(WitnessMessage(secret));
  return R"({"signatures":[")" + hexEncode(sig.data(), sig.size()) + "\"]}";
}

Result<std::string> LockKey(std::string_view recipient) {
  std::string_view r = trimSpace(recipient);
  if (auto at = r.find('@'); at != std::string_view::npos) {
    // The domain is dropped without being looked up; the npub alone decides the key.
    r = r.substr(0, at);
    if (!r.starts_with("npub1")) return fail("an address names a recipient's key only when its local part is an npub");
  }
  if (r.starts_with("npub1")) {
    auto x = nostr::decodeNpub(r);
    if (!x) return fail(Error::wrap("bad npub: ", x.error()));
    return "02" + hexEncode(x->data(), x->size());
  }
  if (r.size() == 64) {
    auto x = nostr::parsePublicKey(r);
    if (!x) return fail(Error::wrap("bad key: ", x.error()));
    return "02" + hexEncode(x->data(), x->size());
  }
  if (r.size() == 66) return compressedKey(r);
  return fail("the recipient must be an npub, npub...@domain, a Nostr key (64 hex digits) or a compressed key (66)");
}

bool SameXOnly(std::string_view lockKey, std::string_view x) {
  // Drops the two prefix digits, so "02" + x and "03" + x both match x. The length test comes
  // first because substr throws on a text shorter than 2.
  return lockKey.size() == 66 && lower(lockKey.substr(2)) == lower(x);
}

std::string LockKeyNpub(std::string_view lockKey) {
  if (lockKey.size() == 66)
    if (auto x = nostr::parsePublicKey(lockKey.substr(2))) return nostr::encodeNpub(*x);
  return std::string(lockKey);
}

}  // namespace qb::cashu
