#include "invoices.h"

#include "primitives.h"

namespace sandbox {

Invoice InvoiceBook::create(std::uint64_t amount_sats, std::string purpose, std::string owner) {
  Invoice inv;
  inv.id = "inv_" + randomHex(12);
  static constexpr char charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::uint8_t raw[52];
  randomBytes(raw, sizeof raw);
  inv.bolt11 = "lnsb" + std::to_string(amount_sats) + "1";
  for (std::uint8_t b : raw) inv.bolt11.push_back(charset[b & 31]);
  inv.amount_sats = amount_sats;
  inv.purpose = std::move(purpose);
  inv.owner = std::move(owner);
  inv.created_at = nowSeconds();
  std::lock_guard lock(mu_);
  by_id_[inv.id] = inv;
  id_by_bolt11_[inv.bolt11] = inv.id;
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
  std::lock_guard lock(mu_);
  auto it = id_by_bolt11_.find(std::string(bolt11));
  if (it == id_by_bolt11_.end()) return std::nullopt;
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
