/*
 * Decides whether a payment may go ahead by testing it against an optional cap, the per-payment
 * limit and what is left of the daily limit. The daily figure comes from the recorded spends of
 * the last 24 hours, a window that moves with the clock instead of restarting at midnight.
 * Counting also prunes older entries from the state it is given, in memory only.
 */
#include "base/encoding.h"
#include "wallet/wallet.h"

namespace qb::wallet {

std::uint64_t Wallet::spentToday() { return spentToday(S); }

std::uint64_t Wallet::spentToday(State& st) const {
  const std::int64_t cutoff = Now() - 24 * 60 * 60;
  std::optional<std::vector<spend>> kept;  // pruned to nothing, the list is written null again
  std::uint64_t used = 0;
  if (st.Spends) {
    for (const auto& e : *st.Spends) {
      // A spend exactly 24 hours old still counts.
      if (e.At < cutoff) continue;
      if (!kept) kept.emplace();
      kept->push_back(e);
      // Held at 2^64 - 1 rather than wrapping: a day that full refuses all.
      if (__builtin_add_overflow(used, e.Sats, &used)) used = ~std::uint64_t{0};
    }
  }
  st.Spends = std::move(kept);
  return used;
}

Status Wallet::SetLimits(Limits limits) {
  std::lock_guard guard(mu);
  State next = S;
  next.Limits = limits;
  return commit(next);
}

Status Wallet::CheckLimits(std::uint64_t amount) { return checkLimits(S, amount); }

Status Wallet::checkLimits(State& st, std::uint64_t amount) const {
  using ull = unsigned long long;
  if (SpendCap && amount > *SpendCap)
    return fail(LimitError::make(qb::sprintf(
        "this payment would take %llu sats with its fees, more than the %llu sats it was allowed; nothing was paid",
        ull(amount), ull(*SpendCap))));
  if (amount > st.Limits.PerPayment)
    return fail(LimitError::make(qb::sprintf(
        "payment of %llu sats exceeds the per-payment limit of %llu sats (the wallet owner can raise it with: "
        "quillbox wallet limits)",
        ull(amount), ull(st.Limits.PerPayment))));
  // With a limit of 1000 and 700 used, 300 passes and 301 is refused. Testing `used` first keeps
  // the subtraction from wrapping when the limit was lowered below it.
  std::uint64_t used = spentToday(st);
  // amount + used, without wrapping past 2^64.
  if (used > st.Limits.PerDay || amount > st.Limits.PerDay - used)
    return fail(LimitError::make(
        qb::sprintf("payment of %llu sats would exceed the daily limit of %llu sats (%llu used in the last 24 h)",
                    ull(amount), ull(st.Limits.PerDay), ull(used))));
  return {};
}

}  // namespace qb::wallet
