// Sealing of message header and body to a mailbox key: "v1:" + the sealing
// party's x-only key (hex) + ":" + Base64(nonce24 ‖ ciphertext ‖ tag16),
// XChaCha20-Poly1305 under the NIP-44 v2 conversation key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "primitives.h"

namespace sandbox {

// Associated data of every sealed field. The client's open routine uses the
// same 15 bytes; changing it breaks every stored message.
inline constexpr std::string_view kSealLabel = "quillbox-seal-1";
static_assert(kSealLabel.size() == 15);

// One ephemeral key per message: header and body are sealed with the same
// sealer (and so carry the same public key), each with a fresh nonce.
class Sealer {
 public:
  // Fails (nullopt) when the recipient key is not a valid x-only point.
  static std::optional<Sealer> forRecipient(std::string_view recipient_pubkey_hex);
  ~Sealer();
  Sealer(Sealer&&) noexcept;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  Sealer& operator=(Sealer&&) = delete;

  std::string seal(std::string_view plaintext) const;
  const std::string& ephemeralPubkey() const { return eph_pub_; }

 private:
  Sealer() = default;
  Key32 key_{};
  std::string eph_pub_;
};

// NIP-44 v2 conversation key: HMAC-SHA256(key "nip44-v2", x of sk·P), P the
// even-y lift of the x-only key. nullopt for an invalid key on either side.
std::optional<Key32> conversationKey(const Key32& secret, std::string_view pubkey_hex);

}  // namespace sandbox
