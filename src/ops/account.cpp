#include "ops/account.h"

#include "mail/wait.h"
#include "ops/duration.h"

namespace qb::ops {

namespace mw = qb::mailbox_wallet;

const mail::Link* linkOf(const mail::Message& m) {
  if (!m.Links || m.Links->empty()) return nullptr;
  return &m.Links->front();
}

std::optional<PaymentRequired> paymentRequired(const Error& err) {
  const auto* api = err.find<mail::APIError>();
  if (api == nullptr || api->Status != 402) return std::nullopt;
  PaymentRequired p;
  // A member of another type leaves its field empty; the two the next step
  // needs must be there.
  (void)json::decode(api->Body, p);
  if (p.Invoice.empty() || p.PaymentID.empty()) return std::nullopt;
  return p;
}

const Error ErrPaidNotMinted{"the invoice is paid, but minting failed (wallet balance tries again)"};

Account::Account(const mail::Client& client, Places places, Seams seams)
    : client_(client), places_(std::move(places)), seams_(std::move(seams)) {}

// ---------------------------------------------------------------- mail

Result<mail::Mailbox> Account::Mailbox(const Context& ctx) const { return client_.Mailbox(ctx); }

Result<mail::Alias> Account::CreateAlias(const Context& ctx, const AliasRequest& req) const {
  return client_.CreateAlias(ctx, req.ttlHours, req.allowFrom, req.label);
}

Result<std::optional<std::vector<mail::Alias>>> Account::Aliases(const Context& ctx) const {
  return client_.Aliases(ctx);
}

Result<std::optional<std::vector<mail::Message>>> Account::Messages(const Context& ctx, std::string_view after,
                                                                    std::int64_t limit) const {
  return client_.Messages(ctx, after, limit, 0);
}

Result<mail::Message> Account::Message(const Context& ctx, std::string_view id, bool html) const {
  return client_.Message(ctx, id, html);
}

Status Account::DeleteMessage(const Context& ctx, std::string_view id) const { return client_.DeleteMessage(ctx, id); }

Result<mail::Message> Account::waitMatching(const Context& ctx, const WaitRequest& req, mail::Filter filter,
                                            const mail::WaitProgress& progress) const {
  filter.FromHas = req.from;
  filter.ToHas = req.to;
  filter.SubjectHas = req.subject;
  return client_.WaitFor(ctx, req.after, req.timeout, filter, progress);
}

Result<mail::Message> Account::WaitForMessage(const Context& ctx, const WaitRequest& req,
                                              const mail::WaitProgress& progress) const {
  return waitMatching(ctx, req, mail::Filter{}, progress);
}

Result<CodeFound> Account::WaitForCode(const Context& ctx, const WaitRequest& req,
                                       const mail::WaitProgress& progress) const {
  auto m = waitMatching(ctx, req, mail::Filter{.CodesOnly = true}, progress);
  if (!m) return std::unexpected(m.error());
  if (!m->Codes || m->Codes->empty()) return fail("message " + m->ID + " carries no code");
  std::string code = m->Codes->front();
  return CodeFound{std::move(code), std::move(*m)};
}

Result<LinkFound> Account::WaitForLink(const Context& ctx, const WaitRequest& req,
                                       const mail::WaitProgress& progress) const {
  auto m = waitMatching(ctx, req, mail::Filter{.LinksOnly = true}, progress);
  if (!m) return std::unexpected(m.error());
  const mail::Link* link = linkOf(*m);
  if (link == nullptr) return fail("message " + m->ID + " carries no link");
  std::string url = link->URL;
  return LinkFound{std::move(url), std::move(*m)};
}

Result<std::optional<mail::SendResult>> Account::Send(const Context& ctx, const SendRequest& req) const {
  auto r = client_.Send(ctx, req.to, req.subject, req.text, req.name, req.replyTo, "", req.paymentID);
  if (r.error) return std::unexpected(*r.error);
  if (!r.result || r.result->MessageID.empty()) return std::optional<mail::SendResult>{};
  return std::move(r.result);
}

// ---------------------------------------------------------------- wallet

Result<mw::WalletSetup> Account::SetupWallet(const Context& ctx, bool forward) const {
  std::lock_guard g(walletMu_);
  return mw::SetupWallet(client_, places_, ctx, forward, seams_);
}

Result<mw::WalletStatus> Account::WalletBalance(const Context& ctx) const {
  std::lock_guard g(walletMu_);
  return mw::WalletBalance(client_, places_, ctx, seams_);
}

Result<wallet::PayResult> Account::PayInvoice(const Context& ctx, const std::string& bolt11) const {
  std::lock_guard g(walletMu_);
  return mw::PayInvoice(client_, places_, ctx, bolt11, seams_);
}

Result<PaymentQuestion> Account::AskToPay(std::string_view bolt11, std::string purpose) const {
  const std::int64_t now =
      seams_.now ? seams_.now()
                 : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return InvoiceQuestion(bolt11, now, std::move(purpose));
}

Result<wallet::PayResult> Account::PayInvoice(const Context& ctx, const std::string& bolt11,
                                              std::uint64_t maxSpend) const {
  std::lock_guard g(walletMu_);
  return mw::PayInvoiceWithin(client_, places_, ctx, bolt11, maxSpend, seams_);
}

Result<wallet::Limits> Account::SetLimits(const LimitsChange& change) const {
  std::lock_guard g(walletMu_);
  auto w = mw::OpenWallet(client_, places_, seams_);
  if (!w) return std::unexpected(w.error());
  // The file is written back even when nothing changes.
  wallet::Limits limits = (*w)->state().Limits;
  if (change.perPayment) limits.PerPayment = *change.perPayment;
  if (change.perDay) limits.PerDay = *change.perDay;
  if (auto s = (*w)->SetLimits(limits); !s) return std::unexpected(s.error());
  return limits;
}

Result<PendingInvoice> Account::CreateInvoice(const Context& ctx, std::uint64_t amount) const {
  std::lock_guard g(walletMu_);
  auto w = mw::OpenWallet(client_, places_, seams_);
  if (!w) return std::unexpected(w.error());
  auto inv = (*w)->NewInvoice(ctx, amount);
  if (!inv) return std::unexpected(inv.error());
  auto ask = (*w)->QuoteAskerFor(inv->Record);
  return PendingInvoice{std::move(*inv), std::move(ask), (*w)->Now};
}  // the file and its lock are free while the payer takes their time

Status Account::WaitForInvoice(const Context& ctx, const PendingInvoice& inv, const wallet::PaymentWait& wait) const {
  wallet::PaymentWait w = wait;
  if (!w.unixNow) w.unixNow = inv.unixNow;
  auto paid = wallet::WaitForPayment(ctx, inv.ask, inv.invoice.Record, w);
  if (paid) return {};
  if (paid.error().is(wallet::ErrNotPaid)) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(wait.timeout);
    return fail("invoice not paid within " + formatDuration(waited) +
                "; it stays recorded, and wallet balance collects it once paid");
  }
  return fail(Error::wrap("", paid.error(), "; the invoice stays recorded until it expires"));
}

