// The operations every front end offers (the command line, the protocol
// server for agents, the local web page), on one account: its mail client,
// where its wallet lives and the seams tests replace. A front end builds one
// Account per process and calls it; the defaults and help texts it shows are
// in ops/options.h, and the rules (which link is "the link", what a 402
// answer holds, how a funding invoice is waited for) are here alone.
//
// Thread model: every method is const and may be called from several threads
// at once. Mail operations share the client, which is safe for that. Wallet
// operations open the wallet file for their own run and are serialised by
// the Account's lock, so two of them never meet in one process (the file's
// own lock keeps other processes out); the wait for a funding invoice runs
// outside that lock, so other wallet operations go on meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mail/client.h"
#include "mailbox_wallet/mailbox_wallet.h"
#include "ops/confirm.h"
#include "ops/options.h"
#include "wallet/wallet.h"

namespace qb::ops {

// ---------------------------------------------------------------- mail

struct AliasRequest {
  std::int64_t ttlHours = kAliasTtl.def;
  std::string allowFrom;
  std::string label;
};

struct WaitRequest {
  std::string after;  // empty: mail newer than the newest now; "beginning": any
  std::chrono::nanoseconds timeout = std::chrono::seconds(kWaitTimeout.def);
  std::string from, to, subject;  // texts the sender, recipient and subject must contain
  std::string codePattern;        // WaitForCode: the form of the code wanted (a regular expression)
  std::string linkMatch;          // WaitForLink: a regular expression the link's URL must match
};

// A regular expression typed by a person or an agent (ECMAScript syntax);
// the error names what it was for.
Result<std::regex> compilePattern(std::string_view text, std::string_view what);

// The link of a message: the one the service marks as its action (the
// sign-in or confirmation link; the first links of real mail are tracking
// pixels and "view in browser"), else the first. With match, instead the
// first link whose URL matches it. nullptr when none qualifies.
const mail::Link* linkOf(const mail::Message& m, const std::regex* match = nullptr);
// The links in the order every front end lists them: the link of the
// message first, the others as they came.
std::vector<const mail::Link*> linksInOrder(const mail::Message& m);

// The code of a message: the service's first code. With pattern, the first
// of the service's codes that the pattern matches whole, else the first
// match in the subject or text; of a match, its first group when the
// pattern has one that took part. Empty when none qualifies.
std::string codeOf(const mail::Message& m, const std::regex* pattern = nullptr);

struct CodeFound {
  std::string Code;
  mail::Message Message;
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &CodeFound::Code), json::field("message", &CodeFound::Message)};
  }
};

struct LinkFound {
  std::string Link;
  mail::Message Message;
  static constexpr auto json_fields() {
    return std::tuple{json::field("link", &LinkFound::Link), json::field("message", &LinkFound::Message)};
  }
};

struct SendRequest {
  std::optional<std::vector<std::string>> to;
  std::string subject, text, name, replyTo, paymentID;
};

// What a 402 answer of the service holds: the Lightning invoice to pay and
// its id, which the repeated request carries as its payment id.
struct PaymentRequired {
  std::string PaymentID;
  std::string Invoice;
  std::int64_t Amount = 0;
  std::string Detail;
  static constexpr auto json_fields() {
    return std::tuple{json::field("payment_id", &PaymentRequired::PaymentID),
                      json::field("invoice", &PaymentRequired::Invoice),
                      json::field("amount_sats", &PaymentRequired::Amount),
                      json::field("detail", &PaymentRequired::Detail, json::Omit::Empty)};
  }
};

// The record of err when it is, or wraps, a 402 answer that names both an
// invoice and its id; empty for any other error.
std::optional<PaymentRequired> paymentRequired(const Error& err);

// "1 sat", "21 sats".
std::string satsText(std::int64_t n);

// A send that paid its own way: the service's result, and the payment when
// a 402 was paid from the wallet on the way.
struct PaidSend {
  std::optional<mail::SendResult> sent;
  std::optional<wallet::PayResult> payment;
  std::string paymentID;
};

// ---------------------------------------------------------------- wallet

using mailbox_wallet::Places;
// The wallet's seams: its file system, clock and transport.
using Seams = mailbox_wallet::Options;

