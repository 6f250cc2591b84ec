// The mail service's records. Field order, key names and the left-out rules
// are also the output format of the commands, which print these records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace qb::mail {

using json::field;
using json::Omit;
using StringList = std::optional<std::vector<std::string>>;

// Shared by Message::Auth and OpenedHeader::Auth, so a key changed here changes the clear and the
// opened form alike.
struct Auth {
  std::string SPF;
  // Optional so that a missing list stays apart from an empty one. Readers have to test for both,
  // as Filter::match does for Codes and Links.
  StringList DKIM;
  bool Aligned = false;
  // Pairs each key with a pointer to its member. The tuple sets which members take part and in
  // what order, so a member added to a record stays out of its JSON until it is listed here too.
  static constexpr auto json_fields() {
    return std::tuple{field("spf", &Auth::SPF), field("dkim", &Auth::DKIM), field("aligned", &Auth::Aligned)};
  }
};

struct Link {
  std::string URL;
  bool Action = false;
  // Neither key has the left-out rule, so a link that is no action still carries its action key.
  static constexpr auto json_fields() { return std::tuple{field("url", &Link::URL), field("action", &Link::Action)}; }
};

struct Message {
  // waitFor hands this back to the service twice: as the cursor for newer mail, and to fetch the
  // single message that matched.
  std::string ID;
  std::string To;
  // Kept apart from From because the two can differ; the sender filter searches both.
  std::string MailFrom;
  std::string From;
  std::string Subject;
  // Plain text where ReceivedAt is a Time. Its key is left out when the text is empty, while
  // received_at has no such rule.
  std::string Date;
  Time ReceivedAt;
  // Qualified because the member takes the type's own name: a plain Auth Auth would change the
  // meaning of Auth inside the struct, which compilers may reject.
  mail::Auth Auth;
  StringList Codes;
  // Links are left out when empty while codes and warnings keep their keys, so of the three lists
  // only this one can vanish from the output.
  std::optional<std::vector<Link>> Links;
  StringList Warnings;
  std::string Text;
  std::string HTML;
  std::int64_t Size = 0;
  // Opens into an OpenedHeader; SealedBody holds the body values in the same text form.
  std::string Sealed;
  std::string SealedBody;
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Message::ID),
                      field("to", &Message::To),
                      field("mail_from", &Message::MailFrom),
                      field("from", &Message::From),
                      field("subject", &Message::Subject),
                      field("date", &Message::Date, Omit::Empty),
                      field("received_at", &Message::ReceivedAt),
                      field("auth", &Message::Auth),
                      field("codes", &Message::Codes),
                      field("links", &Message::Links, Omit::Empty),
                      field("warnings", &Message::Warnings),
                      field("text", &Message::Text, Omit::Empty),
                      field("html", &Message::HTML, Omit::Empty),
                      field("size", &Message::Size),
                      field("sealed", &Message::Sealed, Omit::Empty),
                      field("sealed_body", &Message::SealedBody, Omit::Empty)};
  }
};

struct MailboxLightning {
  std::string ForwardsTo;
  // SetupWallet copies this list into its result as the forwarding addresses.
  StringList Addresses;
  static constexpr auto json_fields() {
    return std::tuple{field("forwards_to", &MailboxLightning::ForwardsTo),
                      field("addresses", &MailboxLightning::Addresses)};
  }
};

struct Mailbox {
  std::string Npub;
  StringList Addresses;
  Time CreatedAt;
  std::int64_t RetentionDays = 0;
  // Presence is what counts: SetupWallet keeps a forwarding that is already here and calls
  // SetLightning only when this is unset.
  std::optional<MailboxLightning> Lightning;
  static constexpr auto json_fields() {
    return std::tuple{field("npub", &Mailbox::Npub), field("addresses", &Mailbox::Addresses),
                      field("created_at", &Mailbox::CreatedAt), field("retention_days", &Mailbox::RetentionDays),
                      field("lightning", &Mailbox::Lightning, Omit::Empty)};
  }
};

struct Alias {
  std::string Address;
  std::string Label;
  std::string AllowFrom;
  // An alias without an expiry time still gets its expires_at key, because the field has no
  // left-out rule; retention_until in Storage has one.
  std::optional<Time> ExpiresAt;
  Time CreatedAt;
  static constexpr auto json_fields() {
    return std::tuple{field("address", &Alias::Address), field("label", &Alias::Label),
                      field("allow_from", &Alias::AllowFrom), field("expires_at", &Alias::ExpiresAt),
                      field("created_at", &Alias::CreatedAt)};
  }
};

