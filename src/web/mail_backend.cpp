// The web interface's operations over the account's (ops::Account and
// ops/looks.h): the only file of the web library that knows where they live.
#include <algorithm>
#include <utility>

#include "ops/looks.h"
#include "web/backend.h"

namespace qb::web {

namespace {

// Adapts one ops::Account to the Backend interface that the server's handlers call. Calls mostly
// go straight through to the account, while new messages, invoice state and the plain wallet view
// go through helpers in ops. Failures travel back as error values, so the handlers decide what
// HTTP status they become. The object keeps no state beyond its reference to the account. The two
// wallet views differ: viewWallet only looks, whereas collect asks the account for its balance
// first and then looks again for what is still pending.
class MailBackend final : public Backend {
 public:
  explicit MailBackend(const ops::Account& account) : acc_(account) {}

  Result<mail::Mailbox> readMailbox(const Context& ctx) override { return acc_.Mailbox(ctx); }

  Result<std::vector<mail::Message>> listMessages(const Context& ctx, std::string_view after, std::int64_t limit,
                                                  std::int64_t waitSeconds) override {
    return ops::NewMessages(acc_, ctx, after, limit, waitSeconds);
  }

  Result<mail::Message> readMessage(const Context& ctx, std::string_view id, bool html) override {
    return acc_.Message(ctx, id, html);
  }

  Status deleteMessage(const Context& ctx, std::string_view id) override { return acc_.DeleteMessage(ctx, id); }

  Result<std::vector<mail::Alias>> listAliases(const Context& ctx) override {
    auto r = acc_.Aliases(ctx);
    if (!r) return std::unexpected(r.error());
    // The account may answer with no list at all. That becomes an empty vector, so callers can
    // iterate without a second check.
    return r->value_or(std::vector<mail::Alias>{});
  }

  Result<mail::Alias> createAlias(const Context& ctx, std::int64_t ttlHours, std::string_view allowFrom,
                                  std::string_view label) override {
    // The options own their strings, so the views are copied here. A ttlHours of 0 asks for an
    // alias without expiry.
    return acc_.CreateAlias(ctx,
                            {.ttlHours = ttlHours, .allowFrom = std::string(allowFrom), .label = std::string(label)});
  }

  Result<std::optional<mail::SendResult>> send(const Context& ctx, const std::vector<std::string>& to,
                                               std::string_view subject, std::string_view text,
                                               std::string_view paymentID) override {
    // A demand for payment comes back as an error, which sendMail recognises and turns into an
    // invoice for the page. Success may still hold an empty optional, so callers must test both
    // layers.
    return acc_.Send(
        ctx,
        {.to = to, .subject = std::string(subject), .text = std::string(text), .paymentID = std::string(paymentID)});
  }

  Result<mail::InvoiceStatus> checkInvoice(const Context& ctx, std::string_view id) override {
    return ops::InvoiceState(acc_, ctx, id);
  }

  Result<WalletView> viewWallet(const Context&) override {
    // The look needs only the account, so the context goes unused. `collected` is left at its
    // default because nothing is collected here.
    auto look = ops::LookAtWallet(acc_);
    if (!look) return std::unexpected(look.error());
    return WalletView{.exists = look->Exists,
                      .balance = look->Balance,
                      .unclaimed = look->SentUnclaimed,
                      .locked = look->SentLocked,
                      .pending = look->Pending,
                      .lightningAddress = look->LightningAddress,
                      .limits = look->Limits,
                      .warning = look->Warning};
  }

  Result<WalletView> collect(const Context& ctx) override {
    auto st = acc_.WalletBalance(ctx);
    if (!st) {
      // Having no wallet is not a failure: the page gets a default view instead of an error.
      if (mailbox_wallet::IsNoWallet(st.error())) return WalletView{};
      return std::unexpected(st.error());
    }
    auto look = ops::LookAtWallet(acc_);  // what payments still hold, after the settling
    // The balance call supplies everything but `pending`. If the second look fails, pending is
    // given as 0 and the answer still succeeds, so an amount just collected is not hidden behind
    // an error.
    return WalletView{.exists = true,
                      .balance = st->Balance,
                      .collected = st->Collected,
                      .unclaimed = st->SentUnclaimed,
                      .locked = st->SentLocked,
                      .pending = look ? look->Pending : 0,
                      .lightningAddress = st->LightningAddress,
                      .limits = st->Limits,
                      .warning = st->Warning};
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
    // The limits are copied by name into the account's own option type; the result carries the
    // limits the account reports back.
    return acc_.SetLimits({.perPayment = limits.PerPayment, .perDay = limits.PerDay});
  }

  Result<ops::InvoicePaid> fund(const Context& ctx, std::uint64_t amount,
                                const std::function<void(const FundingShown&)>& shown) override {
    ops::FundOptions f;
    // Reduces the pending invoice to the two strings the page needs, its quote and its bolt11
    // text. The lambda holds `shown` by reference, so the options must not be kept beyond this
    // call.
    f.shown = [&](const ops::PendingInvoice& inv) { shown({inv.invoice.Quote.Quote, inv.bolt11()}); };
    // Bounds the wait for payment at one hour; cancelling the context is the other way to end it.
    f.wait.timeout = std::chrono::hours(1);
    return acc_.FundByInvoice(ctx, amount, f);
  }

 private:
  const ops::Account& acc_;
};

}  // namespace

// The backend refers to the account and does not own it, so the account must outlive the returned
// object.
std::unique_ptr<Backend> accountBackend(const ops::Account& account) { return std::make_unique<MailBackend>(account); }

}  // namespace qb::web
