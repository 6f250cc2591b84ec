#include "base/encoding.h"
#include "wallet/wallet.h"

namespace qb::wallet {

std::uint64_t Wallet::spentToday() {
  const std::int64_t cutoff = Now() - 24 * 60 * 60;
  std::optional<std::vector<spend>> kept;  // pruned to nothing, the list is written null again
  std::uint64_t used = 0;
  if (S.Spends) {
    for (const auto& e : *S.Spends) {
      if (e.At < cutoff) continue;
      if (!kept) kept.emplace();
      kept->push_back(e);
      // Held at 2^64 - 1 rather than wrapping: a day that full refuses all.
      if (__builtin_add_overflow(used, e.Sats, &used)) used = ~std::uint64_t{0};
    }
  }
  S.Spends = std::move(kept);
  return used;
}

Status Wallet::SetLimits(Limits limits) {
  std::lock_guard guard(mu);
  S.Limits = limits;
  return Save();
}

Status Wallet::CheckLimits(std::uint64_t amount) {
  using ull = unsigned long long;
  if (amount > S.Limits.PerPayment)
    return fail(LimitError::make(qb::sprintf(
        "payment of %llu sats exceeds the per-payment limit of %llu sats (the wallet owner can raise it with: "
        "quillbox wallet limits)",
        ull(amount), ull(S.Limits.PerPayment))));
  std::uint64_t used = spentToday();
  // amount + used, without wrapping past 2^64.
  if (used > S.Limits.PerDay || amount > S.Limits.PerDay - used)
    return fail(LimitError::make(
        qb::sprintf("payment of %llu sats would exceed the daily limit of %llu sats (%llu used in the last 24 h)",
                    ull(amount), ull(S.Limits.PerDay), ull(used))));
  return {};
}

}  // namespace qb::wallet
