// Sealed fields: header and body values that the mail service encrypts to the
// mailbox key. A sealed string is "v1:", the sealing party's x-only public key
// as 64 hex characters, ":", and standard Base64 of nonce(24) ‖ ciphertext ‖
// tag(16); the cipher is XChaCha20-Poly1305 keyed directly with the NIP-44 v2
// conversation key of the account key and that public key.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "nostr/keys.h"

namespace qb::seal {

// Associated data of every sealed field. The sealing side uses the same bytes:
// changing them makes every stored message unreadable.
inline constexpr std::string_view kLabel = "quillbox-seal-1";
static_assert(kLabel.size() == 15);

// Prefix, key length, split, Base64 or minimum length wrong. One value, so
// callers can ask err.is(ErrMalformed).
inline const Error ErrMalformed{"seal: malformed ciphertext"};
// Wrong key, altered data, or a payload too short to hold a tag.
inline const Error ErrAuthentication{"chacha20poly1305: message authentication failed"};

// Opens one sealed string with the account secret key. Key-agreement failures
// (public key not hex or not on the curve) are returned as the NIP-44 code
// reports them.
Result<std::string> Open(const nostr::SecretKey& sk, std::string_view sealed);

// Opens many sealed strings with one account key, computing the conversation
// key once per sealing public key (header and body of a message share one,
// and a listing may repeat them). Keeps a reference to the key: it must
// outlive the opener. Not for concurrent use.
class Opener {
 public:
  explicit Opener(const nostr::SecretKey& sk) : sk_(sk) {}
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  Result<std::string> open(std::string_view sealed);

  // Agrees the keys of many sealed strings at once, on every processor: a
  // listing usually carries one sealing key per message, and each agreement
  // is a scalar multiplication. Strings that would fail are skipped here;
  // open() reports their errors in order.
  void prepare(const std::vector<std::string_view>& sealed);

 private:
  const nostr::SecretKey& sk_;
  std::unordered_map<std::string, Hash32> keys_;
};

}  // namespace qb::seal
