/*
 * Seals a secret key under a password and opens it again, through one fixed 91-byte payload
 * carried as bech32 text. Both directions share stretch, which normalises the password and runs
 * scrypt, so the same password, salt and logN give the same symmetric key. encryptKeyWith writes
 * the fields in the order in which decryptKey reads them, and the costly scrypt step runs only
 * after the size, version, logN and key-security byte have passed their checks.
 */
#include "nostr/nip49.h"

#include <sodium.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdlib>

#include "base/crypto.h"
#include "nostr/nip19.h"

namespace qb::nostr {

namespace {

constexpr std::uint8_t kVersion = 0x02;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 24;
// 32 key bytes plus the 16-byte Poly1305 tag; with the other fields the payload comes to 1 + 1 +
// 16 + 24 + 1 + 48 = 91 bytes.
constexpr std::size_t kSealedLen = 32 + 16;
// version, logN, salt, nonce, key security, sealed key and tag.
constexpr std::size_t kPayloadLen = 1 + 1 + kSaltLen + kNonceLen + 1 + kSealedLen;

// A 32-byte buffer wiped when it goes, for the stretched password.
struct SymmetricKey {
  std::array<std::uint8_t, 32> k{};
  ~SymmetricKey() { sodium_memzero(k.data(), k.size()); }
};

// scrypt over the NFKC form of the password.
Result<SymmetricKey> stretch(std::string_view password, const std::uint8_t* salt, std::uint8_t logN) {
  auto normal = normalizePassword(password);
  if (!normal) return std::unexpected(normal.error());
  SymmetricKey out;
  std::string& p = *normal;
  // Callers check logN first, since a shift by 64 or more is undefined. The default logN 16 gives
  // N = 65536, which at r = 8 costs 64 MiB.
  const int rc =
      crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(p.data()), p.size(), salt, kSaltLen,
                                            std::uint64_t{1} << logN, 8, 1, out.k.data(), out.k.size());
  // Wiped before rc is looked at, so the failure path wipes it too.
  sodium_memzero(p.data(), p.size());
  if (rc != 0) return fail(sprintf("ncryptsec: scrypt with LOG_N %u failed (not enough memory?)", unsigned{logN}));
  return out;
}

// scrypt needs N above 1, so logN 0 (N = 1) is refused.
bool validLogN(std::uint8_t logN) { return logN >= 1 && logN <= kMaxLogN; }

}  // namespace

bool isNcryptsec(std::string_view text) {
  if (text.size() < kNcryptsecPrefix.size()) return false;
  for (std::size_t i = 0; i < kNcryptsecPrefix.size(); ++i) {
    char c = text[i];
    // bech32 may be all upper case, so letters are folded; mixed case passes here and is refused
    // by bech32Decode.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kNcryptsecPrefix[i]) return false;
  }
  return true;
}

Result<std::string> normalizePassword(std::string_view password) {
  // The normaliser would take stray bytes as they come; the same typed
  // password must give the same key everywhere, so they are refused.
  if (u8_check(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()) != nullptr)
    return fail("the password is not valid UTF-8 text");
  std::size_t len = 0;
  // With no result buffer given, the normaliser allocates one, which is wiped and freed below once
  // copied.
  std::uint8_t* out = u8_normalize(UNINORM_NFKC, reinterpret_cast<const std::uint8_t*>(password.data()),
                                   password.size(), nullptr, &len);
  if (out == nullptr) return fail("the password is not valid UTF-8 text");
  std::string s(reinterpret_cast<const char*>(out), len);
  sodium_memzero(out, len);
  std::free(out);
  return s;
}

