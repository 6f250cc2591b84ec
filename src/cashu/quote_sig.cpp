/*
 * Builds the message that authorises minting on a locked quote and signs it. A SignMintQuote call
 * assembles the preimage from the quote id and outputs, hashes it with SHA-256 and hands the
 * digest to signDigest, which both message forms share. The two forms differ only in their
 * preimage. Hex decoding can fail in the current form, so its functions return Result up to the
 * signer, while the legacy digest cannot fail.
 */
#include "cashu/quote_sig.h"

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "base/secp.h"

namespace qb::cashu {

namespace {

void appendLength(Bytes& out, std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Amount 300 is 0x012C, so n is 2 and the output is 00 00 00 02 01 2C. Amount 0 has no significant
// bytes and is written as the length 0 alone.
void appendAmount(Bytes& out, std::uint64_t amount) {
  std::uint8_t be[8];
  std::size_t n = 0;  // significant bytes; 0 for amount 0
  for (std::uint64_t v = amount; v != 0; v >>= 8) ++n;
  for (std::size_t i = 0; i < n; ++i) be[i] = static_cast<std::uint8_t>(amount >> (8 * (n - 1 - i)));
  appendLength(out, n);
  out.insert(out.end(), be, be + n);
}

Result<std::string> signDigest(std::span<const std::uint8_t, 32> secretKey, const Hash32& digest) {
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(secp(), &kp, secretKey.data())) return fail("cashu: invalid signing key");
  std::uint8_t aux[32];
  randomBytes(aux, sizeof aux);
  std::uint8_t sig[64];
  int ok = secp256k1_schnorrsig_sign32(secp(), sig, digest.data(), &kp, aux);
  // Wiped before ok is checked, so the secret key in the keypair does not stay on the stack on
  // either path.
  wipe(&kp, sizeof kp);
  if (!ok) return fail("cashu: signing failed");
  return hexEncode(sig, sizeof sig);
}

}  // namespace

Result<Bytes> mintQuotePreimage(std::string_view quote, std::span<const BlindedMessage> outputs) {
  Bytes out;
  // 33 is the size of a compressed point and 8 the longest amount, so valid points fit without
  // reallocation.
  out.reserve(kMintQuoteLabel.size() + 4 + quote.size() + outputs.size() * (4 + 8 + 4 + 33));
  out.insert(out.end(), kMintQuoteLabel.begin(), kMintQuoteLabel.end());
  appendLength(out, quote.size());
  out.insert(out.end(), quote.begin(), quote.end());
  for (const auto& o : outputs) {
    appendAmount(out, o.Amount);
    auto b = hexDecode(o.B);
    if (!b) return fail(b.error());
    appendLength(out, b->size());
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

std::string mintQuotePreimageLegacy(std::string_view quote, std::span<const BlindedMessage> outputs) {
  std::string out(quote);
  // The hex text itself is hashed, so the letter case of B_ changes this digest, and the amounts
  // are not covered.
  for (const auto& o : outputs) out += o.B;
  return out;
}

Result<Hash32> MintQuoteMessage(std::string_view quote, std::span<const BlindedMessage> outputs) {
  auto pre = mintQuotePreimage(quote, outputs);
  if (!pre) return fail(pre.error());
  return sha256(*pre);
}

Hash32 MintQuoteMessageLegacy(std::string_view quote, std::span<const BlindedMessage> outputs) {
  return sha256(mintQuotePreimageLegacy(quote, outputs));
}

Result<std::string> SignMintQuote(std::span<const std::uint8_t, 32> secretKey, std::string_view quote,
                                  std::span<const BlindedMessage> outputs) {
  auto digest = MintQuoteMessage(quote, outputs);
  if (!digest) return fail(digest.error());
  return signDigest(secretKey, *digest);
}

Result<std::string> SignMintQuoteLegacy(std::span<const std::uint8_t, 32> secretKey, std::string_view quote,
                                        std::span<const BlindedMessage> outputs) {
  return signDigest(secretKey, MintQuoteMessageLegacy(quote, outputs));
}

}  // namespace qb::cashu
