// The layer that ties the optional wallet to the mailbox account: where the
// wallet file, the mint and the Lightning-address service are, and the four
// wallet commands' operations. Everything else is derived from the account key.
//
// These are free functions over the mail client rather than methods of it, so
// the mail library does not depend on the wallet. Front ends reach them
// through ops::Account, which holds the four arguments they share and
// serialises the wallet operations of one process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "cashu/coinperch.h"
#include "mail/client.h"
#include "wallet/wallet.h"

namespace qb::mailbox_wallet {

inline constexpr std::string_view kSetupNote =
    "Optional convenience wallet. Anyone can pay your Lightning address; run wallet balance to collect. Back up "
    "your key file: it restores both mailbox and wallet. The mint is custodial and in beta: keep small amounts only.";

struct WalletStatus {
  std::uint64_t Balance = 0;
  std::uint64_t Collected = 0;
  std::uint64_t SentUnclaimed = 0;  // sent in bearer tokens nobody has claimed yet
  std::uint64_t SentLocked = 0;     // sent in tokens locked to someone, not claimed yet
  std::string LightningAddress;
  wallet::Limits Limits;
  std::string Warning;
  static constexpr auto json_fields() {
    return std::tuple{json::field("balance_sats", &WalletStatus::Balance),
                      json::field("collected_now_sats", &WalletStatus::Collected),
                      json::field("sent_unclaimed_sats", &WalletStatus::SentUnclaimed, json::Omit::Empty),
                      json::field("sent_locked_sats", &WalletStatus::SentLocked, json::Omit::Empty),
                      json::field("lightning_address", &WalletStatus::LightningAddress),
                      json::field("limits", &WalletStatus::Limits),
                      json::field("warning", &WalletStatus::Warning, json::Omit::Empty)};
  }
};

struct WalletSetup {
  std::string LightningAddress;
  cashu::MintUrl Mint;
  bool Locked = false;
  std::string WalletFile;
  std::optional<std::vector<std::string>> Forwarding;
  wallet::Limits Limits;
  std::string Note;
  static constexpr auto json_fields() {
    return std::tuple{json::field("lightning_address", &WalletSetup::LightningAddress),
                      json::field("mint", &WalletSetup::Mint),
                      json::field("payments_locked_to_your_key", &WalletSetup::Locked),
                      json::field("wallet_file", &WalletSetup::WalletFile),
                      json::field("also_receives_at", &WalletSetup::Forwarding, json::Omit::Empty),
                      json::field("Limits", &WalletSetup::Limits),
                      json::field("note", &WalletSetup::Note)};
  }
};

// A token received: its value, the mint's fee for taking it in, and where
// it came from (the memo is the sender's text).
struct TokenReceived {
  std::uint64_t Amount = 0;
  std::uint64_t Fee = 0;
  std::uint64_t Received = 0;
  std::uint64_t Balance = 0;
  cashu::MintUrl Mint;
  std::string Memo;
  // Set only for a token of another mint moved over Lightning: "PAID" once
  // minted here, "PENDING" while the payment is unfinished (a later
  // `wallet balance` collects it).
  std::string State;
  static constexpr auto json_fields() {
    return std::tuple{json::field("amount_sats", &TokenReceived::Amount),
                      json::field("fee_sats", &TokenReceived::Fee),
                      json::field("received_sats", &TokenReceived::Received),
                      json::field("balance_sats", &TokenReceived::Balance),
                      json::field("mint", &TokenReceived::Mint),
                      json::field("memo", &TokenReceived::Memo, json::Omit::Empty),
                      json::field("state", &TokenReceived::State, json::Omit::Empty)};
  }
};

struct SentReclaimed {
  std::uint64_t Reclaimed = 0;
  std::uint64_t Fee = 0;
  std::uint64_t Claimed = 0;
  std::uint64_t Balance = 0;
  std::uint64_t Locked = 0;  // locked to their receivers until LockedUntil
  std::string LockedUntil;   // RFC 3339, UTC; empty when nothing waits
  static constexpr auto json_fields() {
    return std::tuple{json::field("reclaimed_sats", &SentReclaimed::Reclaimed),
                      json::field("fee_sats", &SentReclaimed::Fee),
                      json::field("claimed_by_receivers_sats", &SentReclaimed::Claimed),
                      json::field("balance_sats", &SentReclaimed::Balance),
                      json::field("still_locked_sats", &SentReclaimed::Locked, json::Omit::Empty),
                      json::field("locked_until", &SentReclaimed::LockedUntil, json::Omit::Empty)};
  }
};

struct Restored {
  std::uint64_t restored = 0;
  std::uint64_t balance = 0;
};

// Where the wallet lives and the services it uses, as the caller's
// configuration gives them (the front end reads QUILLBOX_WALLET_FILE,
// QUILLBOX_MINT and QUILLBOX_COINPERCH_URL, with the built-in defaults).
struct Places {
  std::string WalletFile;
  cashu::MintUrl Mint;
  std::string CoinperchURL;  // no trailing "/"
  // Where the keys of the mint's keysets are kept between commands (the
  // user's cache folder for quillbox); empty: not kept.
  std::string CacheDir;
};

// The operating-system seams of this layer, replaceable in tests. The mail
// service is reached through the mail client's own transport.
struct Options {
  FileSystem* fs = nullptr;                  // the wallet file; null: the operating system
  std::function<std::int64_t()> now;         // Unix seconds; null: the system clock
  std::shared_ptr<HttpTransport> transport;  // the mint and the Lightning-address service; null: the process-wide one
};

// The Lightning-address client, signing with the account key.
cashu::Coinperch Coinperch(const mail::Client& c, const Places& p, const Options& o = {});
std::string CoinperchAddress(const mail::Client& c, const Places& p);
Result<std::unique_ptr<wallet::Wallet>> OpenWallet(const mail::Client& c, const Places& p, const Options& o = {});
bool IsNoWallet(const Error& err);

Result<WalletSetup> SetupWallet(const mail::Client& c, const Places& p, const Context& ctx, bool forward,
                                const Options& o = {});
Result<WalletStatus> WalletBalance(const mail::Client& c, const Places& p, const Context& ctx, const Options& o = {});
Result<wallet::PayResult> PayInvoice(const mail::Client& c, const Places& p, const Context& ctx,
                                     const std::string& bolt11, const Options& o = {});
// The same, refused (after the mint's quote, before anything is spent) when
// it would take more than maxSpend sats with its fees.
Result<wallet::PayResult> PayInvoiceWithin(const mail::Client& c, const Places& p, const Context& ctx,
                                           const std::string& bolt11, std::uint64_t maxSpend, const Options& o = {});
// How a token is made: its form, and whom it is for.
struct SendOptions {
  cashu::TokenVersion version = cashu::TokenVersion::V4;
  // Empty: a bearer token. Otherwise the one who alone may take it in: an
  // npub, "npub1...@domain", or a key in hex (64 digits x-only, 66
  // compressed). The sender can take it back after refundAfter seconds.
  std::string lockTo;
  std::int64_t refundAfter = wallet::kDefaultRefundAfter;
  // Refused when the token and its fee would take more than this.
  std::optional<std::uint64_t> maxSpend;
};
// A token of amount sats; the wallet collects incoming payments first when
// its balance is short. A bad recipient is refused before the wallet opens.
Result<wallet::SendResult> SendToken(const mail::Client& c, const Places& p, const Context& ctx, std::uint64_t amount,
                                     const std::string& memo, const SendOptions& so = {}, const Options& o = {});
// Takes in a token of the wallet's own mint (any other mint is refused
// without a request to it); a token locked to the account key is signed
// for, one locked to another key refused without a request.
struct ReceiveOptions {
  // A token of another mint is melted there into an invoice of the wallet's
  // own mint, which is then minted; without it such a token is refused.
  bool mintSwap = false;
  // Told what the move costs before anything is spent.
  std::function<void(const wallet::MintSwapPlan&)> onPlan;
};
Result<TokenReceived> ReceiveToken(const mail::Client& c, const Places& p, const Context& ctx,
                                   std::string_view tokenText, const ReceiveOptions& opts = {}, const Options& o = {});
// Stops asking about a paid quote the wallet could not collect (money owed
// that the user gives up on, or takes up with the mint's operator): a
// recorded invoice, or a Lightning-address payment, by its quote id.
struct QuoteForgotten {
  std::string Quote;
  bool Forgotten = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("quote", &QuoteForgotten::Quote),
                      json::field("forgotten", &QuoteForgotten::Forgotten)};
  }
};
Result<QuoteForgotten> ForgetQuote(const mail::Client& c, const Places& p, const Context& ctx,
                                   const std::string& quoteID, const Options& o = {});
Result<SentReclaimed> ReclaimSent(const mail::Client& c, const Places& p, const Context& ctx, const Options& o = {});
Result<Restored> RestoreWallet(const mail::Client& c, const Places& p, const Context& ctx, const Options& o = {});

}  // namespace qb::mailbox_wallet
