// NIP-19 bare keys: "nsec" and "npub" in bech32 (BIP-173, checksum constant 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "nostr/keys.h"

namespace qb::nostr {

// Lower-case bech32 of 8-bit data under the given human-readable part.
std::string bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t n);

// Decodes bech32 text whose human-readable part must be `hrp`, back to 8-bit
// data. Refuses a bad checksum, another prefix, mixed case, characters
// outside the alphabet, and non-zero or excess padding bits. Error texts name
// positions, never the text itself, because the text may be a secret key.
Result<Bytes> bech32Decode(std::string_view hrp, std::string_view text);

std::string encodeNsec(const SecretKey& sk);
std::string encodeNpub(const XOnlyPublicKey& pub);

// Both demand exactly 32 bytes; decodeNsec also demands a valid scalar. The
// caller puts the error in context ("bad nsec: ..." around its text).
Result<SecretKey> decodeNsec(std::string_view text);
Result<XOnlyPublicKey> decodeNpub(std::string_view text);

}  // namespace qb::nostr
