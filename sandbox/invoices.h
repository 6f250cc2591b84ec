// The in-process stand-in for Lightning payments. Every service of the
// sandbox shares one book: the mail service issues invoices for paid
// requests, the mints for their quotes, and a mint living in the same process
// settles them by payment hash, just as a real mint pays a real invoice.
// Invoices are real BOLT #11 text signed by the book's node key, and paying
// one reveals its preimage.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "primitives.h"

namespace sandbox {

struct Invoice {
  std::string id;            // payment id, as the mail service names it
  std::string bolt11;        // BOLT #11 on regtest ("lnbcrt..."), signed by the node key
  std::string payment_hash;  // hex, SHA-256 of the preimage
  std::string preimage;      // hex; revealed to whoever pays
  std::string description;
  std::int64_t expiry_seconds = 3600;
  std::uint64_t amount_sats = 0;
  std::string purpose;  // what paying it buys, e.g. "send" or "storage:90x1"
  std::string owner;    // who may redeem it, e.g. a mailbox's hex pubkey
  bool paid = false;
  bool redeemed = false;        // used up by the request it paid for
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t paid_at = 0;

  std::string status() const { return paid ? "paid" : "unpaid"; }
};

class InvoiceBook {
 public:
  InvoiceBook();

  // An empty description becomes one naming the purpose.
  Invoice create(std::uint64_t amount_sats, std::string purpose, std::string owner, std::string description = "",
                 std::int64_t expiry_seconds = 3600);
  std::optional<Invoice> lookup(std::string_view id) const;
  // By the payment hash the text carries (any letter case, "lightning:" in
  // front allowed); nullopt for text that is no invoice of this book.
  std::optional<Invoice> lookupBolt11(std::string_view bolt11) const;
  std::optional<Invoice> lookupHash(std::string_view payment_hash_hex) const;
  // The compressed public key every invoice is signed by (hex).
  const std::string& nodePubkey() const { return node_pubkey_; }
  // Marks the invoice paid; the result is the invoice as it now stands, or
  // nullopt for an unknown id. Paying twice is harmless.
  std::optional<Invoice> markPaid(std::string_view id);
  std::vector<Invoice> all() const;

  // Called (outside the book's lock) whenever an invoice becomes paid.
  void onPaid(std::function<void(const Invoice&)> listener);

  enum class Redeem { Ok, Unknown, NotOwner, WrongPurpose, Unpaid, AlreadyRedeemed, TooSmall };
  // Uses up a paid invoice for `purpose` of `owner` worth at least
  // `min_amount`, atomically, so one payment buys one request.
  Redeem redeem(std::string_view id, std::string_view owner, std::string_view purpose, std::uint64_t min_amount);
  // Gives a redeemed invoice back when the request it paid for did nothing.
  void release(std::string_view id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Invoice> by_id_;
  Key32 node_key_;
  std::string node_pubkey_;
  std::unordered_map<std::string, std::string> id_by_hash_;
  std::vector<std::string> order_;
  std::vector<std::function<void(const Invoice&)>> listeners_;
};

std::string_view redeemText(InvoiceBook::Redeem r);

}  // namespace sandbox
