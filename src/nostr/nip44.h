// NIP-44 version 2 conversation key, the key of the mail service's sealed fields.
#pragma once

#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "nostr/keys.h"

namespace qb::nostr {

// HMAC-SHA256(key "nip44-v2", x of sk * P), where P is the even-y point with
// x-only key `pubHex`. Refuses a public key that is not 64 hex digits of a
// curve point.
Result<Hash32> conversationKey(const SecretKey& sk, std::string_view pubHex);

}  // namespace qb::nostr