// No field here has a left-out rule, so an item that has not failed yet prints the same keys as
// one that has.
struct OutboxItem {
  std::string ID;
  std::string MessageID;
  std::string To;
  std::string Subject;
  std::int64_t Attempts = 0;
  Time NextAttemptAt;
  std::string LastError;
  Time QueuedAt;
  static constexpr auto json_fields() {
    return std::tuple{field("id", &OutboxItem::ID),
                      field("message_id", &OutboxItem::MessageID),
                      field("to", &OutboxItem::To),
                      field("subject", &OutboxItem::Subject),
                      field("attempts", &OutboxItem::Attempts),
                      field("next_attempt_at", &OutboxItem::NextAttemptAt),
                      field("last_error", &OutboxItem::LastError),
                      field("queued_at", &OutboxItem::QueuedAt)};
  }
};

struct Outbox {
  // Optional like StringList, which keeps a reply without the list apart from one whose list is
  // empty.
  std::optional<std::vector<OutboxItem>> Pending;
  std::int64_t Bounces24h = 0;
  std::int64_t BounceLimit = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("pending", &Outbox::Pending), field("bounces_24h", &Outbox::Bounces24h),
                      field("bounce_limit", &Outbox::BounceLimit)};
  }
};

using TierMap = std::optional<std::map<std::string, std::int64_t>>;

struct Storage {
  std::int64_t RetentionDays = 0;
  std::int64_t DefaultDays = 0;
  std::optional<Time> RetentionUntil;
  // A std::map orders its keys as text, so a tier named "10" would come before one named "5". The
  // amounts are sats per 30 days, as the JSON key says.
  TierMap Tiers;
  static constexpr auto json_fields() {
    return std::tuple{field("retention_days", &Storage::RetentionDays), field("default_days", &Storage::DefaultDays),
                      field("retention_until", &Storage::RetentionUntil, Omit::Empty),
                      field("tiers_sats_per_30_days", &Storage::Tiers, Omit::Empty)};
  }
};

struct StorageResult {
  std::int64_t RetentionDays = 0;
  // A plain Time, where Storage::RetentionUntil is optional: this record has no way to say that
  // there is no end date.
  Time RetentionUntil;
  std::int64_t PaidSats = 0;
  std::string PaymentID;
  static constexpr auto json_fields() {
    return std::tuple{field("retention_days", &StorageResult::RetentionDays),
                      field("retention_until", &StorageResult::RetentionUntil),
                      field("paid_sats", &StorageResult::PaidSats), field("payment_id", &StorageResult::PaymentID)};
  }
};

struct InvoiceStatus {
  std::string ID;
  // Kept as text rather than an enum, so a status this program has no name for still gets through
  // to the output.
  std::string Status;
  // The JSON key adds the unit: this member is amount_sats there.
  std::int64_t Amount = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("id", &InvoiceStatus::ID), field("status", &InvoiceStatus::Status),
                      field("amount_sats", &InvoiceStatus::Amount)};
  }
};

// Client::Send fills this by position, so the member order matters: six of the seven are plain
// strings, and swapping two of them would still compile but send values under the wrong keys. An
// empty subject or text is still sent; the four strings after them are left out when empty.
struct SendRequest {
  StringList To;
  std::string Subject;
  std::string Text;
  std::string FromName;
  std::string ReplyTo;
  std::string InReplyTo;
  std::string PaymentID;
  static constexpr auto json_fields() {
    return std::tuple{field("to", &SendRequest::To),
                      field("subject", &SendRequest::Subject),
                      field("text", &SendRequest::Text),
                      field("from_name", &SendRequest::FromName, Omit::Empty),
                      field("reply_to", &SendRequest::ReplyTo, Omit::Empty),
                      field("in_reply_to", &SendRequest::InReplyTo, Omit::Empty),
                      field("payment_id", &SendRequest::PaymentID, Omit::Empty)};
  }
};

struct SendRecipientResult {
  std::string To;
  // ok and tls have no left-out rule, so a false is printed for them; temporary and queued carry
  // the rule.
  bool OK = false;
  std::string MX;
  std::string Detail;
  bool TLS = false;
  bool Temporary = false;
  bool Queued = false;
  static constexpr auto json_fields() {
    return std::tuple{field("to", &SendRecipientResult::To),
                      field("ok", &SendRecipientResult::OK),
                      field("mx", &SendRecipientResult::MX, Omit::Empty),
                      field("detail", &SendRecipientResult::Detail),
                      field("tls", &SendRecipientResult::TLS),
                      field("temporary", &SendRecipientResult::Temporary, Omit::Empty),
                      field("queued", &SendRecipientResult::Queued, Omit::Empty)};
  }
};

