/*
 * Checks that a request's Nostr authorization header holds an event signed for exactly this
 * request, and remembers events already used. verifyNip98 runs its steps in order: decoding,
 * member shapes, id and signature, clock skew, request tags, then proof of work when the policy
 * asks for it. The first step that refuses supplies the error text. Later steps lean on earlier
 * ones: hex lengths and integer types are settled before the cryptography runs. Replay is not part
 * of that chain; a ReplayGuard keeps its own locked state and is asked separately with an event
 * id.
 */
#include "nip98_verify.h"

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "primitives.h"

namespace sandbox {

namespace {

using json = nlohmann::json;

void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static constexpr char digits[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The unsigned case comes first because is_number_integer is also true for unsigned values, and
// one above INT64_MAX would not survive the conversion. Fractions (1.0 included) and non-numbers
// give nullopt.
std::optional<std::int64_t> asInteger(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Leaves event_id empty, which tells a refusal made before the signature was verified from a later
// one.
Nip98Result failure(std::string why) {
  Nip98Result r;
  r.error = std::move(why);
  return r;
}

// The single tag with this name; `error` says why there is none.
const std::vector<std::string>* singleTag(const std::vector<std::vector<std::string>>& tags, std::string_view name,
                                          std::string& error) {
  // The scan goes on after a match, so a second tag of the same name is refused rather than
  // ignored. The result points into `tags` and lives no longer than it.
  const std::vector<std::string>* found = nullptr;
  for (const auto& t : tags) {
    if (!t.empty() && t[0] == name) {
      if (found) {
        error = "duplicate " + std::string(name) + " tag";
        return nullptr;
      }
      found = &t;
    }
  }
  if (!found) {
    error = "missing " + std::string(name) + " tag";
    return nullptr;
  }
  if (found->size() < 2) {
    error = std::string(name) + " tag has no value";
    return nullptr;
  }
  return found;
}

bool isDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Commas go before every element but the first, so two tags give [["u","x"],["n","1"]] and an
// empty list gives [].
std::string nip01Serialize(std::string_view pubkey, std::int64_t created_at, std::int64_t kind,
                           const std::vector<std::vector<std::string>>& tags, std::string_view content) {
  std::string out = "[0,";
  appendEscaped(out, pubkey);
  out += ",";
  out += std::to_string(created_at);
  out += ",";
  out += std::to_string(kind);
  out += ",[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ",";
    out += "[";
    for (std::size_t j = 0; j < tags[i].size(); ++j) {
      if (j) out += ",";
      appendEscaped(out, tags[i][j]);
    }
    out += "]";
  }
  out += "],";
  appendEscaped(out, content);
  out += "]";
  return out;
}

namespace {

// An authorization event whose members have the shapes NIP-01 gives them.
struct AuthEvent {
  std::string id, pubkey, sig, content;
  std::int64_t kind = 0, created_at = 0;
  std::vector<std::vector<std::string>> tags;
};

// Why a step of the check refused the header; nullopt: the step passed.
using Refusal = std::optional<std::string>;

// The event inside "Authorization: Nostr <base64>", parsed as JSON.
Refusal decodeHeader(std::string_view authorization, json& ev) {
  constexpr std::string_view scheme = "Nostr ";
  if (authorization.empty()) return "missing authorization header";
  if (authorization.substr(0, scheme.size()) != scheme) return "authorization scheme must be \"Nostr \"";
  auto raw = base64Decode(authorization.substr(scheme.size()));
  if (!raw) return "authorization is not standard padded base64";
  const std::string_view ev_text(reinterpret_cast<const char*>(raw->data()), raw->size());
  // Depth is judged on the raw text, before the parser builds nested values from input that nobody
  // has authenticated yet.
  if (jsonNestsDeeper(ev_text)) return "authorization event nests too deep";
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into a refusal.
  ev = json::parse(ev_text, nullptr, false);
  if (ev.is_discarded() || !ev.is_object()) return "authorization is not a JSON event object";
  return std::nullopt;
}

// Appends to `tags`, so the caller passes an empty list. An empty inner array is accepted here,
// which is why later code tests for emptiness before reading a tag's name.
Refusal readTags(const json& ev, std::vector<std::vector<std::string>>& tags) {
  auto tags_it = ev.find("tags");
  if (tags_it == ev.end() || !tags_it->is_array()) return "event tags must be an array";
  for (const auto& t : *tags_it) {
    if (!t.is_array()) return "every tag must be an array of strings";
    std::vector<std::string> tag;
    for (const auto& e : t) {
      if (!e.is_string()) return "every tag must be an array of strings";
      tag.push_back(e.get<std::string>());
    }
    tags.push_back(std::move(tag));
  }
  return std::nullopt;
}

// The members of a kind-27235 event, each of the shape it must have.
Refusal readEvent(const json& ev, AuthEvent& out) {
  auto str = [&](const char* key) -> const std::string* {
    auto it = ev.find(key);
    if (it == ev.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* id = str("id");
  const std::string* pubkey = str("pubkey");
  const std::string* sig = str("sig");
  const std::string* content = str("content");
  if (!id || !isLowerHex(*id, 64)) return "event id must be 64 lower-case hex digits";
  if (!pubkey || !isLowerHex(*pubkey, 64)) return "event pubkey must be 64 lower-case hex digits";
  if (!sig || !isLowerHex(*sig, 128)) return "event sig must be 128 lower-case hex digits";
  if (!content) return "event content must be a string";
  // Presence is settled first because operator[] on a const json object has undefined behaviour
  // for a missing key.
  if (!ev.contains("kind") || !ev.contains("created_at")) return "event lacks kind or created_at";
  auto kind = asInteger(ev["kind"]);
  auto created_at = asInteger(ev["created_at"]);
  if (!kind || !created_at) return "event kind and created_at must be integers";
  if (*kind != 27235) return "event kind must be 27235, got " + std::to_string(*kind);
  // The values follow AuthEvent's declaration order. The first four are all strings, so reordering
  // those members would still compile and silently mix them up.
  out = {*id, *pubkey, *sig, *content, *kind, *created_at, {}};
  return readTags(ev, out.tags);
}

// The id recomputed from the content, and the signature over it.
Refusal checkSignature(const AuthEvent& ev, Key32& digest) {
  // The digest comes from the event's own members, not from the id it claims, and is handed back
  // for the proof-of-work step.
  digest = sha256(nip01Serialize(ev.pubkey, ev.created_at, ev.kind, ev.tags, ev.content));
  if (toHex(digest) != ev.id) return "event id does not match its content";
  secp256k1_xonly_pubkey xonly;
  // The hex results are dereferenced untested because readEvent let through only 64 and 128
  // lower-case hex digits.
  auto pk_bytes = fromHex(ev.pubkey);
  if (!secp256k1_xonly_pubkey_parse(secpContext(), &xonly, pk_bytes->data())) {
    return "event pubkey is not a valid x-only key";
  }
  auto sig_bytes = fromHex(ev.sig);
  if (!secp256k1_schnorrsig_verify(secpContext(), sig_bytes->data(), digest.data(), digest.size(), &xonly)) {
    return "bad signature";
  }
  return std::nullopt;
}

// The tags that bind the event to this request: URL, method, body.
Refusal checkRequestTags(const std::vector<std::vector<std::string>>& tags, const Nip98Request& req,
                         const Nip98Policy& policy) {
  std::string err;
  const auto* u = singleTag(tags, "u", err);
  if (!u) return err;
  std::string target(req.raw_target);
  // With the query left out, "/a?b=1" is compared as "/a"; a target without '?' stays whole, since
  // find then gives npos.
  if (!policy.url_includes_query) target = target.substr(0, target.find('?'));
  // The comparison is an exact string match without normalisation, so another letter case in the
  // host or an extra trailing slash is refused.
  const std::string expected_url = "http://" + std::string(req.host) + target;
  if ((*u)[1] != expected_url)
    return "u tag \"" + (*u)[1] + "\" does not match the request URL \"" + expected_url + "\"";

  const auto* method = singleTag(tags, "method", err);
  if (!method) return err;
  if ((*method)[1] != req.method) {
    return "method tag \"" + (*method)[1] + "\" does not match the request method " + std::string(req.method);
  }

  // One "n" tag with a value must exist, but the value itself is not examined here.
  if (!singleTag(tags, "n", err)) return err;

  // Looks for any payload tag, even one without a value, because a request without a body must
  // carry none.
  bool has_payload = false;
  for (const auto& t : tags) has_payload |= !t.empty() && t[0] == "payload";
  if (req.body.empty()) {
    if (has_payload) return "payload tag present but the request has no body";
    return std::nullopt;
  }
  const auto* payload = singleTag(tags, "payload", err);
  if (!payload) return err;
  if ((*payload)[1] != toHex(sha256(req.body))) return "payload tag does not match the SHA-256 of the body";
  return std::nullopt;
}

// NIP-13: the id's leading zero bits, at least the policy's and the
// committed target.
Refusal checkProofOfWork(const std::vector<std::vector<std::string>>& tags, const Key32& digest, int min_pow) {
  const int bits = leadingZeroBits(digest);
  const std::vector<std::string>* nonce = nullptr;
  for (const auto& t : tags) {
    if (!t.empty() && t[0] == "nonce") nonce = &t;
  }
  if (!nonce) return "missing nonce tag: proof of work of " + std::to_string(min_pow) + " bits required";
  if (nonce->size() != 3 || !isDecimal((*nonce)[1]) || !isDecimal((*nonce)[2])) {
    return "nonce tag must be [\"nonce\", <decimal>, <decimal target>]";
  }
  const long long target_bits = std::stoll((*nonce)[2]);
  // The committed target must reach the policy's minimum by itself: with a minimum of 20, a target
  // of 16 is refused even if the id has 30 zero bits.
  if (target_bits < min_pow) {
    return "nonce target " + (*nonce)[2] + " is below the required " + std::to_string(min_pow);
  }
  // The id must also meet its own target: with a minimum of 20 and a target of 24, an id of 22
  // zero bits is refused and the message asks for 24.
  if (bits < min_pow || bits < target_bits) {
    return "proof of work too weak: id has " + std::to_string(bits) + " leading zero bits, need " +
           std::to_string(std::max<long long>(min_pow, target_bits));
  }
  return std::nullopt;
}

}  // namespace

Nip98Result verifyNip98(const Nip98Request& req, const Nip98Policy& policy, std::int64_t now_seconds) {
  json raw_event;
  AuthEvent ev;
  Key32 digest;
  if (auto why = decodeHeader(req.authorization, raw_event)) return failure(*why);
  if (auto why = readEvent(raw_event, ev)) return failure(*why);
  if (auto why = checkSignature(ev, digest)) return failure(*why);

  // From here on the event is genuine: a refusal names it.
  Nip98Result r;
  r.event_id = ev.id;
  Refusal why;
  // Both ends are inclusive: with a skew of 60, an event exactly 60 seconds old or 60 seconds
  // ahead still passes.
  if (ev.created_at < now_seconds - policy.max_skew_seconds || ev.created_at > now_seconds + policy.max_skew_seconds) {
    why = "created_at is more than " + std::to_string(policy.max_skew_seconds) + " seconds from the server's clock";
  }
  if (!why) why = checkRequestTags(ev.tags, req, policy);
  // A minimum of 0 skips the step entirely, so no nonce tag is needed then.
  if (!why && policy.min_pow > 0) why = checkProofOfWork(ev.tags, digest, policy.min_pow);
  if (why) {
    r.error = std::move(*why);
    return r;
  }
  r.ok = true;
  r.pubkey = ev.pubkey;
  return r;
}

// The window must outlast the time an event stays acceptable, which is up to twice the skew. With
// a skew of 60, an event dated 1060 and first used at 1000 passes the clock check until 1120; a
// window of 180 remembers it until at least 1180.
bool ReplayGuard::firstUse(const std::string& event_id, std::int64_t now_seconds) {
  std::lock_guard lock(mu_);
  // Sweeping at most once per window spares most calls a walk over the map. Entries may therefore
  // outlive the window, and are still refused until swept.
  if (now_seconds - last_sweep_ > window_) {
    std::erase_if(seen_, [&](const auto& e) { return now_seconds - e.second > window_; });
    last_sweep_ = now_seconds;
  }
  // emplace leaves an existing entry and its first-seen time alone, so a repeat returns false and
  // does not prolong the entry.
  return seen_.emplace(event_id, now_seconds).second;
}

}  // namespace sandbox
