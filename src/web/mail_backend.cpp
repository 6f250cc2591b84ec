// The web interface's operations over the mail client and the mailbox
// wallet: the only file of the web library that knows where they live.
#include <utility>

#include "web/backend.h"

namespace qb::web {

namespace {

class MailBackend final : public Backend {
 public:
  MailBackend(const mail::Client& c, mailbox_wallet::Places p) : c_(c), places_(std::move(p)) {}

  Result<mail::Mailbox> mailbox(const Context& ctx) override { return c_.Mailbox(ctx); }

  Result<std::vector<mail::Message>> messages(const Context& ctx, std::string_view after, std::int64_t limit,
                                              std::int64_t waitSeconds) override {
    auto r = c_.Messages(ctx, after, limit, waitSeconds);
    if (!r) return std::unexpected(r.error());
    return r->value_or(std::vector<mail::Message>{});
  }

  Result<mail::Message> message(const Context& ctx, std::string_view id, bool html) override {
    return c_.Message(ctx, id, html);
  }

  Status deleteMessage(const Context& ctx, std::string_view id) override { return c_.DeleteMessage(ctx, id); }

  Result<std::vector<mail::Alias>> aliases(const Context& ctx) override {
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

  Result<mail::InvoiceStatus> invoiceStatus(const Context& ctx, std::string_view id) override {
    return c_.InvoiceStatus(ctx, id);
  }

  Result<WalletView> wallet(const Context& ctx) override {
    auto st = mailbox_wallet::WalletBalance(c_, places_, ctx);
    if (!st) {
      if (mailbox_wallet::IsNoWallet(st.error())) return WalletView{};
      return std::unexpected(st.error());
    }
    WalletView v{.exists = true,
                 .balance = st->Balance,
                 .collected = st->Collected,
                 .unclaimed = st->SentUnclaimed,
                 .lightningAddress = st->LightningAddress,
                 .limits = st->Limits,
                 .warning = st->Warning};
    // What payments still hold is read from the file, after the balance
    // look has settled what it could.
    if (auto w = mailbox_wallet::OpenWallet(c_, places_)) {
      for (const auto& [key, bucket] : (*w)->state().Proofs) {
        if (!std::get<2>(wallet::splitPending(key)) || !bucket) continue;
        for (const auto& p : *bucket) v.pending += p.Amount;
      }
    }
    return v;
  }

  Result<wallet::PayResult> payInvoice(const Context& ctx, const std::string& bolt11) override {
    return mailbox_wallet::PayInvoice(c_, places_, ctx, bolt11);
  }

  Result<wallet::SendResult> sendToken(const Context& ctx, std::uint64_t amount, const std::string& memo) override {
    return mailbox_wallet::SendToken(c_, places_, ctx, amount, memo, cashu::TokenVersion::V4);
  }

  Result<mailbox_wallet::TokenReceived> receiveToken(const Context& ctx, std::string_view token) override {
    return mailbox_wallet::ReceiveToken(c_, places_, ctx, token);
  }

  Result<wallet::Limits> setLimits(const Context&, const wallet::Limits& limits) override {
    auto w = mailbox_wallet::OpenWallet(c_, places_);
    if (!w) return std::unexpected(w.error());
    if (auto s = (*w)->SetLimits(limits); !s) return std::unexpected(s.error());
    return (*w)->state().Limits;
  }

  Result<mailbox_wallet::InvoiceFunded> fund(const Context& ctx, std::uint64_t amount,
                                             const std::function<void(const FundingShown&)>& shown) override {
    mailbox_wallet::FundOptions f;
    f.shown = [&](const wallet::FundingInvoice& inv) { shown({inv.Quote.Quote, inv.Quote.Request}); };
    f.wait.timeout = std::chrono::hours(1);
    return mailbox_wallet::FundByInvoice(c_, places_, ctx, amount, f);
  }

 private:
  const mail::Client& c_;
  const mailbox_wallet::Places places_;
};

}  // namespace

std::unique_ptr<Backend> mailBackend(const mail::Client& client, const mailbox_wallet::Places& places) {
  return std::make_unique<MailBackend>(client, places);
}

}  // namespace qb::web
