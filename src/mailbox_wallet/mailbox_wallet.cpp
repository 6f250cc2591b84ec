/*
 * Carries out the wallet commands of a mailbox: set-up, balance, pay, send, receive, reclaim,
 * restore and forgetting a quote. Nothing is kept here between calls; each command opens or
 * creates the wallet file with the mail client's key and leaves lasting state to the wallet.
 * Balance, pay and send first settle what an interrupted command left behind, and they can claim
 * payments waiting at the payment service. Side steps that fail are ignored or become warnings,
 * while a failure of the main step is returned.
 */
#include "mailbox_wallet/mailbox_wallet.h"

#include <algorithm>

#include "base/encoding.h"
#include "cashu/p2pk.h"
#include "mail/defaults.h"

namespace qb::mailbox_wallet {

namespace {

// The host part of a URL (with its port), or empty when there is none or the
// URL does not parse.
std::string urlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  for (char ch : url.substr(0, scheme)) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return "";
  }
  // url[0] exists, because the separator was found past position 0.
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  // Without the cast a byte from 0x80 up would be negative where char is signed, and would be
  // refused as a control character.
  for (char ch : url)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == ' ') return "";
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user part, so another @ inside that part does not cut the host short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A port must be digits.
  std::size_t close = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  // A colon starts a port only when it comes after any closing bracket: "[::1]" has no port,
  // "[::1]:80" has one.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    for (char ch : authority.substr(colon + 1))
      if (!std::isdigit(static_cast<unsigned char>(ch))) return "";
  }
  return std::string(authority);
}

wallet::Options walletOptions(const Options& o, const Places& p) {
  wallet::Options w;
  w.fs = o.fs;
  w.now = o.now;
  w.transport = o.transport;
  w.keyCache = p.CacheDir;
  return w;
}

}  // namespace

cashu::Coinperch Coinperch(const mail::Client& c, const Places& p, const Options& o) {
  auto cp = cashu::Coinperch::NewCoinperch(p.CoinperchURL, c.key());
  // Without a transport from the caller, the client keeps the one it was made with.
  if (o.transport) cp.HTTP.transport = o.transport;
  return cp;
}

std::string CoinperchAddress(const mail::Client& c, const Places& p) {
  std::string host = urlHost(p.CoinperchURL);
  // A service URL that yields no host falls back to the default one, so the address does not end
  // at the @.
  if (host.empty()) host = std::string(defaults::kCoinperchHost);
  return c.Npub() + "@" + host;
}

Result<std::unique_ptr<wallet::Wallet>> OpenWallet(const mail::Client& c, const Places& p, const Options& o) {
  return wallet::Wallet::Open(p.WalletFile, c.key(), walletOptions(o, p));
}

// Tells a wallet that does not exist from one that could not be opened; RestoreWallet creates a
// new file only in the first case.
bool IsNoWallet(const Error& err) { return err.is(wallet::ErrNoWallet); }

Result<WalletSetup> SetupWallet(const mail::Client& c, const Places& p, const Context& ctx, bool forward,
                                const Options& o) {
  const cashu::MintUrl& mint = p.Mint;
  const std::string& file = p.WalletFile;
  auto created = wallet::Wallet::Create(file, c.key(), mint, walletOptions(o, p));
  // err is itself a result, so false means failure, and the wallet may be used only past this
  // test.
  if (!created.err) return std::unexpected(created.err.error());
  auto& w = *created.wallet;
  // A wallet file left by an interrupted command is put right first; a
  // mint that cannot be reached now is asked again by the next command.
  (void)w.Settle(ctx);

  auto cp = Coinperch(c, p, o);
  // The mint is set before the lock, and a failure of either ends the set-up before a Lightning
  // address is returned.
  if (auto s = cp.SetMint(ctx, mint); !s) return fail(Error::wrap("coinperch: set mint: ", s.error()));
  if (auto s = cp.SetLock(ctx); !s)
    return fail(Error::wrap("coinperch: lock payments to your key: ", s.error(), " (refusing to continue unlocked)"));
  if (auto u = cp.User(ctx)) {
    if (!u->LockQuote || u->MintURL != mint) {
      return fail(sprintf("coinperch did not apply settings (mint %s, locked %s)", u->MintURL.c_str(),
                          u->LockQuote ? "true" : "false"));
    }
  }

  WalletSetup out;
  out.LightningAddress = CoinperchAddress(c, p);
  out.Mint = mint;
  out.Locked = true;
  out.WalletFile = w.Path;
  out.Limits = w.state().Limits;
  out.Note = std::string(kSetupNote);
  if (!forward) return out;

  auto box = c.Mailbox(ctx);
  // From here on nothing fails the set-up. A mailbox that cannot be read or changed only leaves
  // Forwarding without addresses.
  if (!box) return out;
  // A forwarding that is already in place is kept, even when it leads to another address than the
  // one set up here.
  if (box->Lightning) {
    out.Forwarding = box->Lightning->Addresses;
    return out;
  }
  if (auto set = c.SetLightning(ctx, out.LightningAddress); set && set->Lightning)
    out.Forwarding = set->Lightning->Addresses;
  return out;
}