struct SendResult {
  std::string MessageID;
  std::string From;
  // A refused send can fill this too, because Client::Send decodes the body of an error answer
  // into the same record.
  std::optional<std::vector<SendRecipientResult>> Results;
  std::int64_t PaidSats = 0;
  std::string PaymentID;
  static constexpr auto json_fields() {
    return std::tuple{field("message_id", &SendResult::MessageID), field("from", &SendResult::From),
                      field("results", &SendResult::Results), field("paid_sats", &SendResult::PaidSats, Omit::Empty),
                      field("payment_id", &SendResult::PaymentID, Omit::Empty)};
  }
};

struct Pricing {
  std::int64_t SendNewRecipient = 0;
  // The same map type as Storage::Tiers but without the left-out rule, so the key stays even when
  // there are no tiers.
  TierMap StoragePerMonth;
  static constexpr auto json_fields() {
    return std::tuple{field("send_new_recipient", &Pricing::SendNewRecipient),
                      field("storage_per_month", &Pricing::StoragePerMonth)};
  }
};

struct Payments {
  std::string Currency;
  std::string Method;
  mail::Pricing Pricing;
  static constexpr auto json_fields() {
    return std::tuple{field("currency", &Payments::Currency), field("method", &Payments::Method),
                      field("pricing", &Payments::Pricing)};
  }
};

struct Discovery {
  std::string Service;
  std::string Domain;
  std::int64_t CreatePoW = 0;
  bool Receive = false;
  bool Send = false;
  std::int64_t SendPerDay = 0;
  std::string SendPolicy;
  bool Encrypted = false;
  // Counted in days, which only the JSON key retention_days says.
  std::int64_t Retention = 0;
  // Left out as a whole when unset. The mail:: is needed for the same reason as in Message::Auth.
  std::optional<mail::Payments> Payments;
  std::string Docs;
  static constexpr auto json_fields() {
    return std::tuple{field("service", &Discovery::Service),
                      field("domain", &Discovery::Domain),
                      field("create_pow", &Discovery::CreatePoW),
                      field("receive", &Discovery::Receive),
                      field("send", &Discovery::Send),
                      field("send_per_day", &Discovery::SendPerDay),
                      field("send_policy", &Discovery::SendPolicy),
                      field("encrypted", &Discovery::Encrypted),
                      field("retention_days", &Discovery::Retention),
                      field("payments", &Discovery::Payments, Omit::Empty),
                      field("docs", &Discovery::Docs)};
  }
};

// List replies: {"messages": [...]}, {"aliases": [...]}.
struct MessageList {
  // Newest first: Cursor and waitFor both take front() as the latest message.
  std::optional<std::vector<Message>> Messages;
  static constexpr auto json_fields() { return std::tuple{field("messages", &MessageList::Messages)}; }
};

struct AliasList {
  std::optional<std::vector<Alias>> Aliases;
  static constexpr auto json_fields() { return std::tuple{field("aliases", &AliasList::Aliases)}; }
};

// The decoded content of an opened "sealed" value. Its keys are the field
// names themselves; the envelope sender is read separately (see unseal).
struct OpenedHeader {
  std::string To;
  std::string MailFrom;
  std::string From;
  std::string Subject;
  std::string Date;
  // The shared record, so inside it the keys stay spf, dkim and aligned although the keys around
  // it are capitalised.
  mail::Auth Auth;
  StringList Codes;
  StringList Warnings;
  static constexpr auto json_fields() {
    return std::tuple{field("To", &OpenedHeader::To),       field("MailFrom", &OpenedHeader::MailFrom),
                      field("From", &OpenedHeader::From),   field("Subject", &OpenedHeader::Subject),
                      field("Date", &OpenedHeader::Date),   field("Auth", &OpenedHeader::Auth),
                      field("Codes", &OpenedHeader::Codes), field("Warnings", &OpenedHeader::Warnings)};
  }
};

// Its keys are lower case, unlike those of OpenedHeader, and empty fields keep their keys, unlike
// text, html and links in Message.
struct OpenedBody {
  std::string Text;
  std::string HTML;
  std::optional<std::vector<Link>> Links;
  static constexpr auto json_fields() {
    return std::tuple{field("text", &OpenedBody::Text), field("html", &OpenedBody::HTML),
                      field("links", &OpenedBody::Links)};
  }
};

}  // namespace qb::mail
