/*
 * Derives the key two parties share from one side's secret key and the other side's x-only public
 * key. The hex is parsed and lifted to a curve point, the point is multiplied by the secret, and
 * the x of the product goes through HMAC.
 */
#include "nostr/nip44.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <cstring>

#include "base/secp.h"

namespace qb::nostr {

namespace {

// NIP-44 wants the raw x coordinate; libsecp256k1's default would hash it.
int copyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

}  // namespace

Result<Hash32> conversationKey(const SecretKey& sk, std::string_view pubHex) {
  auto x = parsePublicKey(pubHex);
  if (!x) return fail(Error::wrap("nip44: ", x.error()));
  unsigned char compressed[33];
  // 0x02 selects the even y for this x.
  compressed[0] = 0x02;
  std::memcpy(compressed + 1, x->data(), 32);
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secp(), &point, compressed, sizeof compressed))
    return fail("nip44: bad public key: not on the curve");

  std::uint8_t shared[32];
  if (!secp256k1_ecdh(secp(), shared, &point, sk.bytes().data(), copyX, nullptr)) {
    wipe(shared, sizeof shared);
    return fail("nip44: key agreement failed");
  }
  // sizeof counts the closing zero byte, so 9 - 1 = 8 bytes go in.
  static constexpr char salt[] = "nip44-v2";
  HmacSha256 mac(reinterpret_cast<const std::uint8_t*>(salt), sizeof salt - 1);
  Hash32 key = mac.mac(shared, sizeof shared);
  wipe(shared, sizeof shared);
  return key;
}

}  // namespace qb::nostr
