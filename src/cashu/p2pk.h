// Proofs locked to a key: the well-known secret of kind "P2PK" (its JSON
// text is the proof's secret), and the witness that spends it. The wallet
// makes locks for others and signs the locks made for its own key; it takes
// only the plain form (signatures on the inputs, one key enough) and names
// every other form as unsupported rather than guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace qb::cashu {

inline constexpr std::string_view kSigInputs = "SIG_INPUTS";

// A lock as its secret states it. Keys are compressed points, 66 lower-case
// hex characters; only their x coordinate counts for a signature.
struct P2PKLock {
  std::string Nonce;
  std::string Data;                      // the main key
  std::string SigFlag{kSigInputs};       // "SIG_INPUTS" or "SIG_ALL"
  std::optional<std::int64_t> Locktime;  // Unix seconds
  std::vector<std::string> Pubkeys;      // further main keys
  std::uint64_t NSigs = 1;               // of Data + Pubkeys
  std::vector<std::string> Refund;       // keys that may sign once Locktime has passed
  std::uint64_t NSigsRefund = 1;
};

// Whether a secret is a spending condition (a JSON array) and not a plain
// random secret.
bool IsConditionSecret(std::string_view secret);

// Reads a condition secret. Another kind (hash locks, say) is "not
// supported"; a malformed one (a tag given twice, a threshold above the keys
// there are, a key that is no point) is refused as unspendable.
Result<P2PKLock> ParseP2PK(std::string_view secret);

// The secret text of a lock to `data` with signatures on the inputs, a
// locktime and one refund key, in that tag order.
std::string LockedSecret(std::string_view nonce, std::string_view data, std::int64_t locktime, std::string_view refund);

// What a witness signature signs: SHA-256 of the secret text exactly as it
// stands (not of a re-serialisation).
Hash32 WitnessMessage(std::string_view secret);

// The witness text {"signatures":["<128 hex>"]}: a BIP-340 signature over
// WitnessMessage(secret).
Result<std::string> SignWitness(std::span<const std::uint8_t, 32> secretKey, std::string_view secret);

// The key a lock names for a recipient given as an npub, 64 hex digits of a
// Nostr key, 66 of a compressed key, or "npub1...@domain": a Nostr key
// becomes "02" + x, since a signature is checked against x alone.
Result<std::string> LockKey(std::string_view recipient);

// Whether a lock key (either prefix) is the x-only key `x` (64 hex).
bool SameXOnly(std::string_view lockKey, std::string_view x);

// The npub of a lock key, for messages; the key itself when it is no point.
std::string LockKeyNpub(std::string_view lockKey);

}  // namespace qb::cashu
