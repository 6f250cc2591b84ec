// NIP-01 events: the record, the id serialisation, signing, and the JSON
// object text that travels in an Authorization header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "nostr/keys.h"

namespace qb::nostr {

using Tag = std::vector<std::string>;

struct Event {
  std::int64_t kind = 0;
  std::string id;      // 64 lower-case hex, set by sign()
  std::string pubkey;  // 64 lower-case hex
  std::int64_t created_at = 0;
  std::vector<Tag> tags;
  std::string content;
  std::string sig;  // 128 lower-case hex, set by sign()

  // The header's member order; the JSON writer escapes "<", ">" and "&".
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &Event::kind),     json::field("id", &Event::id),
                      json::field("pubkey", &Event::pubkey), json::field("created_at", &Event::created_at),
                      json::field("tags", &Event::tags),     json::field("content", &Event::content),
                      json::field("sig", &Event::sig)};
  }
};

// The id serialisation's string literal. Unlike the JSON writer it leaves
// "<", ">", "&", "/" and all non-ASCII bytes as they are; only '"', '\\' and
// bytes below 0x20 are escaped. Verifiers re-serialise with these rules, so
// any difference here changes the id.
void appendIdString(std::string& out, std::string_view s);
// One tag as it appears in the id serialisation: ["a","b",...].
void appendIdTag(std::string& out, const Tag& tag);

// [0,"<pubkey>",<created_at>,<kind>,<tags>,"<content>"], no white space.
std::string serializeForId(const Event& ev);
Hash32 computeId(const Event& ev);

// Sets pubkey from the key, then id and a BIP-340 signature of the id.
void sign(Event& ev, const SecretKey& sk);

// True when id matches the content and sig is a valid signature by pubkey.
bool verifyEvent(const Event& ev);

// Compact JSON object text: kind, id, pubkey, created_at, tags, content, sig.
std::string toJson(const Event& ev);

}  // namespace qb::nostr
