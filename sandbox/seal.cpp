/*
 * Encrypts text to a recipient's public key. Sealer::forRecipient() makes an ephemeral key pair,
 * conversationKey() combines its secret with the recipient's key into one symmetric key, and
 * seal() uses that key for each text. The ephemeral secret is wiped once the key is derived, and
 * the sealer's own key when it is moved from or destroyed.
 */
#include "seal.h"

#include <secp256k1_ecdh.h>
#include <sodium.h>

#include <cstring>

namespace sandbox {

namespace {

// secp256k1_ecdh hashes the shared point by default; NIP-44 wants the raw x.
int copyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

}  // namespace

std::optional<Key32> conversationKey(const Key32& secret, std::string_view pubkey_hex) {
  if (pubkey_hex.size() != 64) return std::nullopt;
  auto x = fromHex(pubkey_hex);
  if (!x) return std::nullopt;
  std::uint8_t compressed[33];
  // An x-only key carries no sign, so 0x02 selects the point with even y. Parsing fails when no
  // curve point has this x.
  compressed[0] = 0x02;
  std::memcpy(compressed + 1, x->data(), 32);
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secpContext(), &point, compressed, sizeof compressed)) return std::nullopt;
  std::uint8_t shared_x[32];
  if (!secp256k1_ecdh(secpContext(), shared_x, &point, secret.data(), copyX, nullptr)) return std::nullopt;
  static constexpr std::string_view salt = "nip44-v2";
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_auth_hmacsha256_update(&st, shared_x, sizeof shared_x);
  Key32 key;
  crypto_auth_hmacsha256_final(&st, key.data());
  sodium_memzero(shared_x, sizeof shared_x);
  sodium_memzero(&st, sizeof st);
  return key;
}

std::optional<Sealer> Sealer::forRecipient(std::string_view recipient_pubkey_hex) {
  Keypair eph = newKeypair();
  auto key = conversationKey(eph.secret, recipient_pubkey_hex);
  sodium_memzero(eph.secret.data(), eph.secret.size());
  if (!key) return std::nullopt;
  Sealer s;
  s.key_ = *key;
  s.eph_pub_ = eph.pubkey_hex;
  sodium_memzero(key->data(), key->size());
  return s;
}

Sealer::Sealer(Sealer&& o) noexcept : key_(o.key_), eph_pub_(std::move(o.eph_pub_)) {
  // An array member is copied, not moved, so the source would otherwise keep a second copy of the
  // key.
  sodium_memzero(o.key_.data(), o.key_.size());
}

Sealer::~Sealer() { sodium_memzero(key_.data(), key_.size()); }

std::string Sealer::seal(std::string_view plaintext) const {
  constexpr std::size_t nonce_len = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  static_assert(nonce_len == 24);
  // One buffer takes the nonce and, behind it, ciphertext and tag: 5 bytes of text need 24 + 5 +
  // 16 = 45. The nonce must travel along because opening needs it.
  Bytes payload(nonce_len + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randomBytes(payload.data(), nonce_len);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(payload.data() + nonce_len, &written,
                                             reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                                             reinterpret_cast<const unsigned char*>(kSealLabel.data()),
                                             kSealLabel.size(), nullptr, payload.data(), key_.data());
  payload.resize(nonce_len + written);
  return "v1:" + eph_pub_ + ":" + base64Encode(payload);
}

}  // namespace sandbox
