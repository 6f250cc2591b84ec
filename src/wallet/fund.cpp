// Funding the wallet from any Lightning wallet: an invoice of the wallet's
// mint (a mint quote locked to the account key) that is recorded before it
// is shown, waited for, and minted; and ecash of another mint melted there
// into such an invoice.
//
// The recorded quote is what makes both converge: whatever ends the process
// after the record is saved, the next collection asks the mint about the
// quote and mints it once paid.
#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "cashu/bolt11.h"
#include "cashu/p2pk.h"
#include "cashu/token.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

namespace {

// A mint that gives no expiry still gets its record forgotten some day.
constexpr std::int64_t kDefaultQuoteLife = 24 * 3600;
// How many times a mint swap asks for a smaller invoice before giving up.
constexpr int kMintSwapRounds = 4;

std::string sats(std::uint64_t n) { return std::to_string(n); }

// The mint's answer checked against what was asked: an invoice for another
// amount, or a quote that is not locked, is refused before anyone pays it.
Status checkQuote(const cashu::MintQuote& q, std::uint64_t amount, const std::string& pubkey) {
  if (q.Quote.empty() || q.Request.empty()) return fail("mint answered a quote without an id or an invoice");
  if (!q.Unit.empty() && q.Unit != "sat")
    return fail("mint answered a quote in the unit " + q.Unit + " when sats were asked for");
  if (q.Amount != 0 && q.Amount != amount)
    return fail("mint quoted " + sats(q.Amount) + " sats when " + sats(amount) + " were asked for");
  if (q.State != cashu::MintQuoteState::None && q.State != cashu::MintQuoteState::Unpaid)
    return fail("mint answered a new quote in state " + std::string(toText(q.State)));
  auto inv = cashu::DecodeBolt11(q.Request);
  if (!inv) return fail(Error::wrap("mint answered an invoice that does not decode: ", inv.error()));
  if (inv->SatsRoundedUp() != amount)
    return fail("mint answered an invoice for another amount than " + sats(amount) + " sats");
  if (q.Pubkey.empty())
    return fail(
        "mint did not lock the quote to your key (it may not support locked quotes); refusing an invoice "
        "anyone who learns the quote id could collect");
  std::string echoed = q.Pubkey;
  for (char& c : echoed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (echoed != pubkey) return fail("mint locked the quote to another key than yours");
  return {};
}

// The earlier of the recorded expiry and the one the mint tells now.
std::int64_t expiryOf(const MintQuoteRecord& rec, const cashu::MintQuote& now) {
  return now.Expiry > 0 ? std::min(rec.Expiry, now.Expiry) : rec.Expiry;
}

}  // namespace

const Error ErrNotPaid{"invoice not paid yet"};

std::string Wallet::QuotePubkey() const { return "02" + sk_.publicKeyHex(); }

Result<FundingInvoice> Wallet::NewInvoice(const Context& ctx, std::uint64_t amount) {
  if (amount == 0) return fail("amount must be at least 1 sat");
  const std::string pubkey = QuotePubkey();
  if (pubkey.empty()) return fail("wallet: the account key cannot lock a quote");
  std::lock_guard guard(mu);
  const cashu::MintUrl M = S.Mint;
  auto q = mint(M).NewMintQuote(ctx, amount, pubkey);
  if (!q) return fail(Error::wrap("mint quote: ", q.error()));
  if (auto s = checkQuote(*q, amount, pubkey); !s) return fail(s.error());
  MintQuoteRecord rec{M, q->Quote, amount, q->Expiry > 0 ? q->Expiry : Now() + kDefaultQuoteLife};
  State next = S;
  next.MintQuotes.push_back(rec);
  learnNetwork(next, q->Request);
  if (auto s = commit(next); !s)
    return fail(Error::wrap("the invoice is not shown, since the wallet file could not record it: ", s.error()));
  return FundingInvoice{std::move(*q), std::move(rec)};
}

void Wallet::learnNetwork(State& next, std::string_view request) const {
  if (!next.Network.empty()) return;
  // The invoice is read in full (its signature too) before its network is
  // believed; one that does not read teaches nothing.
  if (auto inv = cashu::DecodeBolt11(request)) next.Network = inv->Network;
}

Result<cashu::MintQuote> Wallet::QuoteState(const Context& ctx, const MintQuoteRecord& rec) {
  return QuoteAskerFor(rec)(ctx);
}

namespace {

bool sameQuote(const MintQuoteRecord& a, const MintQuoteRecord& b) { return a.Mint == b.Mint && a.Quote == b.Quote; }

}  // namespace

Result<std::uint64_t> Wallet::CollectInvoice(const Context& ctx, const MintQuoteRecord& rec) {
  auto minted = MintPaidQuote(ctx, rec.Mint, rec.Quote, rec.Amount, true);
  std::lock_guard guard(mu);
  if (!minted && minted.error().is(ErrOwed)) {
    // Paid and refused: the record stays, marked, until the mint issues it
    // or the user drops it (ForgetQuote); every balance shows it.
    const std::string why = minted.error().text();
    State next = S;
    bool changed = false;
    for (auto& r : next.MintQuotes)
      if (sameQuote(r, rec) && r.Owed != why) {
        r.Owed = why;
        changed = true;
      }
    if (changed) (void)commit(next);  // unsaved, the next collection marks it again
    return minted;
  }
  if (!minted) return minted;
  // Minted and booked: the claim record now answers for the quote. Were this
  // save lost, the next collection finds the claim and forgets the quote.
  State next = S;
  std::erase_if(next.MintQuotes, [&](const MintQuoteRecord& r) { return sameQuote(r, rec); });
  if (auto s = commit(next); !s) return fail(s.error());
  return minted;
}

Result<bool> Wallet::ForgetQuote(const std::string& quoteID, const cashu::MintUrl& mintURL) {
  std::lock_guard guard(mu);
  State next = S;
  const std::size_t before = next.MintQuotes.size();
  std::erase_if(next.MintQuotes, [&](const MintQuoteRecord& r) { return r.Quote == quoteID; });
  bool forgot = next.MintQuotes.size() != before;
  if (!mintURL.empty()) {
    // A Lightning-address quote: given up, as a claimed one is skipped.
    forgot |= next.Claimed.emplace(detail::claimKey(mintURL, quoteID), Now()).second;
  }
  if (!forgot) return false;
  if (auto s = commit(next); !s) return fail(s.error());
  return true;
}

ClaimResult Wallet::CollectInvoices(const Context& ctx) {
  ClaimResult out;
  std::vector<MintQuoteRecord> records;
  {
    std::lock_guard guard(mu);
    records = S.MintQuotes;
  }
  if (records.empty()) return out;
  auto note = [&out](const MintQuoteRecord& rec, const Error& err) {
    if (!out.Err) out.Err = Error::wrap("invoice " + rec.Quote + ": ", err);
  };
  std::vector<MintQuoteRecord> forgotten;
  auto forget = [&](const MintQuoteRecord& rec) { forgotten.push_back(rec); };
  for (const auto& rec : records) {
    bool claimed;
    {
      std::lock_guard guard(mu);
      claimed = S.Claimed.contains(detail::claimKey(rec.Mint, rec.Quote));
    }
    if (claimed) {
      forget(rec);
      continue;
    }
    auto st = QuoteState(ctx, rec);
    if (!st) {
      // A mint that answers it does not know the quote (any more) is
      // believed once the quote's time is up; a mint out of reach is not.
      if (detail::isMintError(st.error()) && Now() >= rec.Expiry && rec.Owed.empty()) {
        forget(rec);
      } else {
        note(rec, st.error());
      }
      continue;
    }
    if (st->State == cashu::MintQuoteState::Paid) {
      auto minted = CollectInvoice(ctx, rec);
      if (!minted && minted.error().is(ErrOwed)) {
        continue;  // the record, marked, speaks for itself in Warnings
      } else if (!minted) {
        note(rec, minted.error());
      } else if (*minted > 0) {
        out.Total += *minted;
        ++out.Count;
      }
    } else if (st->State == cashu::MintQuoteState::Issued) {
      // Issued by an earlier run: its own in-flight record, if any, books it.
      forget(rec);
    } else if (Now() >= expiryOf(rec, *st) && rec.Owed.empty()) {
      forget(rec);
    }
  }
  if (!forgotten.empty()) {
    std::lock_guard guard(mu);
    State next = S;
    for (const auto& rec : forgotten)
      std::erase_if(next.MintQuotes, [&](const MintQuoteRecord& r) { return sameQuote(r, rec); });
    if (auto s = commit(next); !s && !out.Err) out.Err = s.error();
  }
  return out;
}

QuoteAsker Wallet::QuoteAskerFor(const MintQuoteRecord& rec) {
  cashu::Mint m;
  {
    std::lock_guard guard(mu);
    m = mint(rec.Mint);
  }
  return [m = std::move(m), quote = rec.Quote](const Context& ctx) { return m.MintQuoteState(ctx, quote); };
}

Result<cashu::MintQuote> WaitForPayment(const Context& ctx, const QuoteAsker& ask, const MintQuoteRecord& rec,
                                        const PaymentWait& opts) {
  using Clock = std::chrono::steady_clock;
  const auto now = opts.clock ? opts.clock : [] { return Clock::now(); };
  const auto unixNow = opts.unixNow ? opts.unixNow : [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const auto sleep = opts.sleep ? opts.sleep : [](const Context& c, Clock::duration d) { return c.sleepFor(d); };
  const auto deadline = now() + opts.timeout;
  const Clock::duration most = std::max<Clock::duration>(opts.most, std::chrono::milliseconds(1));
  Clock::duration pause = std::clamp<Clock::duration>(opts.first, std::chrono::milliseconds(1), most);
  for (;;) {
    if (auto e = ctx.err(); !e) return fail(e.error());
    auto st = ask(ctx);
    if (st && st->State != cashu::MintQuoteState::Unpaid) return st;
    // A definite refusal will not change by asking again; a lost answer may.
    if (!st && detail::isMintError(st.error())) return fail(Error::wrap("mint quote: ", st.error()));
    if (st && unixNow() >= expiryOf(rec, *st)) return fail("the invoice expired unpaid");
    const auto t = now();
    if (t >= deadline) return fail(ErrNotPaid);
    const auto left = deadline - t;
    if (opts.progress) opts.progress(left);
    // A payer takes seconds at best: asking more often than the pause only
    // loads the mint. The pause grows by the first pause each time, to most.
    if (!sleep(ctx, std::min<Clock::duration>(pause, left))) {
      if (auto e = ctx.err(); !e) return fail(e.error());
    }
    pause = std::min(pause + std::max<Clock::duration>(opts.first, std::chrono::milliseconds(1)), most);
  }
}

// ---------------------------------------------------------------- mint swap

Result<MintSwapPlan> Wallet::PlanMintSwap(const Context& ctx, const cashu::MintUrl& foreignMint,
                                          std::vector<Proof> proofs) {
  MintSwapPlan plan;
  plan.ForeignMint = foreignMint;
  if (proofs.empty()) return fail("the token holds no proofs");
  // The same lock check as a token of the own mint, before either mint
  // hears of it: ours are signed, any other key's refused.
  for (auto& p : proofs) {
    p.Witness.clear();
    if (!cashu::IsConditionSecret(p.Secret)) continue;
    auto w = unlock(p.Secret);
    if (!w) return fail(Error::wrap("", w.error(), "; nothing was received"));
    p.Witness = std::move(*w);
  }
  const std::string pubkey = QuotePubkey();
  if (pubkey.empty()) return fail("wallet: the account key cannot lock a quote");
  cashu::Mint foreign, own;
  {
    std::lock_guard guard(mu);
    if (plan.ForeignMint.sameMint(S.Mint)) return fail("the token is from the wallet's own mint");
    foreign = mint(plan.ForeignMint);
    own = mint(S.Mint);
  }

  // Keyset ids in full (a token may carry a short prefix) and the input fee.
  auto keysets = foreign.Keysets(ctx);
  if (!keysets) return fail(Error::wrap("keysets of " + plan.ForeignMint.text() + ": ", keysets.error()));
  std::vector<std::string> ids;
  for (const auto& ks : *keysets) ids.push_back(ks.ID);
  std::uint64_t ppk = 0;
  for (auto& p : proofs) {
    auto full = cashu::ResolveKeysetID(p.ID, ids);
    if (!full) return fail(Error::wrap(plan.ForeignMint.text() + ": ", full.error()));
    const cashu::Keyset* match =
        &*std::find_if(keysets->begin(), keysets->end(), [&](const cashu::Keyset& ks) { return ks.ID == *full; });
    if (match->Unit != "sat") return fail("keyset " + match->ID + " is not in sats");
    p.ID = match->ID;
    ppk = detail::addSat(ppk, match->InputFeePPK);
    plan.Value = detail::addSat(plan.Value, p.Amount);
  }
  if (plan.Value == ~std::uint64_t{0}) return fail("the token's amounts add up past what a wallet can hold");
  plan.InputFee = ppk / 1000 + (ppk % 1000 != 0);
  plan.Proofs = std::move(proofs);
  if (plan.Value <= plan.InputFee)
    return fail("the token is worth " + sats(plan.Value) + " sats, no more than its input fee of " +
                sats(plan.InputFee));
  const std::uint64_t spendable = plan.Value - plan.InputFee;

  // Ask for everything the input fee leaves; when the fee reserve quoted for
  // that invoice does not fit beside it, ask again for that much less.
  std::uint64_t reserve = 0;
  for (int round = 0; round < kMintSwapRounds; ++round) {
    if (reserve >= spendable)
      return fail("the token is worth " + sats(plan.Value) + " sats, not enough for input fee " + sats(plan.InputFee) +
                  " and Lightning fee reserve " + sats(reserve));
    const std::uint64_t amount = spendable - reserve;
    auto mq = own.NewMintQuote(ctx, amount, pubkey);
    if (!mq) return fail(Error::wrap("mint quote: ", mq.error()));
    if (auto s = checkQuote(*mq, amount, pubkey); !s) return fail(s.error());
    auto melt = foreign.NewMeltQuote(ctx, mq->Request);
    if (!melt) return fail(Error::wrap("melt quote at " + plan.ForeignMint.text() + ": ", melt.error()));
    if (melt->Quote.empty()) return fail("melt quote at " + plan.ForeignMint.text() + " has no id");
    if (melt->Amount != amount)
      return fail(plan.ForeignMint.text() + " quoted " + sats(melt->Amount) + " sats for an invoice of " +
                  sats(amount));
    if (melt->FeeReserve <= spendable - amount) {
      plan.Amount = amount;
      plan.FeeReserve = melt->FeeReserve;
      plan.MeltQuote = melt->Quote;
      plan.MintQuote = std::move(*mq);
      return plan;
    }
    reserve = melt->FeeReserve;
  }
  return fail("the foreign mint's fee reserve kept growing; try again");
}

Result<MintSwapResult> Wallet::MintSwap(const Context& ctx, const MintSwapPlan& plan) {
  if (plan.MintQuote.Quote.empty() || plan.Amount == 0 || plan.Amount > plan.Value) return fail("not a mint swap plan");
  MintQuoteRecord rec{{},
                      plan.MintQuote.Quote,
                      plan.Amount,
                      plan.MintQuote.Expiry > 0 ? plan.MintQuote.Expiry : Now() + kDefaultQuoteLife};
  cashu::Mint foreign;
  {
    std::lock_guard guard(mu);
    rec.Mint = S.Mint;
    // Recorded before the foreign mint can pay it: the own-mint side of an
    // interrupted swap is then collected by the next run.
    if (std::none_of(S.MintQuotes.begin(), S.MintQuotes.end(),
                     [&](const MintQuoteRecord& r) { return sameQuote(r, rec); })) {
      State next = S;
      next.MintQuotes.push_back(rec);
      learnNetwork(next, plan.MintQuote.Request);
      if (auto s = commit(next); !s) return fail(s.error());
    }
    foreign = mint(plan.ForeignMint);
  }
  auto drop = [&] {
    std::lock_guard guard(mu);
    State next = S;
    std::erase_if(next.MintQuotes, [&](const MintQuoteRecord& r) { return sameQuote(r, rec); });
    (void)commit(next);  // an unpaid record left behind is forgotten when it expires
  };

  MintSwapResult out;
  out.Fees = plan.Fees();
  auto melted = foreign.Melt(ctx, plan.MeltQuote, plan.Proofs, {});
  if (!melted) {
    if (detail::isMintError(melted.error())) {
      drop();
      return fail(Error::wrap("melt at " + plan.ForeignMint.text() + ": ", melted.error()));
    }
    // The answer is lost: the melt may have gone through. The recorded quote
    // is minted by the next `wallet balance` once it is paid.
    return fail(Error::wrap("melt at " + plan.ForeignMint.text() +
                                " (outcome unknown; wallet balance collects the sats if "
                                "it went through): ",
                            melted.error()));
  }
  if (melted->State == cashu::MeltQuoteState::Pending) {
    out.State = toText(cashu::MeltQuoteState::Pending);
    out.Balance = Balance();
    return out;
  }
  if (melted->State != cashu::MeltQuoteState::Paid) {
    drop();
    return fail(plan.ForeignMint.text() + " did not pay the invoice (state " + std::string(toText(melted->State)) +
                "); the token is not spent");
  }
  auto st = QuoteState(ctx, rec);
  if (!st || st->State != cashu::MintQuoteState::Paid) {
    out.State = toText(cashu::MeltQuoteState::Pending);
    out.Balance = Balance();
    return out;
  }
  auto minted = CollectInvoice(ctx, rec);
  if (!minted) return fail(Error::wrap("minting the paid invoice (wallet balance tries again): ", minted.error()));
  out.State = toText(cashu::MeltQuoteState::Paid);
  out.Received = *minted;
  out.Fees = plan.Value - *minted;
  out.Balance = Balance();
  return out;
}

}  // namespace qb::wallet
