/*
 * Turns an account key into the wallet seed, and the seed into the secret and blinding factor of
 * each output. SeedFromNostrKey gives the seed that keys a Deriver; derive then runs the same MAC
 * twice over one message whose last byte selects the result. The same seed, keyset id and counter
 * give the same pair again, so a caller must use a new counter for each output.
 */
#include "cashu/secrets.h"

#include "base/encoding.h"

namespace qb::cashu {

Seed SeedFromNostrKey(std::span<const std::uint8_t> accountKey) {
  Hash64 h =
      hmacSha512(kSeedLabel, std::string_view(reinterpret_cast<const char*>(accountKey.data()), accountKey.size()));
  Seed s(h);
  wipe(h.data(), h.size());
  return s;
}

Deriver::Deriver(std::span<const std::uint8_t> seed) : mac_(seed.data(), seed.size()) {}

Result<Derived> Deriver::derive(std::string_view keysetId, std::uint64_t counter) {
  auto id = hexDecode(keysetId);
  if (!id || id->empty() || (*id)[0] != 0x01)
    return fail(qb::sprintf("cashu: keyset %s is not a version-01 keyset", quote(keysetId).c_str()));

  // label || id bytes || counter (8 bytes big-endian) || 0x00 for the secret, 0x01 for r
  Bytes msg;
  // The 9 extra bytes are the 8-byte counter and the selector byte.
  msg.reserve(kDeriveLabel.size() + id->size() + 9);
  msg.insert(msg.end(), kDeriveLabel.begin(), kDeriveLabel.end());
  msg.insert(msg.end(), id->begin(), id->end());
  for (int shift = 56; shift >= 0; shift -= 8) msg.push_back(static_cast<std::uint8_t>(counter >> shift));
  msg.push_back(0x00);
  Hash32 secret = mac_.mac(msg.data(), msg.size());
  // Only the selector changes; the bytes before it must stay identical for both MACs.
  msg.back() = 0x01;
  Hash32 rBytes = mac_.mac(msg.data(), msg.size());

  auto r = Scalar::reduce(rBytes);
  wipe(rBytes.data(), rBytes.size());
  if (!r) {
    wipe(secret.data(), secret.size());
    return fail("cashu: r == 0");
  }
  Derived d{hexEncode(secret.data(), secret.size()), *r};
  wipe(secret.data(), secret.size());
  return d;
}

Result<Derived> DeriveV2(std::span<const std::uint8_t> seed, std::string_view keysetId, std::uint64_t counter) {
  return Deriver(seed).derive(keysetId, counter);
}

}  // namespace qb::cashu
