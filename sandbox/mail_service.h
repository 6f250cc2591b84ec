// The mail service stand-in: mailboxes owned by Nostr keys, aliases, sealed
// incoming mail with long polling, sending between sandbox mailboxes, and the
// paid requests (new recipients, storage) answered with HTTP 402 and an
// invoice from the shared invoice book.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "invoices.h"
#include "options.h"
#include "server.h"

namespace sandbox {

class Sealer;

struct MailConfig {
  std::string domain = "sandbox.test";
  int create_pow = 8;
  std::uint64_t price_send_new_recipient = 21;
  // Storage tiers: retention in days -> sats per 30-day period.
  std::map<std::string, std::uint64_t> storage_tiers = {{"90", 500}, {"365", 1500}};
  int retention_days = 30;
  int send_per_day = 50;
  int bounce_limit = 10;
  int max_wait_seconds = 120;
};

void addMailOptions(OptionTable& table, MailConfig& cfg);

// The fault stage of the delivery step, which both doors feed: mail injected
// through the control interface and mail taken over SMTP (after DATA).
inline constexpr std::string_view kDeliverStage = "deliver";

// Mail arriving from outside (the control interface) or from another mailbox.
struct IncomingMail {
  std::string to;  // an address of a mailbox or alias, an npub, or a hex pubkey
  std::string from;
  std::string mail_from;
  std::string subject;
  std::string text;
  std::string html;
  std::string date;  // as the header gives it; now when empty
  std::string id;    // a chosen message id; generated when empty
  json auth;         // {"spf","dkim","aligned"}; members left out take "pass" defaults
  std::vector<std::string> warnings;
};

struct DeliveryResult {
  int status = 200;  // 200, or 404 no such mailbox, 403 alias refused, 409 id taken
  std::string error;
  std::string id;
  std::string address;  // the address it was delivered to
  std::string npub;
};

class MailService {
 public:
  MailService(MailConfig cfg, Server& server, InvoiceBook& invoices);
  // The service's own routes and its control routes ("/_control/inject",
  // "/_control/mailboxes").
  void registerRoutes();
  DeliveryResult deliver(const IncomingMail& mail);
  // Whether mail from the envelope sender `mail_from` to `to` would be
  // delivered now, checked as deliver() checks it (mailbox or alias known,
  // the alias's expiry and sender allow-list), without delivering: what an
  // SMTP door answers to RCPT. `status` as deliver() gives it.
  DeliveryResult checkRecipient(const std::string& to, const std::string& mail_from);
  const std::string& domain() const { return cfg_.domain; }

 private:
  struct StoredMessage {
    std::string id;
    std::uint64_t seq = 0;
    std::string received_at;
    std::int64_t size = 0;
    std::string sealed;
    std::string sealed_body;       // text and links
    std::string sealed_body_html;  // text, html and links
  };
  struct AliasRecord {
    std::string address, label, allow_from;
    std::optional<std::int64_t> expires_at_us;
    std::int64_t created_at_us = 0;
  };
  struct OutboxEntry {
    std::string id, message_id, to, subject, last_error;
    int attempts = 0;
    std::int64_t next_attempt_at_us = 0, queued_at_us = 0;
  };
  struct Box {
    std::string pubkey, npub, address;
    std::int64_t created_at_us = 0;
    std::vector<StoredMessage> messages;  // oldest first
    // Every id ever stored here, deleted ones too, so a cursor stays usable.
    std::unordered_map<std::string, std::uint64_t> seq_of;
    std::vector<AliasRecord> aliases;
    std::optional<std::string> lightning;
    std::set<std::string> known_recipients;  // lower-cased
    std::deque<std::int64_t> sends;          // Unix seconds
    std::deque<std::int64_t> bounces;
    std::vector<OutboxEntry> outbox;
    int paid_retention_days = 0;
    std::optional<std::int64_t> retention_until_us;
  };

  json discovery(const std::string& base_url) const;
  json mailboxJson(const Box& b) const;
  json aliasJson(const AliasRecord& a) const;
  int retentionDays(const Box& b, std::int64_t now_us) const;
  Box* boxFor(Call& call);  // answers 404 when the signer has no mailbox
  DeliveryResult deliverLocked(const IncomingMail& mail);
  // The mailbox and address the mail goes to, or why it is refused.
  DeliveryResult checkLocked(const IncomingMail& mail, Box*& box, std::string& delivered_to);
  // The mailbox a lower-cased address, npub or hex key reaches; empty when none.
  std::string ownerOfLocked(const std::string& to) const;
  // Why an alias of the box refuses the mail; nullopt when the address is no
  // alias or the alias takes it.
  static std::optional<std::string> aliasRefusal(const Box& box, const std::string& delivered_to,
                                                 const IncomingMail& mail, std::int64_t now_us);
  // The message as the mailbox stores it, sealed to its key (id and seq not set).
  static StoredMessage sealMessage(const Sealer& sealer, const IncomingMail& mail, const std::string& delivered_to,
                                   std::int64_t now_us);

  // One message on its way out, as the relay hands it to each recipient.
  struct Outgoing {
    std::string message_id, from_header, sender_address, subject, text;
  };
  // How one recipient took it: the entry of the answer's "results", and
  // whether it was delivered, relayed or queued (false: bounced for good).
  struct Relayed {
    json result;
    bool accepted = false;
  };
  Relayed relayLocked(Box& sender, const std::string& to, const Outgoing& msg);
  // Checks payment for `amount` sats; answers 402 and returns false when the
  // request is not paid for. On success `paid` holds the redeemed invoice.
  bool requirePayment(Call& call, const Box& box, std::uint64_t amount, const std::string& purpose,
                      const std::string& payment_id, std::optional<Invoice>& paid);

  void createMailbox(Call& call);
  void getMailbox(Call& call);
  void setLightning(Call& call);
  void createAlias(Call& call);
  void listAliases(Call& call);
  void listMessages(Call& call);
  void getMessage(Call& call);
  void deleteMessage(Call& call);
  void send(Call& call);
  void getStorage(Call& call);
  void buyStorage(Call& call);
  void getInvoice(Call& call);
  void getOutbox(Call& call);
  void controlInject(Call& call);
  // Injected faults of the delivery step ("deliver") as /_control/inject
  // meets them; false when the fault answered or dropped the request.
  bool injectFault(Call& call, bool& drop_after);
  void controlMailboxes(Call& call);
  // POST /_control/aliases/expire {"address"}: the alias expires now.
  void controlExpireAlias(Call& call);

  MailConfig cfg_;
  Server& server_;
  InvoiceBook& invoices_;

  std::mutex mu_;
  std::condition_variable arrived_;
  std::map<std::string, Box> boxes_;                  // by hex pubkey
  std::map<std::string, std::string> address_owner_;  // lower-cased address (mailbox or alias) -> pubkey
  std::uint64_t next_seq_ = 1;
};

}  // namespace sandbox
