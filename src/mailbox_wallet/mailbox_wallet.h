// The layer that ties the optional wallet to the mailbox account: where the
// wallet file, the mint and the Lightning-address service are, and the four
// wallet commands' operations. Everything else is derived from the account key.
//
// These are free functions over the mail client rather than methods of it, so
// the mail library does not depend on the wallet.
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
  std::string LightningAddress;
  wallet::Limits Limits;
  std::string Warning;
  static constexpr auto json_fields() {
    return std::tuple{json::field("balance_sats", &WalletStatus::Balance),
                      json::field("collected_now_sats", &WalletStatus::Collected),
                      json::field("lightning_address", &WalletStatus::LightningAddress),
                      json::field("limits", &WalletStatus::Limits),
                      json::field("warning", &WalletStatus::Warning, json::Omit::Empty)};
  }
};

struct WalletSetup {
  std::string LightningAddress;
  std::string Mint;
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
                      json::field("Limits", &WalletSetup::Limits), json::field("note", &WalletSetup::Note)};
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
  std::string Mint;          // no trailing "/"
  std::string CoinperchURL;  // no trailing "/"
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
Result<Restored> RestoreWallet(const mail::Client& c, const Places& p, const Context& ctx, const Options& o = {});

}  // namespace qb::mailbox_wallet