Result<WalletStatus> WalletBalance(const mail::Client& c, const Places& p, const Context& ctx, const Options& o) {
  auto w = OpenWallet(c, p, o);
  if (!w) return std::unexpected(w.error());
  WalletStatus st;
  st.LightningAddress = CoinperchAddress(c, p);
  st.Limits = (*w)->state().Limits;
  std::vector<std::string> warnings;
  // Puts right whatever an interrupted command left; what the mint cannot
  // tell now stays recorded and is asked again next time.
  if (auto s = (*w)->Settle(ctx); !s) warnings.push_back("could not bring the wallet up to date: " + s.error().text());
  // A claim can fail part of the way: its error becomes a warning, and the total it did reach
  // still counts in Collected below.
  auto claimed = (*w)->Claim(ctx, Coinperch(c, p, o));
  if (claimed.Err) warnings.push_back("could not collect all incoming payments: " + claimed.Err->text());
  for (auto& note : claimed.Notes) warnings.push_back(std::move(note));
  // Invoices shown by `wallet invoice` whose wait ended early.
  auto funded = (*w)->CollectInvoices(ctx);
  if (funded.Err) warnings.push_back("could not collect all paid invoices: " + funded.Err->text());
  // Sent tokens the receivers have claimed leave the file; one state query,
  // and none while nothing was sent.
  if (auto sent = (*w)->CheckSent(ctx)) {
    st.SentUnclaimed = *sent;
  } else {
    // Without an answer from the mint, the wallet's own record is used and the warning says so.
    st.SentUnclaimed = (*w)->SentUnclaimed();
    warnings.push_back("could not check the sent tokens: " + sent.error().text());
  }
  st.SentLocked = (*w)->SentLocked();
  // Locked tokens are shown on their own, so they are taken out of the unclaimed sum. 100
  // unclaimed with 30 locked leaves 70; the min holds 20 with 30 at 0.
  st.SentUnclaimed -= std::min(st.SentUnclaimed, st.SentLocked);
  for (auto& note : (*w)->Warnings()) warnings.push_back(std::move(note));
  // Joins the notes with "; ", with no separator before the first.
  for (const auto& note : warnings) st.Warning += (st.Warning.empty() ? "" : "; ") + note;
  st.Collected = claimed.Total + funded.Total;
  // Read after all the collecting above, so it includes what those steps brought in.
  st.Balance = (*w)->Balance();
  return st;
}

Result<QuoteForgotten> ForgetQuote(const mail::Client& c, const Places& p, const Context& ctx,
                                   const std::string& quoteID, const Options& o) {
  auto w = OpenWallet(c, p, o);
  if (!w) return std::unexpected(w.error());
  // Three outcomes: an error, true for a quote that was dropped, and false for an ID the wallet
  // does not know by itself.
  auto dropped = (*w)->ForgetQuote(quoteID);
  if (!dropped) return std::unexpected(dropped.error());
  if (!*dropped) {
    // Not a recorded invoice: a payment to the Lightning address, whose mint
    // only the service's list tells.
    auto quotes = Coinperch(c, p, o).Quotes(ctx, 0);
    if (!quotes) return fail(Error::wrap("coinperch: ", quotes.error()));
    for (const auto& q : *quotes) {
      if (q.QuoteID != quoteID) continue;
      // The second try names the mint from the service's list, and its answer replaces the earlier
      // false.
      dropped = (*w)->ForgetQuote(quoteID, q.MintURL);
      if (!dropped) return std::unexpected(dropped.error());
      break;
    }
  }
  // Reached both when the service does not list the quote and when the wallet has nothing under
  // that mint.
  if (!*dropped) return fail("no quote " + quoteID + " is waiting in the wallet");
  return QuoteForgotten{quoteID, true};
}

Result<wallet::PayResult> PayInvoice(const mail::Client& c, const Places& p, const Context& ctx,
                                     const std::string& bolt11, const Options& o) {
  // The largest value stands for no limit; PayInvoiceWithin then leaves the wallet's SpendCap as
  // it is.
  return PayInvoiceWithin(c, p, ctx, bolt11, UINT64_MAX, o);
}

Result<wallet::PayResult> PayInvoiceWithin(const mail::Client& c, const Places& p, const Context& ctx,
                                           const std::string& bolt11, std::uint64_t maxSpend, const Options& o) {
  auto w = OpenWallet(c, p, o);
  if (!w) return std::unexpected(w.error());
  if (maxSpend != UINT64_MAX) (*w)->SpendCap = maxSpend;
  // A refused invoice makes no request at all, not even the settling.
  if (auto inv = (*w)->CheckInvoice(bolt11); !inv) return std::unexpected(inv.error());
  (void)(*w)->Settle(ctx);  // the payment reports any failure that matters
  // Claims only when the wallet is empty. With any balance, Pay goes ahead on what is there, even
  // if that may be too little for the invoice.
  if ((*w)->Balance() == 0) (void)(*w)->Claim(ctx, Coinperch(c, p, o));
  return (*w)->Pay(ctx, bolt11);
}