Result<InvoicePaid> Account::CollectInvoice(const Context& ctx, const PendingInvoice& inv) const {
  std::lock_guard g(walletMu_);
  auto w = mw::OpenWallet(client_, places_, seams_);
  if (!w) return fail(Error::wrap("", ErrPaidNotMinted, ": " + w.error().text()));
  auto minted = (*w)->CollectInvoice(ctx, inv.invoice.Record);
  if (!minted) return fail(Error::wrap("", ErrPaidNotMinted, ": " + minted.error().text()));
  return InvoicePaid{true, *minted, (*w)->Balance(), inv.invoice.Record.Quote};
}

Result<InvoicePaid> Account::FundByInvoice(const Context& ctx, std::uint64_t amount, const FundOptions& f) const {
  auto inv = CreateInvoice(ctx, amount);
  if (!inv) return std::unexpected(inv.error());
  if (f.shown) f.shown(*inv);
  if (auto paid = WaitForInvoice(ctx, *inv, f.wait); !paid) return std::unexpected(paid.error());
  return CollectInvoice(ctx, *inv);
}

Result<wallet::SendResult> Account::SendToken(const Context& ctx, std::uint64_t amount, const std::string& memo,
                                              const mailbox_wallet::SendOptions& options) const {
  std::lock_guard g(walletMu_);
  return mw::SendToken(client_, places_, ctx, amount, memo, options, seams_);
}

Result<mw::TokenReceived> Account::ReceiveToken(const Context& ctx, std::string_view token,
                                                const mw::ReceiveOptions& opts) const {
  std::lock_guard g(walletMu_);
  return mw::ReceiveToken(client_, places_, ctx, token, opts, seams_);
}

Result<mw::SentReclaimed> Account::ReclaimSent(const Context& ctx) const {
  std::lock_guard g(walletMu_);
  return mw::ReclaimSent(client_, places_, ctx, seams_);
}

Result<mw::QuoteForgotten> Account::ForgetQuote(const Context& ctx, const std::string& quote) const {
  std::lock_guard g(walletMu_);
  return mw::ForgetQuote(client_, places_, ctx, quote, seams_);
}

Result<WalletRestored> Account::RestoreWallet(const Context& ctx) const {
  std::lock_guard g(walletMu_);
  auto r = mw::RestoreWallet(client_, places_, ctx, seams_);
  if (!r) return std::unexpected(r.error());
  return WalletRestored{r->balance, r->restored};
}

}  // namespace qb::ops
