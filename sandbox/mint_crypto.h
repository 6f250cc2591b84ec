// The mint's side of the Cashu blind signatures and its check of signed mint
// requests, written for the sandbox. Hashing to the curve is the one piece
// taken from the client's library: official vectors pin it, so a shared
// fault there would show up in those vectors first.
#pragma once

#include <secp256k1.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "primitives.h"

namespace sandbox {

using Point = secp256k1_pubkey;

// SEC1 hex (33 bytes with prefix 02/03, or 65 with 04), either letter case.
std::optional<Point> parsePoint(std::string_view hex);
// 33-byte compressed form, 66 lower-case characters.
std::string pointHex(const Point& p);

// A scalar in [1, n-1] from the system's random source.
Key32 newScalar();
Point mulBase(const Key32& k);                   // k·G
Point mulPoint(const Key32& k, const Point& p);  // k·P

// hash_to_curve over the bytes of the secret's text (its UTF-8 form), which
// is how the wallets hash their hex secrets. nullopt when no point is found.
std::optional<Point> hashSecret(std::string_view secret);

// One output as a signed mint request covers it: the amount and B_ as sent.
struct QuoteSigOutput {
  std::uint64_t amount = 0;
  std::string b;  // hex text as it came in
};

// The mint's proof that C_ = a·B_ was made with the key a of A = a·G
// (discrete-log equality), e and s as 64 lower-case hex characters. The
// nonce is derived, not drawn: HMAC-SHA256 keyed with a over
// "Cashu_DLEQ_R_v1" || A || B_ || C_ (uncompressed, 65 bytes each) || a
// counter byte, the first counter whose value is a valid scalar. So the same
// signature always gets the same proof, and no random source can leak a.
struct Dleq {
  std::string e, s;
};
Dleq proveDleq(const Key32& a, const Point& A, const Point& B_, const Point& C_);

// "Cashu_MintQuoteSig_v1", then length-prefixed (4 bytes, big-endian) quote
// id, and per output the minimal big-endian amount and the decoded B_, each
// length-prefixed; SHA-256 of it all. nullopt when a B_ is not hex.
std::optional<Key32> quoteSigDigest(std::string_view quote, const std::vector<QuoteSigOutput>& outputs);
// The older form: SHA-256 of the quote id followed by each B_'s hex text.
Key32 quoteSigDigestLegacy(std::string_view quote, const std::vector<QuoteSigOutput>& outputs);

// The x-only key of a NUT-20 quote key: 33-byte compressed (as NUT-20 gives
// it) or 32-byte x-only hex (a Nostr key, as the Lightning-address service
// has it). nullopt for anything else.
std::optional<Key32> xonlyKey(std::string_view text);

// BIP-340 verification of a 128-hex signature by an x-only key.
bool verifySchnorr(const Key32& xonly_pubkey, const Key32& digest, std::string_view signature_hex);

}  // namespace sandbox
