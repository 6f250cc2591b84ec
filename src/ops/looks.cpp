/*
 * Gathers a wallet's figures into one snapshot, and passes message and invoice queries through the
 * account's client, handing their errors back unchanged.
 */
#include "ops/looks.h"

#include <algorithm>

#include "mailbox_wallet/mailbox_wallet.h"

namespace qb::ops {

namespace mw = mailbox_wallet;

Result<WalletLook> LookAtWallet(const Account& account) {
  auto w = mw::OpenWallet(account.client(), account.places());
  if (!w) {
    // An account without a wallet is an answer, not a failure: the default look has Exists false
    // and zero amounts.
    if (mw::IsNoWallet(w.error())) return WalletLook{};
    return std::unexpected(w.error());
  }
  // SentLocked is filled first because SentUnclaimed is derived from it: 100 unclaimed with 30
  // locked leaves 70, and the min stops the unsigned subtraction at 0.
  WalletLook look{.Exists = true,
                  .Balance = (*w)->Balance(),
                  .SentLocked = (*w)->SentLocked(),
                  .LightningAddress = mw::CoinperchAddress(account.client(), account.places()),
                  .Limits = (*w)->state().Limits};
  // As the balance command counts them: locked tokens apart from bearer ones.
  look.SentUnclaimed = (*w)->SentUnclaimed() - std::min((*w)->SentUnclaimed(), look.SentLocked);
  // Only buckets whose key has the third part of splitPending set count as pending; null buckets
  // are skipped.
  for (const auto& [key, bucket] : (*w)->state().Proofs) {
    if (!std::get<2>(wallet::splitPending(key)) || !bucket) continue;
    for (const auto& p : *bucket) look.Pending += p.Amount;
  }
  for (const auto& note : (*w)->Warnings()) look.Warning += (look.Warning.empty() ? "" : "; ") + note;
  return look;
}

Result<std::vector<mail::Message>> NewMessages(const Account& account, const Context& ctx, std::string_view after,
                                               std::int64_t limit, std::int64_t waitSeconds) {
  auto r = account.client().Messages(ctx, after, limit, waitSeconds);
  if (!r) return std::unexpected(r.error());
  // A reply without a list becomes an empty one, so callers see an error only when the request
  // failed.
  return r->value_or(std::vector<mail::Message>{});
}

Result<mail::InvoiceStatus> InvoiceState(const Account& account, const Context& ctx, std::string_view id) {
  return account.client().InvoiceStatus(ctx, id);
}

}  // namespace qb::ops