Result<std::string> encryptKeyWith(const SecretKey& sk, std::string_view password, std::uint8_t logN,
                                   KeySecurity security, const std::array<std::uint8_t, 16>& salt,
                                   const std::array<std::uint8_t, 24>& nonce) {
  if (!validLogN(logN)) return fail(sprintf("LOG_N %u is outside 1..%u", unsigned{logN}, unsigned{kMaxLogN}));
  auto key = stretch(password, salt.data(), logN);
  if (!key) return std::unexpected(key.error());
  std::array<std::uint8_t, kPayloadLen> payload{};
  std::size_t at = 0;
  payload[at++] = kVersion;
  payload[at++] = logN;
  std::copy(salt.begin(), salt.end(), payload.begin() + at);
  at += kSaltLen;
  std::copy(nonce.begin(), nonce.end(), payload.begin() + at);
  at += kNonceLen;
  // The byte is both stored in clear and fed to the tag, so decryptKey can read it before opening
  // the seal.
  const auto ad = static_cast<std::uint8_t>(security);
  payload[at++] = ad;
  unsigned long long sealedLen = 0;
  // at is 43 here, so the 48 sealed bytes fill the payload exactly.
  crypto_aead_xchacha20poly1305_ietf_encrypt(payload.data() + at, &sealedLen, sk.bytes().data(), sk.bytes().size(), &ad,
                                             1, nullptr, nonce.data(), key->k.data());
  return bech32Encode("ncryptsec", payload.data(), payload.size());
}

Result<std::string> encryptKey(const SecretKey& sk, std::string_view password, std::uint8_t logN,
                               KeySecurity security) {
  std::array<std::uint8_t, 16> salt;
  std::array<std::uint8_t, 24> nonce;
  randomBytes(salt.data(), salt.size());
  randomBytes(nonce.data(), nonce.size());
  return encryptKeyWith(sk, password, logN, security, salt, nonce);
}

Result<DecryptedKey> decryptKey(std::string_view ncryptsec, std::string_view password) {
  auto raw = bech32Decode("ncryptsec", ncryptsec);
  if (!raw) return fail(Error::wrap("ncryptsec: ", raw.error()));
  const Bytes& p = *raw;
  // The fixed offsets below rest on this exact length: salt at 2, nonce at 18, key-security byte
  // at 42, sealed key at 43.
  if (p.size() != kPayloadLen) return fail(sprintf("ncryptsec: %zu bytes, not %zu", p.size(), kPayloadLen));
  if (p[0] != kVersion) return fail(sprintf("ncryptsec: version %u is not known (only 2 is)", unsigned{p[0]}));
  const std::uint8_t logN = p[1];
  // Checked before stretch, because this byte comes from the text and sets how much memory scrypt
  // takes.
  if (!validLogN(logN))
    return fail(sprintf("ncryptsec: LOG_N %u is outside 1..%u", unsigned{logN}, unsigned{kMaxLogN}));
  const std::uint8_t* salt = p.data() + 2;
  const std::uint8_t* nonce = salt + kSaltLen;
  const std::uint8_t ad = nonce[kNonceLen];
  const std::uint8_t* sealed = nonce + kNonceLen + 1;
  // Any byte is sealed into the tag; only the three defined ones name a state.
  if (ad > 0x02) return fail(sprintf("ncryptsec: key-security byte %u is not defined", unsigned{ad}));
  auto key = stretch(password, salt, logN);
  if (!key) return std::unexpected(key.error());
  std::array<std::uint8_t, 32> plain{};
  unsigned long long plainLen = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainLen, nullptr, sealed, kSealedLen, &ad,
                                                            1, nonce, key->k.data());
  if (rc != 0) return fail(Error("wrong password", std::make_shared<WrongPassword>()));
  auto sk = SecretKey::fromBytes(plain.data(), plain.size());
  // fromBytes can refuse the bytes, so the wipe comes before its result is looked at.
  sodium_memzero(plain.data(), plain.size());
  if (!sk) return fail(Error::wrap("ncryptsec: ", sk.error()));
  return DecryptedKey{std::move(*sk), static_cast<KeySecurity>(ad), logN};
}

}  // namespace qb::nostr
