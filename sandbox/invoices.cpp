/*
 * Creates invoices, keeps them in memory and moves them from unpaid to paid to redeemed under one
 * mutex. create stores the record under its id, indexes that id by payment hash and notes it in
 * creation order; the lookups return copies taken under the lock. markPaid has to come before
 * redeem can succeed, while release undoes only the redeemed mark. Nothing is erased, so an id
 * found in an index has its record.
 */
#include "invoices.h"

#include "bolt11.h"
#include "primitives.h"

namespace sandbox {

// node_key_ is declared before node_pubkey_ in the class, so it is already set when the public key
// is derived from it.
InvoiceBook::InvoiceBook() : node_key_(newKeypair().secret), node_pubkey_(nodePubkeyHex(node_key_)) {}

Invoice InvoiceBook::create(std::uint64_t amount_sats, std::string purpose, std::string owner, std::string description,
                            std::int64_t expiry_seconds) {
  Invoice inv;
  inv.id = "inv_" + randomHex(12);
  Key32 preimage, secret;
  randomBytes(preimage.data(), preimage.size());
  randomBytes(secret.data(), secret.size());
  const Key32 hash = sha256(std::string_view(reinterpret_cast<const char*>(preimage.data()), preimage.size()));
  inv.preimage = toHex(preimage);
  inv.payment_hash = toHex(hash);
  // purpose is read here and moved from further down, so this line must stay above that move.
  inv.description = description.empty() ? "quillbox-sandbox: " + purpose : std::move(description);
  inv.expiry_seconds = expiry_seconds;
  inv.amount_sats = amount_sats;
  inv.purpose = std::move(purpose);
  inv.owner = std::move(owner);
  inv.created_at = nowSeconds();
  inv.bolt11 = encodeInvoice({amount_sats, inv.created_at, hash, secret, inv.description, expiry_seconds}, node_key_);
  // Random bytes, hashing and signing are done before the lock, which covers just the three
  // containers, so readers see the invoice in all of them or in none.
  std::lock_guard lock(mu_);
  by_id_[inv.id] = inv;
  id_by_hash_[inv.payment_hash] = inv.id;
  order_.push_back(inv.id);
  return inv;
}

std::optional<Invoice> InvoiceBook::lookup(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<Invoice> InvoiceBook::lookupBolt11(std::string_view bolt11) const {
  auto hash = invoicePaymentHash(bolt11);
  if (!hash) return std::nullopt;
  return lookupHash(toHex(*hash));
}

std::optional<Invoice> InvoiceBook::lookupHash(std::string_view payment_hash_hex) const {
  std::lock_guard lock(mu_);
  auto it = id_by_hash_.find(toLowerAscii(payment_hash_hex));
  if (it == id_by_hash_.end()) return std::nullopt;
  return by_id_.at(it->second);
}

std::optional<Invoice> InvoiceBook::markPaid(std::string_view id) {
  Invoice snapshot;
  bool newly_paid = false;
  std::vector<std::function<void(const Invoice&)>> listeners;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return std::nullopt;
    if (!it->second.paid) {
      it->second.paid = true;
      it->second.paid_at = nowSeconds();
      newly_paid = true;
      // The listeners are copied under the lock and called after it is let go, so one may call
      // back into the book; a second markPaid skips them.
      listeners = listeners_;
    }
    snapshot = it->second;
  }
  if (newly_paid) {
    for (auto& l : listeners) l(snapshot);
  }
  return snapshot;
}

std::vector<Invoice> InvoiceBook::all() const {
  std::lock_guard lock(mu_);
  std::vector<Invoice> out;
  // by_id_ is unordered, so order_ supplies the creation order.
  for (const auto& id : order_) out.push_back(by_id_.at(id));
  return out;
}

void InvoiceBook::onPaid(std::function<void(const Invoice&)> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

InvoiceBook::Redeem InvoiceBook::redeem(std::string_view id, std::string_view owner, std::string_view purpose,
                                        std::uint64_t min_amount) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return Redeem::Unknown;
  Invoice& inv = it->second;
  // The first failed check decides the answer, and the mark is set only once all have passed: a
  // paid invoice of 21 asked to cover 42 gives TooSmall and stays redeemable.
  if (inv.owner != owner) return Redeem::NotOwner;
  if (inv.purpose != purpose) return Redeem::WrongPurpose;
  if (!inv.paid) return Redeem::Unpaid;
  if (inv.redeemed) return Redeem::AlreadyRedeemed;
  if (inv.amount_sats < min_amount) return Redeem::TooSmall;
  inv.redeemed = true;
  return Redeem::Ok;
}

void InvoiceBook::release(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(std::string(id));
  if (it != by_id_.end()) it->second.redeemed = false;
}

std::string_view redeemText(InvoiceBook::Redeem r) {
  switch (r) {
    case InvoiceBook::Redeem::Ok: return "ok";
    case InvoiceBook::Redeem::Unknown: return "unknown payment_id";
    case InvoiceBook::Redeem::NotOwner: return "payment_id belongs to another account";
    case InvoiceBook::Redeem::WrongPurpose: return "payment_id was issued for another request";
    case InvoiceBook::Redeem::Unpaid: return "invoice is not paid yet";
    case InvoiceBook::Redeem::AlreadyRedeemed: return "invoice was already used";
    case InvoiceBook::Redeem::TooSmall: return "invoice amount is below the price";
  }
  return "?";
}

}  // namespace sandbox
