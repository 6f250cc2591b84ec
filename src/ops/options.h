// The settings a front end offers for the operations (a command's flags, a
// tool's arguments, a form's fields): each name's default and help text,
// written once here so that no front end types them again.
#pragma once

#include <cstdint>
#include <string_view>

namespace qb::ops {

template <class T>
struct Option {
  std::string_view name;  // as the command line spells it
  T def;
  std::string_view help;
};

// ---- aliases
inline constexpr Option<std::int64_t> kAliasTtl{"ttl", 24, "hours until the address stops accepting mail"};
inline constexpr Option<std::string_view> kAliasFrom{"from", "",
                                                     "only accept mail from this sender domain (comma-separated)"};
inline constexpr Option<std::string_view> kAliasLabel{"label", "", "note to self"};

// ---- reading
inline constexpr Option<std::string_view> kListAfter{"after", "", "only messages newer than this id"};
inline constexpr Option<std::int64_t> kListLimit{"limit", 0, "at most this many messages, the newest (0: all)"};
// Bounds for front ends that take numbers from software (a tool call holds a
// worker and a request slot for its whole run); the command line's flags
// keep their documented unbounded form.
inline constexpr std::int64_t kListLimitMax = 1000;
inline constexpr Option<bool> kReadHtml{"html", false, "include the HTML body"};
inline constexpr std::string_view kMessageIdHelp = "the message id";

// ---- waiting
inline constexpr Option<std::int64_t> kWaitTimeout{"timeout", 120, "seconds to wait"};
inline constexpr std::int64_t kWaitTimeoutMax = 3600;
inline constexpr Option<std::string_view> kWaitAfter{
    "after", "",
    "wait for mail newer than this id, or 'beginning' to take mail already in the mailbox too (default: only mail "
    "that arrives from now on)"};
inline constexpr Option<std::string_view> kWaitFrom{"from", "",
                                                    "only mail whose sender or envelope sender contains this text"};
inline constexpr Option<std::string_view> kWaitTo{"to", "", "only mail whose recipient contains this text"};
inline constexpr Option<std::string_view> kWaitSubject{"subject", "", "only mail whose subject contains this text"};
inline constexpr Option<std::string_view> kCodePattern{
    "pattern", "",
    "only a code of this form, a regular expression such as 'G-[0-9]{6}': one of the service's codes it matches "
    "whole, else its first match in the subject or text (its first group, if it has one)"};
inline constexpr Option<std::string_view> kLinkMatch{
    "match", "",
    "only a link whose URL matches this regular expression (default: the mail's action link, else its first)"};

// ---- sending
inline constexpr Option<std::string_view> kSendTo{"to", "", "recipient (repeatable)"};
inline constexpr Option<std::string_view> kSendSubject{"subject", "", "subject"};
inline constexpr Option<std::string_view> kSendText{"text", "", "body (default: read stdin)"};
inline constexpr Option<std::string_view> kSendName{"name", "", "display name"};
inline constexpr Option<std::string_view> kSendReplyTo{"reply-to", "", "Reply-To address"};
inline constexpr Option<bool> kSendPay{
    "pay", false, "when the service asks for a payment, pay it from the wallet (within its limits) and send again"};
inline constexpr Option<std::string_view> kPaymentId{"payment-id", "",
                                                     "invoice id from the 402 response, after paying"};

// ---- the wallet
inline constexpr Option<std::string_view> kInvoiceTimeout{"timeout", "10m",
                                                          "how long to wait for the payment (90s, 10m, 1h)"};
inline constexpr Option<std::uint64_t> kPerPayment{"per-payment", 0, "max sats per payment"};
inline constexpr Option<std::uint64_t> kPerDay{"per-day", 0, "max sats per 24 h"};
inline constexpr Option<std::string_view> kTokenMemo{"memo", "", "a note for the receiver, carried in the token"};
inline constexpr std::string_view kAmountHelp = "sats, a whole number of at least 1";
inline constexpr std::string_view kLockToHelp =
    "lock the token to a recipient: an npub, npub...@domain, or a key in hex; only that key can take it in, and "
    "the sender can take it back after 7 days";
inline constexpr std::string_view kTokenHelp = "an ecash token (cashuA... or cashuB...)";
inline constexpr std::string_view kBolt11Help = "the bolt11 invoice";

}  // namespace qb::ops
