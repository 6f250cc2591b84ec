/*
 * Reduces an event to one exact byte string, hashes that to the id, and builds signing and
 * checking on it. sign and verifyEvent share computeId, so a change to serializeForId makes events
 * signed earlier fail verification. The text from toJson plays no part in the id.
 */
#include "nostr/event.h"

#include "base/json.h"

namespace qb::nostr {

void appendIdString(std::string& out, std::string_view s) { json::appendString(out, s, json::Escape::Minimal); }

void appendIdTag(std::string& out, const Tag& tag) {
  out += '[';
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (i > 0) out += ',';
    appendIdString(out, tag[i]);
  }
  out += ']';
}

std::string serializeForId(const Event& ev) {
  std::string out = "[0,";
  appendIdString(out, ev.pubkey);
  out += ',';
  out += std::to_string(ev.created_at);
  out += ',';
  out += std::to_string(ev.kind);
  out += ",[";
  for (std::size_t i = 0; i < ev.tags.size(); ++i) {
    if (i > 0) out += ',';
    appendIdTag(out, ev.tags[i]);
  }
  out += "],";
  appendIdString(out, ev.content);
  out += ']';
  return out;
}

Hash32 computeId(const Event& ev) { return sha256(serializeForId(ev)); }

void sign(Event& ev, const SecretKey& sk) {
  // The id covers pubkey, so this must be set before computeId runs; id and sig stay outside the
  // hash.
  ev.pubkey = sk.publicKeyHex();
  Hash32 id = computeId(ev);
  Signature sig = sk.sign(id);
  ev.id = hexEncode(id.data(), id.size());
  ev.sig = hexEncode(sig.data(), sig.size());
}

bool verifyEvent(const Event& ev) {
  Hash32 id = computeId(ev);
  if (ev.id != hexEncode(id.data(), id.size())) return false;
  auto pub = parsePublicKey(ev.pubkey);
  if (!pub) return false;
  auto rawSig = hexDecode(ev.sig);
  // The length test guards the copy below into a fixed 64-byte array.
  if (!rawSig || rawSig->size() != 64) return false;
  Signature sig;
  std::copy(rawSig->begin(), rawSig->end(), sig.begin());
  return verify(*pub, id, sig);
}

std::string toJson(const Event& ev) { return json::encode(ev); }

}  // namespace qb::nostr
