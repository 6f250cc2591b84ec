// What the web interface asks of the account: the mailbox and wallet
// operations, nothing about HTTP. The server (server.h) holds one Backend
// and calls it from its request threads, so an implementation must be safe
// to call from several threads at once. mail_backend.cpp implements it over
// the account's operations (the same the commands run); tests give the
// server a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mail/client.h"
#include "mail/records.h"
#include "mailbox_wallet/mailbox_wallet.h"
#include "ops/account.h"
#include "wallet/wallet.h"

namespace qb::web {

// The wallet as the page shows it, in sats. `exists` is false before
// `wallet setup` (every other member is then empty).
struct WalletView {
  bool exists = false;
  std::uint64_t balance = 0;
  std::uint64_t collected = 0;  // Lightning-address payments collected (by collect() only)
  std::uint64_t unclaimed = 0;  // sent in bearer tokens nobody has claimed yet
  std::uint64_t locked = 0;     // sent in tokens locked to someone's key, not claimed yet
  std::uint64_t pending = 0;    // held by payments the mint has not finished
  std::string lightningAddress;
  wallet::Limits limits;
  std::string warning;
};

// An invoice of the wallet's mint being waited for.
struct FundingShown {
  std::string quote;
  std::string invoice;  // BOLT11
};

class Backend {
 public:
  virtual ~Backend() = default;

  // ---- mail
  virtual Result<mail::Mailbox> readMailbox(const Context& ctx) = 0;
  // Newest first. With `after`, only messages newer than that id; `waitSeconds`
  // > 0 holds the request until one arrives or the time passes (empty list).
  virtual Result<std::vector<mail::Message>> listMessages(const Context& ctx, std::string_view after,
                                                          std::int64_t limit, std::int64_t waitSeconds) = 0;
  virtual Result<mail::Message> readMessage(const Context& ctx, std::string_view id, bool html) = 0;
  virtual Status deleteMessage(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<mail::Alias>> listAliases(const Context& ctx) = 0;
  virtual Result<mail::Alias> createAlias(const Context& ctx, std::int64_t ttlHours, std::string_view allowFrom,
                                          std::string_view label) = 0;
  // A 402 comes back as an error that ops::paymentRequired reads.
  virtual Result<std::optional<mail::SendResult>> send(const Context& ctx, const std::vector<std::string>& to,
                                                       std::string_view subject, std::string_view text,
                                                       std::string_view paymentID) = 0;
  virtual Result<mail::InvoiceStatus> checkInvoice(const Context& ctx, std::string_view id) = 0;

  // ---- wallet: payments keep to the wallet's limits, as on the command line
  // What the wallet file holds, changing nothing.
  virtual Result<WalletView> viewWallet(const Context& ctx) = 0;
  // Collects Lightning-address payments and paid invoices, settles what an
  // interrupted operation left, then views the wallet.
  virtual Result<WalletView> collect(const Context& ctx) = 0;
  virtual Result<wallet::PayResult> payInvoice(const Context& ctx, const std::string& bolt11) = 0;
  virtual Result<wallet::SendResult> sendToken(const Context& ctx, std::uint64_t amount, const std::string& memo) = 0;
  virtual Result<mailbox_wallet::TokenReceived> receiveToken(const Context& ctx, std::string_view token) = 0;
  virtual Result<wallet::Limits> setLimits(const Context& ctx, const wallet::Limits& limits) = 0;
  // Shows an invoice for amount sats through `shown` as soon as it exists,
  // then waits for its payment (until ctx ends) and mints it.
  virtual Result<ops::InvoicePaid> fund(const Context& ctx, std::uint64_t amount,
                                        const std::function<void(const FundingShown&)>& shown) = 0;
};

// The backend over the account (which must outlive it); its wallet is
// opened per operation, so the command line keeps working beside it.
std::unique_ptr<Backend> accountBackend(const ops::Account& account);

}  // namespace qb::web
