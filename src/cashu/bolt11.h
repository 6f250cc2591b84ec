// Lightning invoices (BOLT #11), read only: the wallet hands invoice text to
// its mint, which pays it; the wallet decodes an invoice to learn its payment
// hash, so that it can check the preimage the mint returns as proof of
// payment. The signature is checked too, so a decoded invoice's payee is the
// node that really issued it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace qb::cashu {

// Longer invoice text is refused before decoding. Bech32's usual 90-character
// limit does not apply to invoices.
inline constexpr std::size_t kMaxInvoiceText = 8192;

struct Bolt11Invoice {
  std::string Network;  // "bc", "tb", "tbs", "bcrt" or "sb"
  // Absent: an invoice for any amount.
  std::optional<std::uint64_t> AmountMsat;
  std::uint64_t Timestamp = 0;  // Unix seconds
  Hash32 PaymentHash{};
  std::optional<Hash32> PaymentSecret;
  std::optional<std::string> Description;  // as sent; escape before showing it
  std::optional<Hash32> DescriptionHash;
  std::uint64_t Expiry = 3600;  // seconds after Timestamp
  std::uint64_t MinFinalCltvExpiry = 18;
  std::vector<std::uint8_t> Features;  // the feature field's 5-bit words, as given
  std::array<std::uint8_t, 33> Payee{};  // compressed public key of the issuing node
  bool PayeeFromTag = false;             // given by an "n" field rather than recovered

  // Whole sats, rounded up: the least a payer in sats must send. Absent
  // without an amount.
  std::optional<std::uint64_t> AmountSat() const;
  // True when the amount is not a whole number of sats.
  bool SubSatAmount() const { return AmountMsat && *AmountMsat % 1000 != 0; }
  bool ExpiredAt(std::uint64_t unix_seconds) const;
};

// Decodes and checks an invoice: bech32 checksum, known network, amount,
// tagged fields (unknown ones and known ones of the wrong length skipped),
// exactly one payment hash, and a signature that verifies against the "n"
// field or from which the payee key is recovered. "lightning:" in front and
// upper-case text are accepted.
Result<Bolt11Invoice> DecodeBolt11(std::string_view text);

// The preimage does not hash to the invoice's payment hash; test with is().
extern const Error kPreimageMismatch;

// Succeeds when SHA-256 of the preimage (64 hex characters) is the invoice's
// payment hash; kPreimageMismatch when it is not; other errors when the
// invoice or the preimage cannot be read.
Status CheckPreimage(const Bolt11Invoice& invoice, std::string_view preimage_hex);
Status CheckPreimage(std::string_view bolt11, std::string_view preimage_hex);

}  // namespace qb::cashu
