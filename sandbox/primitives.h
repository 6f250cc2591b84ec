// The sandbox's own small toolbox. It deliberately shares nothing with the
// client's encoding, JSON, Nostr or seal code: a fault there must not be able
// to hide behind an identical fault here. Only primitives that official
// vectors pin down come from libraries (libsecp256k1, libsodium).
#pragma once

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// The process-wide libsecp256k1 context (randomised once, then only read).
const secp256k1_context* secpContext();

Key32 sha256(std::string_view data);
std::string toHex(const std::uint8_t* p, std::size_t n);
inline std::string toHex(const Key32& k) { return toHex(k.data(), k.size()); }
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
// Lower- or upper-case hex of even length; nothing else.
std::optional<Bytes> fromHex(std::string_view hex);
bool isLowerHex(std::string_view s, std::size_t len);

// Standard Base64 (RFC 4648, "+/", padding required).
std::string base64Encode(const Bytes& b);
std::optional<Bytes> base64Decode(std::string_view text);

void randomBytes(std::uint8_t* out, std::size_t n);
std::string randomHex(std::size_t bytes);

// A fresh secret key with its x-only public key (hex).
struct Keypair {
  Key32 secret;
  std::string pubkey_hex;
};
Keypair newKeypair();

// NIP-19 "npub" for a 32-byte x-only key given as hex; empty on bad input.
std::string npubFromHex(std::string_view pubkey_hex);
// The hex key of an "npub" (lower case, valid checksum); empty on bad input.
std::string hexFromNpub(std::string_view npub);

// Leading zero bits of a 32-byte id (NIP-13); 256 for all zeros.
int leadingZeroBits(const Key32& id);

// Percent-decoding of one raw path segment or query component. With
// plus_is_space, "+" decodes to a space (form encoding of query strings).
std::optional<std::string> percentDecode(std::string_view s, bool plus_is_space);

// Times: RFC 3339 in UTC with trimmed fractional seconds, and the RFC 5322
// date form mail headers use.
std::string rfc3339(std::int64_t unix_micros);
std::string rfc5322Date(std::int64_t unix_seconds);
std::int64_t nowMicros();
std::int64_t nowSeconds();

std::string toLowerAscii(std::string_view s);

// Whether a JSON text opens more than limit arrays and objects inside one
// another (brackets inside strings do not count). Checked before parsing:
// a client's body must not be able to make the sandbox recurse without end
// when it copies or writes the parsed value.
inline constexpr int kMaxJsonDepth = 512;
bool jsonNestsDeeper(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace sandbox
