// Invoice decoder fuzz target: any input either fails cleanly or gives an
// invoice whose fields keep the decoder's promises, and the payer's checks
// answer without failing on any decoded invoice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cashu/bolt11.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto inv = qb::cashu::DecodeBolt11(text);
  if (!inv) return 0;
  // A payee is always a compressed key.
  if (inv->Payee[0] != 2 && inv->Payee[0] != 3) __builtin_trap();
  // The amount in sats is the msat rounded up: sat*1000 covers msat by less
  // than 1000. Compared by division, since sat*1000 may pass 2^64.
  if (inv->AmountMsat) {
    const std::uint64_t msat = *inv->AmountMsat, sat = *inv->SatsRoundedUp();
    if (sat != msat / 1000 + (msat % 1000 != 0)) __builtin_trap();
    if (inv->SubSatAmount() != (msat % 1000 != 0)) __builtin_trap();
  }
  // The text a mint is given reads as the same invoice, and is canonical.
  if (inv->Text.size() > text.size()) __builtin_trap();
  for (char c : inv->Text)
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  auto canonical = qb::cashu::DecodeBolt11(inv->Text);
  if (!canonical || canonical->Text != inv->Text || canonical->PaymentHash != inv->PaymentHash ||
      canonical->Payee != inv->Payee || canonical->AmountMsat != inv->AmountMsat)
    __builtin_trap();
  // Decoding is deterministic.
  auto again = qb::cashu::DecodeBolt11(text);
  if (!again || again->PaymentHash != inv->PaymentHash || again->Payee != inv->Payee) __builtin_trap();
  // The payer's check: an invoice without an amount is never payable, nor
  // one past its expiry; one before its timestamp has not expired.
  for (std::int64_t now : {std::int64_t{0}, std::int64_t{1700000000}, static_cast<std::int64_t>(inv->Timestamp)}) {
    auto payable = qb::cashu::CheckPayable(*inv, now);
    if (payable && !inv->AmountMsat) __builtin_trap();
    if (payable && inv->ExpiredAt(static_cast<std::uint64_t>(now))) __builtin_trap();
    auto both = qb::cashu::DecodePayable(text, now);
    if (both.has_value() != payable.has_value()) __builtin_trap();
  }
  if (inv->Timestamp > 0 && inv->ExpiredAt(inv->Timestamp - 1)) __builtin_trap();
  auto st = qb::cashu::CheckPreimage(*inv, std::string(64, '0'));
  if (!st && !st.error().is(qb::cashu::kPreimageMismatch)) __builtin_trap();
  return 0;
}
