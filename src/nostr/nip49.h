// NIP-49: the account key encrypted with a password, as "ncryptsec1..." text.
// The password is normalised to NFKC, stretched with scrypt (N = 2^logN,
// r = 8, p = 1) and seals the key with XChaCha20-Poly1305; the key-security
// byte is the associated data, so changing it breaks the seal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nostr/keys.h"

namespace qb::nostr {

// Marks the one failure a reader cannot tell apart: a wrong password, a
// changed ciphertext and a changed key-security byte all fail the seal.
struct WrongPassword : ErrorDetail {};

// What the writer knows about the key's past (the key-security byte).
enum class KeySecurity : std::uint8_t {
  HandledInClear = 0x00,  // it was stored or shown in clear (e.g. a plain key file)
  NeverInClear = 0x01,    // not known to have been: made and sealed in place
  Untracked = 0x02,       // the writer does not keep track
};

inline constexpr std::uint8_t kDefaultLogN = 16;
// 2^22 blocks of 1 KiB: 4 GiB of scrypt memory, beyond any key file this
// program writes or accepts.
inline constexpr std::uint8_t kMaxLogN = 22;

inline constexpr std::string_view kNcryptsecPrefix = "ncryptsec1";
// Whether the text looks like an encrypted key (prefix only, either case).
bool isNcryptsec(std::string_view text);

struct DecryptedKey {
  SecretKey key;
  KeySecurity security;
  std::uint8_t logN;
};

// The key sealed under the password with fresh random salt and nonce.
// Refuses a logN outside 1..kMaxLogN and a password that is not UTF-8.
Result<std::string> encryptKey(const SecretKey& sk, std::string_view password, std::uint8_t logN, KeySecurity security);
// The same with the salt and nonce given (reproducible; for test vectors).
Result<std::string> encryptKeyWith(const SecretKey& sk, std::string_view password, std::uint8_t logN,
                                   KeySecurity security, const std::array<std::uint8_t, 16>& salt,
                                   const std::array<std::uint8_t, 24>& nonce);

// Opens an ncryptsec string. Errors never hold the text or the password: a
// bad string ("ncryptsec: ..."), an unknown version, a logN past kMaxLogN,
// or a failed seal, which carries WrongPassword.
Result<DecryptedKey> decryptKey(std::string_view ncryptsec, std::string_view password);

// The NFKC form of a UTF-8 password (for the front ends' own checks, e.g.
// two typings compared); refuses text that is not UTF-8.
Result<std::string> normalizePassword(std::string_view password);

}  // namespace qb::nostr