Result<wallet::SendResult> SendToken(const mail::Client& c, const Places& p, const Context& ctx, std::uint64_t amount,
                                     const std::string& memo, const SendOptions& so, const Options& o) {
  // Stays unset without a lockTo, and refundAfter then has no effect.
  std::optional<wallet::SendLock> lock;
  if (!so.lockTo.empty()) {
    // Read before the wallet is opened, so a bad key ends the command with the wallet untouched.
    auto key = cashu::LockKey(so.lockTo);
    if (!key) return fail(Error::wrap("lock: ", key.error()));
    lock = wallet::SendLock{std::move(*key), so.refundAfter};
  }
  auto w = OpenWallet(c, p, o);
  if (!w) return std::unexpected(w.error());
  (*w)->SpendCap = so.maxSpend;
  (void)(*w)->Settle(ctx);  // the send reports any failure that matters
  // Claims only when short: with 50 in the wallet, sending 80 claims first and sending 50 does
  // not. A failed claim is passed over, as Send gives the final answer.
  if ((*w)->Balance() < amount) (void)(*w)->Claim(ctx, Coinperch(c, p, o));
  return (*w)->Send(ctx, amount, memo, so.version, lock);
}

Result<TokenReceived> ReceiveToken(const mail::Client& c, const Places& p, const Context& ctx,
                                   std::string_view tokenText, const ReceiveOptions& opts, const Options& o) {
  // Decoded before the wallet is opened, so text that is no token fails first.
  auto token = cashu::DecodeToken(tokenText);
  if (!token) return std::unexpected(token.error());
  auto w = OpenWallet(c, p, o);
  if (!w) return std::unexpected(w.error());
  TokenReceived out;
  out.Mint = token->Mint;
  out.Memo = token->Memo;
  // Worked out now because the token is moved away further down, and the error message there still
  // needs it.
  const bool foreign = !token->Mint.sameMint((*w)->state().Mint);
  if (foreign && opts.mintSwap) {
    if (token->Unit != "sat")
      return fail(qb::sprintf("the token is in the unit %s; this wallet holds sats only", token->Unit.c_str()));
    auto plan = (*w)->PlanMintSwap(ctx, token->Mint, token->proofs());
    if (!plan) return std::unexpected(plan.error());
    // The caller sees the plan, with its value, before MintSwap starts to move anything.
    if (opts.onPlan) opts.onPlan(*plan);
    auto moved = (*w)->MintSwap(ctx, *plan);
    if (!moved) return std::unexpected(moved.error());
    out.Amount = plan->Value;
    out.Fee = moved->Fees;
    out.Received = moved->Received;
    out.Balance = moved->Balance;
    out.State = moved->State;
    return out;
  }
  auto r = (*w)->Receive(ctx, std::move(*token));
  // Only a token from another mint gets the hint, since a swap would not help with one from the
  // wallet's own mint.
  if (!r && foreign)
    return fail(
        Error::wrap("", r.error(), " (wallet receive --mint-swap moves it to this mint over Lightning, for a fee)"));
  if (!r) return std::unexpected(r.error());
  out.Amount = r->Amount;
  out.Fee = r->Fee;
  // Receive reports the full amount and the fee, so a token of 100 with a fee of 2 counts as 98
  // received. The swap above reports the net sum itself.
  out.Received = r->Amount - r->Fee;
  out.Balance = r->Balance;
  return out;
}

Result<SentReclaimed> ReclaimSent(const mail::Client& c, const Places& p, const Context& ctx, const Options& o) {
  auto w = OpenWallet(c, p, o);
  if (!w) return std::unexpected(w.error());
  auto r = (*w)->Reclaim(ctx);
  if (!r) return std::unexpected(r.error());
  // Filled by position, so the order has to follow the members of SentReclaimed. The last one,
  // LockedUntil, stays empty unless something is still locked.
  SentReclaimed out{r->Reclaimed, r->Fee, r->Claimed, r->Balance, r->Locked, ""};
  if (r->Locked > 0) out.LockedUntil = Time::fromUnix(r->LockedUntil).format();
  return out;
}

Result<Restored> RestoreWallet(const mail::Client& c, const Places& p, const Context& ctx, const Options& o) {
  auto opened = OpenWallet(c, p, o);
  std::unique_ptr<wallet::Wallet> w;
  if (opened) {
    w = std::move(*opened);
  } else if (IsNoWallet(opened.error())) {
    auto created = wallet::Wallet::Create(p.WalletFile, c.key(), p.Mint, walletOptions(o, p));
    if (!created.err) return std::unexpected(created.err.error());
    w = std::move(created.wallet);
  } else {
    return std::unexpected(opened.error());
  }
  // Uses the mint recorded in the wallet, which for an existing file may differ from the
  // configured p.Mint.
  auto restored = w->Restore(ctx, w->state().Mint);
  if (!restored) return std::unexpected(restored.error());
  (void)w->Claim(ctx, Coinperch(c, p, o));
  // The balance is read after the claim, so it can be more than the restored amount.
  return Restored{*restored, w->Balance()};
}

}  // namespace qb::mailbox_wallet
