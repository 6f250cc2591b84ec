// Signatures on mint quotes that the Lightning-address service locked to the
// account key. The current message form is length-prefixed; the legacy form
// (quote id and the B_ texts run together) is kept for mints that refuse the
// current one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "cashu/records.h"

namespace qb::cashu {

inline constexpr std::string_view kMintQuoteLabel = "Cashu_MintQuoteSig_v1";
static_assert(kMintQuoteLabel.size() == 21);

// label || len32(quote) || quote || for each output: len32(amount) || amount
// as minimal big-endian bytes || len32(B_) || B_ decoded. Lengths are 4-byte
// big-endian. A B_ that is not hex fails with the hex decoder's error.
Result<Bytes> mintQuotePreimage(std::string_view quote, std::span<const BlindedMessage> outputs);
// quote || each B_ as its hex characters.
std::string mintQuotePreimageLegacy(std::string_view quote, std::span<const BlindedMessage> outputs);

// SHA-256 of the preimages above.
Result<Hash32> MintQuoteMessage(std::string_view quote, std::span<const BlindedMessage> outputs);
Hash32 MintQuoteMessageLegacy(std::string_view quote, std::span<const BlindedMessage> outputs);

// BIP-340 signature over the digest with the account's secret key, as 128
// lower-case hex characters. Nonces use fresh random auxiliary data, so two
// signatures of one digest differ; both verify.
Result<std::string> SignMintQuote(std::span<const std::uint8_t, 32> secretKey, std::string_view quote,
                                  std::span<const BlindedMessage> outputs);
Result<std::string> SignMintQuoteLegacy(std::span<const std::uint8_t, 32> secretKey, std::string_view quote,
                                        std::span<const BlindedMessage> outputs);

}  // namespace qb::cashu
