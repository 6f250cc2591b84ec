// Lightning invoices (BOLT #11), read only: the wallet hands invoice text to
// its mint, which pays it. Before that it reads the invoice itself, because
// the mint's quote is only the mint's word: the amount to pay, the payment
// hash that the mint's preimage must fit, and whether the invoice can be paid
// at all come from the invoice. The signature is checked too, so a decoded
// invoice's payee is the node that really issued it.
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
  // The invoice as a mint is to be given it: white space around it, a
  // "lightning:" prefix and upper case taken away.
  std::string Text;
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
  std::vector<std::uint8_t> Features;    // the feature field's 5-bit words, as given
  std::array<std::uint8_t, 33> Payee{};  // compressed public key of the issuing node
  bool PayeeFromTag = false;             // given by an "n" field rather than recovered

  // Whole sats, rounded up: the least a payer in sats must send. Absent
  // without an amount.
  std::optional<std::uint64_t> SatsRoundedUp() const;
  // True when the amount is not a whole number of sats.
  bool SubSatAmount() const { return AmountMsat && *AmountMsat % 1000 != 0; }
  bool ExpiredAt(std::uint64_t unix_seconds) const;
};

// Decodes and checks an invoice: bech32 checksum, one letter case, known
// network, amount and multiplier, tagged fields (unknown ones and known ones
// of the wrong length skipped), exactly one well-formed payment hash, and a
// signature that verifies against the "n" field or from which the payee key
// is recovered. White space around the text and "lightning:" in front are
// accepted.
Result<Bolt11Invoice> DecodeBolt11(std::string_view text);

// What a payer checks beyond a well-formed invoice, at Unix time `now`: an
// amount (this wallet pays no invoice that leaves the amount to it), a
// payment secret, no feature required that is unknown here, and not expired.
// The error names what is wrong.
Status CheckPayable(const Bolt11Invoice& invoice, std::int64_t now);
// DecodeBolt11, then CheckPayable.
Result<Bolt11Invoice> DecodePayable(std::string_view text, std::int64_t now);

// The preimage does not hash to the invoice's payment hash; test with is().
extern const Error kPreimageMismatch;

// Succeeds when SHA-256 of the preimage (64 hex characters) is the invoice's
// payment hash; kPreimageMismatch when it is not; other errors when the
// invoice or the preimage cannot be read.
Status CheckPreimage(const Bolt11Invoice& invoice, std::string_view preimage_hex);
Status CheckPreimage(std::string_view bolt11, std::string_view preimage_hex);

}  // namespace qb::cashu
