// The web interface's operations over the account's: the only file of the
// web library that knows where they live.
#include <algorithm>
#include <utility>

#include "web/backend.h"

namespace qb::web {

namespace {

class MailBackend final : public Backend {
 public:
  explicit MailBackend(const ops::Account& account) : acc_(account), c_(account.client()) {}

  Result<mail::Mailbox> readMailbox(const Context& ctx) override { return c_.Mailbox(ctx); }

  Result<std::vector<mail::Message>> listMessages(const Context& ctx, std::string_view after, std::int64_t limit,
                                                  std::int64_t waitSeconds) override {
    auto r = c_.Messages(ctx, after, limit, waitSeconds);
    if (!r) return std::unexpected(r.error());
    return r->value_or(std::vector<mail::Message>{});
  }

  Result<mail::Message> readMessage(const Context& ctx, std::string_view id, bool html) override {
    return c_.Message(ctx, id, html);
  }

  Status deleteMessage(const Context& ctx, std::string_view id) override { return c_.DeleteMessage(ctx, id); }

  Result<std::vector<mail::Alias>> listAliases(const Context& ctx) override {
    auto r = c_.Aliases(ctx);
    if (!r) return std::unexpected(r.error());
    return r->value_or(std::vector<mail::Alias>{});
  }

  Result<mail::Alias> createAlias(const Context& ctx, std::int64_t ttlHours, std::string_view allowFrom,
                                  std::string_view label) override {
    return c_.CreateAlias(ctx, ttlHours, allowFrom, label);
  }

  mail::SendOutcome send(const Context& ctx, const std::vector<std::string>& to, std::string_view subject,
                         std::string_view text, std::string_view paymentID) override {
    return c_.Send(ctx, to, subject, text, "", "", "", paymentID);
  }

  Result<mail::InvoiceStatus> checkInvoice(const Context& ctx, std::string_view id) override {
    return c_.InvoiceStatus(ctx, id);
  }

  Result<WalletView> viewWallet(const Context&) override {
    auto w = mailbox_wallet::OpenWallet(c_, acc_.places());
    if (!w) {
      if (mailbox_wallet::IsNoWallet(w.error())) return WalletView{};
      return std::unexpected(w.error());
    }
    WalletView v{.exists = true,
                 .balance = (*w)->Balance(),
                 .locked = (*w)->SentLocked(),
                 .lightningAddress = mailbox_wallet::CoinperchAddress(c_, acc_.places()),
                 .limits = (*w)->state().Limits};
    v.unclaimed = (*w)->SentUnclaimed() - std::min((*w)->SentUnclaimed(), v.locked);
    v.pending = pendingSats(**w);
    for (const auto& note : (*w)->Warnings()) v.warning += (v.warning.empty() ? "" : "; ") + note;
    return v;
  }

  Result<WalletView> collect(const Context& ctx) override {
    auto st = acc_.WalletBalance(ctx);
    if (!st) {
      if (mailbox_wallet::IsNoWallet(st.error())) return WalletView{};
      return std::unexpected(st.error());
    }
    WalletView v{.exists = true,
                 .balance = st->Balance,
                 .collected = st->Collected,
                 .unclaimed = st->SentUnclaimed,
                 .locked = st->SentLocked,
                 .lightningAddress = st->LightningAddress,
                 .limits = st->Limits,
                 .warning = st->Warning};
    if (auto w = mailbox_wallet::OpenWallet(c_, acc_.places())) v.pending = pendingSats(**w);
    return v;
  }

  Result<wallet::PayResult> payInvoice(const Context& ctx, const std::string& bolt11) override {
    return acc_.PayInvoice(ctx, bolt11);
  }

  Result<wallet::SendResult> sendToken(const Context& ctx, std::uint64_t amount, const std::string& memo) override {
    return acc_.SendToken(ctx, amount, memo);
  }

  Result<mailbox_wallet::TokenReceived> receiveToken(const Context& ctx, std::string_view token) override {
    return acc_.ReceiveToken(ctx, token);
  }

  Result<wallet::Limits> setLimits(const Context&, const wallet::Limits& limits) override {
    return acc_.SetLimits({.perPayment = limits.PerPayment, .perDay = limits.PerDay});
  }

  Result<ops::InvoicePaid> fund(const Context& ctx, std::uint64_t amount,
                                const std::function<void(const FundingShown&)>& shown) override {
    ops::FundOptions f;
    f.shown = [&](const ops::PendingInvoice& inv) { shown({inv.invoice.Quote.Quote, inv.bolt11()}); };
    f.wait.timeout = std::chrono::hours(1);
    return acc_.FundByInvoice(ctx, amount, f);
  }

 private:
  // What payments the mint has not finished still hold.
  template <class W>
  static std::uint64_t pendingSats(const W& w) {
    std::uint64_t sum = 0;
    for (const auto& [key, bucket] : w.state().Proofs) {
      if (!std::get<2>(wallet::splitPending(key)) || !bucket) continue;
      for (const auto& p : *bucket) sum += p.Amount;
    }
    return sum;
  }

  const ops::Account& acc_;
  const mail::Client& c_;
};

}  // namespace

std::unique_ptr<Backend> accountBackend(const ops::Account& account) { return std::make_unique<MailBackend>(account); }

}  // namespace qb::web
