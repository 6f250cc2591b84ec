// NIP-98 HTTP Auth: the "Authorization" value that proves a request comes
// from the account key. One builder serves the mail service (with optional
// NIP-13 proof of work) and the Lightning-address service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nostr/event.h"
#include "nostr/keys.h"
#include "nostr/pow.h"

namespace qb::nostr {

inline constexpr std::int64_t kHttpAuthKind = 27235;

struct AuthOptions {
  bool upperCaseMethod = true;             // the Lightning-address service wants the method as passed
  std::int64_t difficulty = 0;             // > 0: mine a nonce tag of this many leading zero bits
  std::optional<std::int64_t> createdAt;   // default: now, in whole Unix seconds
  std::shared_ptr<MineProgress> progress;  // watches the proof-of-work search; may be null
};

// The unsigned kind-27235 event: tags "u", "method", "n" (16 hex of 8 random
// bytes) and, for a non-empty body, "payload" (hex SHA-256 of the body).
Event authEvent(std::string_view pubkeyHex, std::string_view method, std::string_view url, std::string_view body,
                const AuthOptions& opts);

// The builder behind both headers: authEvent, the nonce tag when asked for
// (last, mined with ctx), signature, then "Nostr " + Base64 of toJson().
Result<std::string> authHeader(const Context& ctx, const SecretKey& sk, std::string_view method, std::string_view url,
                               std::string_view body, const AuthOptions& opts);

// The mail service's header. `url` is the full request URL as sent, query
// included; the method is upper-cased; difficulty <= 0 means no proof of
// work, and `progress` (may be null) watches the search when there is one. A
// search ended by ctx gives "nip13: generating proof of work took too long".
Result<std::string> Header(const Context& ctx, const SecretKey& sk, std::string_view method, std::string_view url,
                           std::int64_t difficulty, std::string_view body,
                           std::shared_ptr<MineProgress> progress = nullptr);

// The Lightning-address service's header: the method as passed, `url` the
// service base URL followed by the path with no query string, never any
// proof of work.
Result<std::string> LightningAddressHeader(const SecretKey& sk, std::string_view method, std::string_view url,
                                           std::string_view body);

}  // namespace qb::nostr
