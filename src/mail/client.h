// The service client: the account key, the signed transport every mail
// request goes through, and the error for a refused request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http.h"
#include "base/http_json.h"
#include "base/json.h"
#include "mail/defaults.h"
#include "mail/records.h"
#include "nostr/keys.h"
#include "nostr/pow.h"

namespace qb::seal {
class Opener;
}

namespace qb::mail {

inline constexpr std::chrono::seconds kServiceTimeout{150};

// A service answer with status 300 or more. Its text is "quillbox: %d %s"
// with the status and the body's "error" member (or the trimmed body).
struct APIError : ErrorDetail {
  std::int64_t Status = 0;
  std::string Body;
  static Error make(std::int64_t status, std::string body);
};

// The service's rules for an answer: one cut at the size cap is refused; a
// status of 300 or more is an APIError carrying the body; an empty body
// decodes as nothing.
struct ServicePolicy {
  static constexpr bool refuseTruncated = true;
  Status refuse(HttpResponse& resp) const;
  Result<std::optional<json::Value>> accept(HttpResponse& resp, bool wanted) const;
};

// A value's compact JSON encoding.
template <class T>
std::string mustJSON(const T& v) {
  return json::encode(v);
}

// The selection of messages for waiting.
struct Filter {
  std::string FromHas;
  std::string ToHas;
  std::string SubjectHas;
  bool CodesOnly = false;
  bool LinksOnly = false;
  // A further condition on what the message holds (a code or link of a
  // given form); none when empty.
  std::function<bool(const Message&)> Holds;
  bool match(const Message& m) const;
  // The sender, recipient and subject conditions alone.
  bool matchesText(const Message& m) const;
};

// What a wait saw, so that one that ends with nothing can say why.
struct WaitSeen {
  std::string start;         // the cursor it began after; empty: the mailbox's beginning
  std::int64_t arrived = 0;  // new messages listed
  std::int64_t matched = 0;  // of those, ones whose sender, recipient and subject matched
};

// Told before each poll of a wait how much time is left, on the waiting
// thread; for a display, so it must not block.
using WaitProgress = std::function<void(std::chrono::nanoseconds left)>;

struct SendOutcome {
  std::optional<SendResult> result;  // decoded whenever the answer had a body
  std::optional<Error> error;
};

using qb::escapePathSegment;
using qb::escapeQueryComponent;

class Client {
 public:
  // Builds the client from the base URL and the key text (nsec or hex).
  static Result<Client> New(std::string_view base, std::string_view keyText);
  // The same with the key already opened (keyfile::openKey).
  static Client New(std::string_view base, const nostr::SecretKey& key);

  std::string Base;
  HttpClient HTTP;

  // The account's public key as npub.
  std::string Npub() const;
  // The account key, for the layers that sign or derive with it.
  const nostr::SecretKey& key() const { return key_; }

  // The transport: signs, sends, reads the whole answer. A status of 300 or
  // more gives an error carrying APIError, whose Body is the answer.
  Result<std::string> Do(const Context& ctx, std::string_view method, std::string_view path, std::int64_t difficulty,
                         std::string_view body) const;

  // The same signed exchange as JSON: encodes req when given, decodes a
  // non-empty answer into out when given. `progress` watches the proof of
  // work, when the request carries one.
  template <class Req, class Resp>
  Status doJSON(const Context& ctx, std::string_view method, std::string_view path, const Req* req,
                std::int64_t difficulty, Resp* out, std::shared_ptr<nostr::MineProgress> progress = nullptr) const {
    auto r = http_json::request(method, Base + std::string(path), req);
    if (auto s = authorize(ctx, r, difficulty, std::move(progress)); !s) return s;
    return http_json::exchange(ctx, HTTP, std::move(r), ServicePolicy{}, out);
  }

  // The unauthenticated discovery document; any status whose body decodes.
  Result<mail::Discovery> Discovery(const Context& ctx) const;

  // Account (discovery first for CreateMailbox, whose request carries the
  // proof of work the service asks for; `progress` watches that search).
  Result<mail::Mailbox> CreateMailbox(const Context& ctx, std::string_view name,
                                      std::shared_ptr<nostr::MineProgress> progress = nullptr) const;
  Result<mail::Mailbox> Mailbox(const Context& ctx) const;
  Result<mail::Alias> CreateAlias(const Context& ctx, std::int64_t ttlHours, std::string_view allowFrom,
                                  std::string_view label) const;
  Result<std::optional<std::vector<mail::Alias>>> Aliases(const Context& ctx) const;
  Result<mail::Outbox> Outbox(const Context& ctx) const;
  Result<mail::Storage> Storage(const Context& ctx) const;
  Result<mail::Mailbox> SetLightning(const Context& ctx, std::string_view address) const;

  // Reading. Every returned message has had its sealed fields opened.
  Result<std::optional<std::vector<mail::Message>>> Messages(const Context& ctx, std::string_view after,
                                                             std::int64_t limit, std::int64_t wait) const;
  Result<mail::Message> Message(const Context& ctx, std::string_view id, bool html) const;
  Status DeleteMessage(const Context& ctx, std::string_view id) const;

  // Waiting: the newest message id ("beginning" for an empty mailbox), and
  // the first new message that matches, long-polling until the deadline.
  Result<std::string> Cursor(const Context& ctx) const;
  Result<mail::Message> WaitFor(const Context& ctx, std::string_view after, std::chrono::nanoseconds timeout,
                                const Filter& f) const;
  Result<mail::Message> WaitFor(const Context& ctx, std::string_view after, std::chrono::nanoseconds timeout,
                                const Filter& f, const WaitProgress& progress, WaitSeen* seen = nullptr) const;

  // Sending and paid requests. Send gives the decoded result whatever the
  // status, beside the error when the service refused.
  SendOutcome Send(const Context& ctx, const std::optional<std::vector<std::string>>& to, std::string_view subject,
                   std::string_view text, std::string_view fromName, std::string_view replyTo,
                   std::string_view inReplyTo, std::string_view paymentID) const;
  Result<mail::StorageResult> BuyStorage(const Context& ctx, std::int64_t days, std::int64_t months,
                                         std::string_view paymentID) const;
  Result<mail::InvoiceStatus> InvoiceStatus(const Context& ctx, std::string_view id) const;

 private:
  // Signs req as it will be sent (method, URL with its query, body) into its
  // Authorization header, with proof of work when difficulty > 0.
  Status authorize(const Context& ctx, HttpRequest& req, std::int64_t difficulty,
                   std::shared_ptr<nostr::MineProgress> progress) const;

  // Opens the message's sealed fields in place. A listing passes one opener
  // for all its messages, so each sealing key is agreed on only once.
  Status unseal(mail::Message& m) const;
  Status unseal(mail::Message& m, seal::Opener& opener) const;

  Client(nostr::SecretKey k) : key_(std::move(k)) {}
  nostr::SecretKey key_;
};

// For doJSON calls that send no body or read no answer.
using http_json::kNoBody;
using http_json::kNoReply;
using http_json::NoBody;

}  // namespace qb::mail