// What a limits change sets: a field left empty keeps its limit.
struct LimitsChange {
  std::optional<std::uint64_t> perPayment;
  std::optional<std::uint64_t> perDay;
};

// A funding invoice recorded in the wallet and shown to the payer, with what
// waiting for it needs once the wallet file is closed again.
struct PendingInvoice {
  wallet::FundingInvoice invoice;
  wallet::QuoteAsker ask;
  std::function<std::int64_t()> unixNow;
  const std::string& bolt11() const { return invoice.Quote.Request; }
};

struct InvoicePaid {
  bool Paid = true;
  std::uint64_t Amount = 0;
  std::uint64_t Balance = 0;
  std::string Quote;
  static constexpr auto json_fields() {
    return std::tuple{json::field("paid", &InvoicePaid::Paid), json::field("amount_sats", &InvoicePaid::Amount),
                      json::field("balance_sats", &InvoicePaid::Balance), json::field("quote", &InvoicePaid::Quote)};
  }
};

// The error of a paid invoice that could not be minted now (recognised by
// Error::is); wallet balance tries again.
extern const Error ErrPaidNotMinted;

struct FundOptions {
  // Hears the invoice once it is recorded, before the wait.
  std::function<void(const PendingInvoice&)> shown;
  wallet::PaymentWait wait;
};

struct TokenSent {
  std::string Token;
  std::uint64_t Amount = 0;
  std::uint64_t Fee = 0;
  std::uint64_t Balance = 0;
  std::string LockedTo;         // the one who alone can take it in, as an npub; empty for a bearer token
  std::string ReclaimableFrom;  // with a lock: when the sender may take it back (RFC 3339)
  static constexpr auto json_fields() {
    return std::tuple{json::field("token", &TokenSent::Token),
                      json::field("amount_sats", &TokenSent::Amount),
                      json::field("fee_sats", &TokenSent::Fee),
                      json::field("balance_sats", &TokenSent::Balance),
                      json::field("locked_to", &TokenSent::LockedTo, json::Omit::Empty),
                      json::field("reclaimable_from", &TokenSent::ReclaimableFrom, json::Omit::Empty)};
  }
};

struct WalletRestored {
  std::uint64_t Balance = 0;
  std::uint64_t Restored = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("balance_sats", &WalletRestored::Balance),
                      json::field("restored_sats", &WalletRestored::Restored)};
  }
};

// ---------------------------------------------------------------- the account

class Account {
 public:
  // client must outlive the Account.
  Account(const mail::Client& client, Places places, Seams seams = {});
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const mail::Client& client() const { return client_; }
  const Places& places() const { return places_; }

  // ---- mail
  Result<mail::Mailbox> Mailbox(const Context& ctx) const;
  // The mailbox of a new name (empty: one the service picks). The service
  // is asked first whether this key has one, so a second run fails at once
  // instead of after the proof of work; beforeMining is told just before the
  // creating request, whose proof of work progress watches. A taken name
  // fails with the service's answer and what to do.
  Result<mail::Mailbox> CreateMailbox(const Context& ctx, std::string_view name,
                                      const std::function<void()>& beforeMining = {},
                                      std::shared_ptr<nostr::MineProgress> progress = nullptr) const;
  Result<mail::Alias> CreateAlias(const Context& ctx, const AliasRequest& req) const;
  Result<std::optional<std::vector<mail::Alias>>> Aliases(const Context& ctx) const;
  // Newest first; limit 0: all the service gives.
  Result<std::optional<std::vector<mail::Message>>> Messages(const Context& ctx, std::string_view after,
                                                             std::int64_t limit) const;
  // The same, only the messages whose sender, recipient and subject contain
  // the texts given (as a wait's filters); limit counts those.
  Result<std::optional<std::vector<mail::Message>>> Messages(const Context& ctx, std::string_view after,
                                                             std::int64_t limit, const WaitRequest& filters) const;
  Result<mail::Message> Message(const Context& ctx, std::string_view id, bool html) const;
  Status DeleteMessage(const Context& ctx, std::string_view id) const;

