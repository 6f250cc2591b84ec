// Invoice decoder fuzz target: any input either fails cleanly or gives an
// invoice whose fields keep the decoder's promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cashu/bolt11.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto inv = qb::cashu::DecodeBolt11(text);
  if (!inv) return 0;
  // A payee is always a compressed key; the amount in sats covers the msat.
  if (inv->Payee[0] != 2 && inv->Payee[0] != 3) __builtin_trap();
  if (inv->AmountMsat && *inv->AmountSat() * 1000 < *inv->AmountMsat) __builtin_trap();
  // Decoding is deterministic and the preimage check answers without failing
  // on the invoice itself.
  auto again = qb::cashu::DecodeBolt11(text);
  if (!again || again->PaymentHash != inv->PaymentHash || again->Payee != inv->Payee) __builtin_trap();
  auto st = qb::cashu::CheckPreimage(*inv, std::string(64, '0'));
  if (!st && !st.error().is(qb::cashu::kPreimageMismatch)) __builtin_trap();
  return 0;
}
