// Operations that only look: what a front end shows without changing
// anything (no collection, no settling, no request to the mint), and the
// long poll that keeps a live list of messages current.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mail/records.h"
#include "ops/account.h"
#include "wallet/wallet.h"

namespace qb::ops {

// The wallet file as it stands. Exists is false before `wallet setup`.
struct WalletLook {
  bool Exists = false;
  std::uint64_t Balance = 0;
  std::uint64_t SentUnclaimed = 0;  // sent in bearer tokens nobody has claimed yet
  std::uint64_t SentLocked = 0;     // sent in tokens locked to someone's key, not claimed yet
  std::uint64_t Pending = 0;        // held by payments the mint has not finished
  std::string LightningAddress;
  wallet::Limits Limits;
  std::string Warning;
  static constexpr auto json_fields() {
    return std::tuple{json::field("exists", &WalletLook::Exists),
                      json::field("balance_sats", &WalletLook::Balance),
                      json::field("sent_unclaimed_sats", &WalletLook::SentUnclaimed),
                      json::field("sent_locked_sats", &WalletLook::SentLocked),
                      json::field("pending_sats", &WalletLook::Pending),
                      json::field("lightning_address", &WalletLook::LightningAddress),
                      json::field("limits", &WalletLook::Limits),
                      json::field("warning", &WalletLook::Warning, json::Omit::Empty)};
  }
};

Result<WalletLook> LookAtWallet(const Account& account);

// Messages newer than `after`, newest first; with waitSeconds > 0 the
// service holds the request until one arrives or the time passes (empty).
Result<std::vector<mail::Message>> NewMessages(const Account& account, const Context& ctx, std::string_view after,
                                               std::int64_t limit, std::int64_t waitSeconds);

// The state of an invoice the service asked to be paid (by its payment id).
Result<mail::InvoiceStatus> InvoiceState(const Account& account, const Context& ctx, std::string_view id);

}  // namespace qb::ops