  // The next new message that matches; progress hears the time left before
  // each poll. A wait that runs out fails with mail::ErrWaitTimedOut.
  Result<mail::Message> WaitForMessage(const Context& ctx, const WaitRequest& req,
                                       const mail::WaitProgress& progress = {}) const;
  // The same among messages that carry a code, or a link (linkOf).
  Result<CodeFound> WaitForCode(const Context& ctx, const WaitRequest& req,
                                const mail::WaitProgress& progress = {}) const;
  Result<LinkFound> WaitForLink(const Context& ctx, const WaitRequest& req,
                                const mail::WaitProgress& progress = {}) const;

  // The sent mail, or nothing when the service named no message. A refusal
  // is an APIError; paymentRequired() reads a 402 one.
  Result<std::optional<mail::SendResult>> Send(const Context& ctx, const SendRequest& req) const;
  // Send, and when the service answers 402: pay its invoice from the wallet
  // (within its limits, checked as PayInvoice checks any invoice, and only
  // for the amount the answer names) and send again with the payment id.
  // A payment that fails or is refused fails with the 402 answer (its
  // payment id, for a retry); a paid send that does not go out says that
  // the payment id stays usable.
  Result<PaidSend> SendPaying(const Context& ctx, const SendRequest& req) const;

  // ---- the wallet (each fails with wallet::ErrNoWallet before setup)
  Result<mailbox_wallet::WalletSetup> SetupWallet(const Context& ctx, bool forward) const;
  Result<mailbox_wallet::WalletStatus> WalletBalance(const Context& ctx) const;
  Result<wallet::PayResult> PayInvoice(const Context& ctx, const std::string& bolt11) const;
  // Payments a person confirms (ops/confirm.h): the question first, read on
  // the wallet's clock and asking nothing of the mint; then the payment,
  // which the wallet refuses after the mint's quote, with nothing spent,
  // when it would take more than maxSpend sats with its fees.
  Result<PaymentQuestion> AskToPay(std::string_view bolt11, std::string purpose = {}) const;
  Result<wallet::PayResult> PayInvoice(const Context& ctx, const std::string& bolt11, std::uint64_t maxSpend) const;
  // The limits after the change; an empty change shows them.
  Result<wallet::Limits> SetLimits(const LimitsChange& change) const;

  // Funding from any Lightning wallet, in three steps so that a front end
  // shows the invoice between the first two: the invoice of the wallet's
  // mint, recorded before it is returned; the wait for its payment, with the
  // wallet file closed (a wait that ends first says so, and the invoice stays
  // recorded for wallet balance); then the minting.
  Result<PendingInvoice> CreateInvoice(const Context& ctx, std::uint64_t amount) const;
  Status WaitForInvoice(const Context& ctx, const PendingInvoice& inv, const wallet::PaymentWait& wait) const;
  Result<InvoicePaid> CollectInvoice(const Context& ctx, const PendingInvoice& inv) const;
  // The three in a row.
  Result<InvoicePaid> FundByInvoice(const Context& ctx, std::uint64_t amount, const FundOptions& f) const;

  // A token of amount sats, within the wallet's limits.
  Result<wallet::SendResult> SendToken(const Context& ctx, std::uint64_t amount, const std::string& memo,
                                       const mailbox_wallet::SendOptions& options = {}) const;
  Result<mailbox_wallet::TokenReceived> ReceiveToken(const Context& ctx, std::string_view token,
                                                     const mailbox_wallet::ReceiveOptions& opts = {}) const;
  Result<mailbox_wallet::SentReclaimed> ReclaimSent(const Context& ctx) const;
  Result<mailbox_wallet::QuoteForgotten> ForgetQuote(const Context& ctx, const std::string& quote) const;
  Result<WalletRestored> RestoreWallet(const Context& ctx) const;

 private:
  // what: what the messages must hold ("a code"), empty for any message.
  Result<mail::Message> waitMatching(const Context& ctx, const WaitRequest& req, mail::Filter filter,
                                     const mail::WaitProgress& progress, std::string_view what) const;
  // The time-out of a wait, with what it saw and what came before it.
  Error explainTimeout(const Context& ctx, const WaitRequest& req, const mail::Filter& filter,
                       const mail::WaitSeen& seen, std::string_view what, const Error& timedOut) const;

  const mail::Client& client_;
  Places places_;
  Seams seams_;
  mutable std::mutex walletMu_;
};

}  // namespace qb::ops
