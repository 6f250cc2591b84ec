#include <algorithm>
#include <bit>
#include <optional>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "cashu/bolt11.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

using detail::asBucket;
using detail::bucketOf;
using detail::coverWithFee;
using detail::sum;
using ull = unsigned long long;

Selection selectProofs(const std::vector<Proof>& proofs, std::uint64_t target) {
  Selection s;
  std::vector<Proof> sorted = proofs;
  std::sort(sorted.begin(), sorted.end(), [](const Proof& a, const Proof& b) { return a.Amount > b.Amount; });
  std::uint64_t total = 0;
  for (auto& p : sorted) {
    if (total < target) {
      total += p.Amount;
      s.chosen.push_back(std::move(p));
    } else {
      s.other.push_back(std::move(p));
    }
  }
  s.enough = total >= target;
  return s;
}

namespace {

// The input fee of the exact pieces Split(x), all of the active keyset.
std::uint64_t pieceFee(std::uint64_t x, std::uint64_t ppk) {
  unsigned __int128 f = static_cast<unsigned __int128>(std::popcount(x)) * ppk;
  return static_cast<std::uint64_t>((f + 999) / 1000);
}

// After a swap the melt spends the pieces of Split(need), not the chosen
// proofs, and a conforming mint charges their input fee: need must cover
// base plus that fee. The smallest such need is taken; since more pieces can
// cost more, it is found by walking upwards from base.
std::uint64_t meltNeedAfterSwap(std::uint64_t base, std::uint64_t ppk) {
  constexpr int kSteps = 4096;
  std::uint64_t x = base;
  for (int i = 0; i < kSteps; ++i, ++x) {
    std::uint64_t f = pieceFee(x, ppk);
    if (x >= f && x - f >= base) return x;
  }
  // Any x pays at most 64 pieces: base plus that fee always suffices.
  return base + pieceFee(~std::uint64_t{0}, ppk);
}

}  // namespace

namespace {

using detail::kCodeSpent;
using detail::refusedAsInvalid;
using detail::savedNote;

constexpr std::string_view kStayNote = "; the chosen proofs were not spent and stay in the wallet";

}  // namespace

Error Wallet::bookRefusal(const Context& ctx, State& next, const InFlight& rec, const ActiveKeyset& active,
                          const Error& err, std::string_view what, std::string_view kept) {
  detail::dropRecord(next, rec);
  std::string note;
  std::size_t dropped = 0;
  if (cashu::mintErrorCode(err) == kCodeSpent) {
    dropped = dropSpent(ctx, next, rec.Mint, rec.Inputs);
    note = dropped > 0 ? qb::sprintf("; %zu proofs the mint reports spent were dropped", dropped) : std::string(kept);
  } else if (refusedAsInvalid(err)) {
    note = setApartInvalid(ctx, next, rec.Mint, active, rec.Inputs);
  } else {
    detail::putBack(next, rec.Mint, rec.Inputs);
    note = kept;
  }
  note += savedNote(commit(next));
  if (dropped == 0) return Error::wrap(what, err, note);
  return Error::wrap(what, err, note, std::make_shared<detail::ProofsDropped>());
}

Result<std::vector<Proof>> Wallet::answeredOutputs(const Context& ctx, const InFlight& rec, const KeysetKeys& keys,
                                                   const std::vector<pendingOutput>& outs,
                                                   const Result<std::vector<BlindSignature>>& sigs) {
  if (!sigs) return fail(sigs.error());
  auto proofs = unblind(ctx, rec.Mint, keys, outs, *sigs);
  if (proofs && proofs->size() >= outs.size()) return proofs;
  Error failure =
      proofs
          ? Error(qb::sprintf("mint answered the swap with %zu signatures for %zu outputs", sigs->size(), outs.size()))
          : proofs.error();
  // A short or unreadable answer: the mint's own record of what it signed.
  // Same secrets, same order as the counters: then the swap is whole.
  auto again = recoverOutputs(ctx, rec.Mint, rec.Keyset, rec.First, rec.Count, rec.Lock ? &*rec.Lock : nullptr);
  if (again && again->size() == outs.size()) return again;
  return fail(failure);
}

Result<std::vector<Proof>> Wallet::swapForExact(const Context& ctx, State& next, const cashu::MintUrl& M,
                                                const ActiveKeyset& active, const std::vector<Proof>& chosen,
                                                std::uint64_t need, std::uint64_t change, const OutputLock* lock) {
  std::vector<std::uint64_t> amounts = Split(need);
  const std::size_t k = amounts.size();
  for (std::uint64_t a : Split(change)) amounts.push_back(a);
  const std::uint64_t first = detail::nextCounter(next, active.keys.ID);
  std::optional<OutputLock> locked;
  if (lock) {
    locked = *lock;
    locked->Count = k;  // the pieces of `need`; the change stays the wallet's own
  }
  auto outs = deriveOutputs(next, active.keys, amounts, locked ? &*locked : nullptr);
  if (!outs) return fail(outs.error());

  // One save takes the inputs out of the balance (the caller took them out
  // of `next`), records the swap and advances the counter: from here on the
  // file says what to ask the mint.
  InFlight rec{RecordKind::Swap, M, "", chosen, active.keys.ID, first, outs->size(), Now(), false, locked};
  next.InFlight.push_back(rec);
  if (auto s = commit(next); !s) return fail(s.error());

  auto sigs = mint(M).Swap(ctx, chosen, msgs(*outs));
  if (!sigs && detail::refusedOutright(sigs.error()))
    return fail(bookRefusal(ctx, next, rec, active, sigs.error(), "swap failed: ", kStayNote));
  auto arrived = answeredOutputs(ctx, rec, active.keys, *outs, sigs);
  if (!arrived) {
    std::string note;
    switch (resolveSwap(ctx, next, rec)) {
      case Outcome::Done: note = "; the wallet booked what the mint did"; break;
      case Outcome::NotSeen: note = kStayNote; break;
      default: note = "; the mint could not say what became of the chosen proofs: the next wallet command asks again";
    }
    note += savedNote(commit(next));
    return fail(Error::wrap("swap failed: ", arrived.error(), note));
  }

  // The swap record stays in the file until the caller's commit, which
  // books these proofs together with what it does with them.
  const auto split = arrived->begin() + static_cast<std::ptrdiff_t>(k);
  detail::append(next.Proofs[M.text()], std::vector<Proof>(split, arrived->end()));
  detail::dropRecord(next, rec);
  return std::vector<Proof>(arrived->begin(), split);
}

// One attempt at a payment: choose proofs that cover the quote and its fees,
// swap them for the exact amount when they cover more, then melt and book.
Result<PayResult> Wallet::payOnce(const Context& ctx, const cashu::MintUrl& M, const cashu::MeltQuote& quote,
                                  const ActiveKeyset& active) {
  auto chosen = chooseInputs(ctx, M, quote, active);
  if (!chosen) return fail(chosen.error());
  State next = S;
  next.Proofs[M.text()] = asBucket(chosen->sel.other);
  auto inputs = exactInputs(ctx, next, M, active, *chosen);
  if (!inputs) return fail(inputs.error());
  return meltAndBook(ctx, next, M, quote, active, *inputs, chosen->need, chosen->swapFee);
}

Result<Wallet::Chosen> Wallet::chooseInputs(const Context& ctx, const cashu::MintUrl& M, const cashu::MeltQuote& quote,
                                            const ActiveKeyset& active) {
  const std::uint64_t base = quote.Amount + quote.FeeReserve;
  auto covered = coverWithFee(
      bucketOf(S, M), base, [&](const std::vector<Proof>& ps) { return feeFor(ctx, M, ps); },
      [&](std::uint64_t need) {
        return qb::sprintf("insufficient balance: need %llu sats (amount %llu + fee reserve %llu), have %llu",
                           ull(need), ull(quote.Amount), ull(quote.FeeReserve), ull(BalanceAt(M)));
      });
  if (!covered) return fail(covered.error());
  Selection sel = std::move(covered->sel);
  std::uint64_t need = covered->need;

  const std::uint64_t total = sum(sel.chosen);
  const bool swap = total > need;
  if (swap && active.inputFeePPK > 0) need = meltNeedAfterSwap(base, active.inputFeePPK);
  // The swap's input fee leaves the wallet too: the limits see the whole cost.
  std::uint64_t swapFee = 0;
  if (swap) {
    auto f = feeFor(ctx, M, sel.chosen);
    if (!f) return fail(f.error());
    swapFee = *f;
    if (need > total || swapFee > total - need) return fail("insufficient balance for swap fee");
  }
  if (auto s = CheckLimits(detail::addSat(need, swapFee)); !s) return fail(s.error());
  return Chosen{std::move(sel), need, swap, swapFee};
}

Result<std::vector<Proof>> Wallet::exactInputs(const Context& ctx, State& next, const cashu::MintUrl& M,
                                               const ActiveKeyset& active, const Chosen& chosen) {
  if (!chosen.swap) return chosen.sel.chosen;
  const std::uint64_t total = sum(chosen.sel.chosen), need = chosen.need;
  return swapForExact(ctx, next, M, active, chosen.sel.chosen, need, total - need - chosen.swapFee);
}

namespace {

PayResult paidResult(const cashu::MeltQuote& quote, std::uint64_t spent, std::string preimage, std::uint64_t balance) {
  PayResult res;
  res.MeltQuote = quote.Quote;
  res.Paid = true;
  res.Amount = quote.Amount;
  res.Fee = spent > quote.Amount ? spent - quote.Amount : 0;
  res.Preimage = std::move(preimage);
  res.Balance = balance;
  res.State = toText(cashu::MeltQuoteState::Paid);
  return res;
}

}  // namespace

Result<PayResult> Wallet::meltAndBook(const Context& ctx, State& next, const cashu::MintUrl& M,
                                      const cashu::MeltQuote& quote, const ActiveKeyset& active,
                                      const std::vector<Proof>& inputs, std::uint64_t need, std::uint64_t swapFee) {
  // A swap made for this payment has cost its input fee whatever becomes of
  // the melt: it is recorded as spent with it.
  if (swapFee > 0) detail::recordSpend(next, spend{Now(), swapFee});
  State withMelt = next;
  const std::uint64_t first = detail::nextCounter(withMelt, active.keys.ID);
  auto blanks = deriveOutputs(withMelt, active.keys, std::vector<std::uint64_t>(blankOutputCount(quote.FeeReserve), 0));
  if (!blanks) {
    detail::addProofs(next, M, inputs);
    return fail(Error::wrap("", blanks.error(), savedNote(commit(next))));
  }
  // The melt record replaces the swap record (if any) in one save: the
  // inputs are then in no bucket, but the file says where they went.
  InFlight rec{RecordKind::Melt, M, quote.Quote, inputs, active.keys.ID, first, blanks->size(), Now(), false};
  withMelt.InFlight.push_back(rec);
  if (auto s = commit(withMelt); !s) {
    // Not recorded, so not sent. A swap made for it is booked on its own,
    // its pieces spendable (or, unsaved, found by the next command).
    if (next.InFlight != S.InFlight) {
      detail::addProofs(next, M, inputs);
      (void)commit(next);
    }
    return fail(s.error());
  }
  next = std::move(withMelt);

  auto melt = mint(M).Melt(ctx, quote.Quote, inputs, msgs(*blanks));
  if (!melt && detail::refusedOutright(melt.error()))
    return fail(bookRefusal(ctx, next, rec, active, melt.error(), "payment failed: ", ""));
  Result<PayResult> booked = !melt ? bookMeltUnanswered(ctx, next, rec, quote, melt.error())
                             : melt->State == cashu::MeltQuoteState::Paid
                                 ? bookMeltPaid(ctx, next, rec, quote, active.keys, *blanks, *melt, need)
                                 : bookMeltOpen(ctx, next, rec, quote, *melt);
  // The fee reported is the whole cost beyond the invoice: the swap's too.
  if (booked && booked->Paid) booked->Fee = detail::addSat(booked->Fee, swapFee);
  return booked;
}

// Any failure but an outright refusal (an error answer that does not say
// the mint did nothing, or no answer at all): the mint is asked what became
// of the payment.
Result<PayResult> Wallet::bookMeltUnanswered(const Context& ctx, State& next, const InFlight& rec,
                                             const cashu::MeltQuote& quote, const Error& err) {
  std::string preimage;
  std::uint64_t spent = 0;
  Outcome o = resolveMelt(ctx, next, rec, &preimage, &spent);
  auto saved = commit(next);
  if (o == Outcome::Done) {
    if (!saved) return fail(Error::wrap("invoice paid, but the wallet file could not be saved: ", saved.error()));
    return paidResult(quote, spent, std::move(preimage), Balance());
  }
  if (o == Outcome::NotSeen) return fail(Error::wrap("payment failed: ", err, savedNote(saved)));
  return fail(
      Error::wrap("payment outcome unknown until wallet balance settles it (the mint may still pay the invoice): ", err,
                  savedNote(saved)));
}

Result<PayResult> Wallet::bookMeltPaid(const Context& ctx, State& next, const InFlight& rec,
                                       const cashu::MeltQuote& quote, const KeysetKeys& keys,
                                       const std::vector<pendingOutput>& blanks, const cashu::MeltQuote& melt,
                                       std::uint64_t need) {
  // Change never exceeds what the inputs paid beyond the invoice.
  auto withinOverpaid = [&, overpaid = need - quote.Amount](Result<std::vector<Proof>> c) {
    if (c && sum(*c) > overpaid)
      return Result<std::vector<Proof>>(
          fail(qb::sprintf("the mint's answer is refused: its change of %llu sats exceeds the %llu overpaid",
                           ull(sum(*c)), ull(overpaid))));
    return c;
  };
  auto change = withinOverpaid(unblind(ctx, rec.Mint, keys, blanks, melt.Change));
  if (!change) {
    // Unreadable change: the mint's own record of what it signed.
    change = withinOverpaid(recoverOutputs(ctx, rec.Mint, rec.Keyset, rec.First, rec.Count));
  }
  detail::dropRecord(next, rec);
  if (!change) {
    // The invoice is paid: book it as spent in full and say so, or the
    // user may pay it again. Restore finds the change from the counters.
    detail::recordSpend(next, spend{Now(), need});
    auto saved = commit(next);
    return fail(Error::wrap("invoice paid, but its change could not be read (run wallet restore to recover it): ",
                            change.error(), savedNote(saved)));
  }
  const std::uint64_t changeSum = sum(*change);
  detail::addProofs(next, rec.Mint, *change);
  const std::uint64_t spent = need > changeSum ? need - changeSum : 0;
  detail::recordSpend(next, spend{Now(), spent});
  if (auto s = commit(next); !s)
    return fail(Error::wrap("invoice paid, but the wallet file could not be saved: ", s.error()));
  return paidResult(quote, spent, melt.Preimage, Balance());
}

// Unpaid: what the mint reports unspent is spendable again. Still in flight:
// the inputs wait apart; the record keeps the blank outputs so that the
// change is booked once the mint has decided.
Result<PayResult> Wallet::bookMeltOpen(const Context& ctx, State& next, const InFlight& rec,
                                       const cashu::MeltQuote& quote, const cashu::MeltQuote& melt) {
  const bool unpaid = melt.State == cashu::MeltQuoteState::Unpaid;
  if (unpaid) {
    restoreUnspent(ctx, next, rec.Mint, rec.Inputs);
    detail::dropRecord(next, rec);
  } else {
    detail::addProofs(next, pendingKey(rec.Mint, quote.Quote), rec.Inputs);
    InFlight waiting = rec;
    waiting.Inputs.clear();
    detail::replaceRecord(next, rec, std::move(waiting));
  }
  if (auto s = commit(next); !s)
    return fail(Error::wrap(
        qb::sprintf("payment %s, but the wallet file could not be saved: ", unpaid ? "not made" : "not finished yet"),
        s.error()));
  PayResult res;
  res.MeltQuote = quote.Quote;
  res.Balance = Balance();
  res.State = toText(melt.State);
  return res;
}

// A request refused as invalid names no proof, and one bad proof among
// several must not take the good ones out of the balance with it. Each proof
// is set apart only on the mint's word about it alone: halves of the refused
// inputs are swapped on their own (into new proofs of the same value less
// the input fee) until every bad proof has been refused by itself.
Wallet::Probe Wallet::probeSwap(const Context& ctx, State& next, const cashu::MintUrl& M, const ActiveKeyset& active,
                                const std::vector<Proof>& proofs) {
  auto fee = feeFor(ctx, M, proofs);
  if (!fee) return Probe::Undecided;
  const std::uint64_t total = sum(proofs);
  if (total <= *fee) return Probe::Undecided;  // nothing would come back: not worth asking
  State trial = next;
  const std::uint64_t first = detail::nextCounter(trial, active.keys.ID);
  auto outs = deriveOutputs(trial, active.keys, Split(total - *fee));
  if (!outs) return Probe::Undecided;
  InFlight rec{RecordKind::Swap, M, "", proofs, active.keys.ID, first, outs->size(), Now(), false};
  trial.InFlight.push_back(rec);
  if (auto s = commit(trial); !s) return Probe::Undecided;
  next = std::move(trial);
  auto sigs = mint(M).Swap(ctx, proofs, msgs(*outs));
  if (!sigs && detail::refusedOutright(sigs.error())) {
    detail::dropRecord(next, rec);
    if (refusedAsInvalid(sigs.error())) return Probe::Invalid;
    if (cashu::mintErrorCode(sigs.error()) == kCodeSpent) {
      dropSpent(ctx, next, M, proofs);
      return Probe::Placed;
    }
    return Probe::Undecided;
  }
  if (sigs) {
    if (auto got = unblind(ctx, M, active.keys, *outs, *sigs); got && got->size() == outs->size()) {
      detail::addProofs(next, M, *got);
      detail::dropRecord(next, rec);
      return Probe::Valid;
    }
  }
  // A lost or broken answer: the record is resolved like any other.
  (void)resolveSwap(ctx, next, rec);
  return Probe::Placed;
}

void Wallet::isolateInvalid(const Context& ctx, State& next, const cashu::MintUrl& M, const ActiveKeyset& active,
                            const std::vector<Proof>& proofs, bool refused, std::vector<Proof>& invalid,
                            std::vector<Proof>& undecided) {
  if (!refused) {
    switch (probeSwap(ctx, next, M, active, proofs)) {
      case Probe::Valid:
      case Probe::Placed: return;
      case Probe::Undecided: undecided.insert(undecided.end(), proofs.begin(), proofs.end()); return;
      case Probe::Invalid: break;
    }
  }
  if (proofs.size() == 1) {
    invalid.push_back(proofs[0]);
    return;
  }
  const auto half = proofs.begin() + static_cast<std::ptrdiff_t>(proofs.size() / 2);
  isolateInvalid(ctx, next, M, active, std::vector<Proof>(proofs.begin(), half), false, invalid, undecided);
  isolateInvalid(ctx, next, M, active, std::vector<Proof>(half, proofs.end()), false, invalid, undecided);
}

std::string Wallet::setApartInvalid(const Context& ctx, State& next, const cashu::MintUrl& M,
                                    const ActiveKeyset& active, const std::vector<Proof>& refused) {
  std::vector<Proof> invalid, undecided;
  isolateInvalid(ctx, next, M, active, refused, true, invalid, undecided);
  // What could not be asked about alone stays apart too: spending it again
  // would only be refused again.
  detail::setApart(next, M, invalid);
  detail::setApart(next, M, undecided);
  if (undecided.empty() && invalid.size() == refused.size()) return "; the chosen proofs are kept apart as invalid";
  return qb::sprintf("; %zu of the %zu chosen proofs are kept apart as invalid, the others stay in the wallet",
                     invalid.size() + undecided.size(), refused.size());
}

namespace {

// A mint proves a payment with the preimage of the invoice's payment hash. One
// that answers a preimage that does not fit, or none at all, is reported, but
// the spend stays booked: the proofs are gone either way, and the user must
// know not to trust that mint's word.
std::string preimageWarning(const cashu::Bolt11Invoice& invoice, const PayResult& res) {
  if (!res.Paid) return "";
  if (res.Preimage.empty())
    return "the mint returned no preimage for the invoice's payment hash: the mint may not have paid it";
  if (cashu::CheckPreimage(invoice, res.Preimage)) return "";
  return "the preimage the mint returned does not match the invoice's payment hash: the mint may not have paid it";
}

// The quote is the mint's word on what paying the invoice costs; the amount
// is the invoice's, so a quote for more is refused before anything is spent.
Status checkMeltQuote(const cashu::MeltQuote& q, std::uint64_t invoiceSats) {
  if (q.Unit && *q.Unit != "sat")
    return fail("the mint quoted the invoice in " + quote(*q.Unit) + ", not in sats; nothing was paid");
  if (q.Amount != invoiceSats)
    return fail(qb::sprintf("the mint asks %llu sats for an invoice of %llu sats; nothing was paid", ull(q.Amount),
                            ull(invoiceSats)));
  if (q.Amount > ~std::uint64_t{0} - q.FeeReserve)
    return fail(
        qb::sprintf("mint quoted an impossible amount %llu with fee reserve %llu", ull(q.Amount), ull(q.FeeReserve)));
  return ok();
}

}  // namespace

Result<cashu::Bolt11Invoice> Wallet::CheckInvoice(std::string_view bolt11) const {
  auto invoice = cashu::DecodePayable(bolt11, Now());
  if (!invoice) return fail(Error::wrap("invoice refused, nothing was paid: ", invoice.error()));
  // A mint pays on its own network; what it would do with another's invoice
  // is its own affair, so such an invoice never reaches it.
  if (!S.Network.empty() && invoice->Network != S.Network)
    return fail(qb::sprintf(
        "invoice refused, nothing was paid: it is an invoice of the Lightning network \"%s\", and the mint %s "
        "pays on \"%s\"",
        invoice->Network.c_str(), S.Mint.c_str(), S.Network.c_str()));
  return invoice;
}

Result<PayResult> Wallet::PayExact(const Context& ctx, const std::string& bolt11, std::uint64_t expected) {
  // The invoice is read before anything is asked: what it says, not what the
  // mint says of it, is what is paid.
  auto invoice = CheckInvoice(bolt11);
  if (!invoice) return fail(invoice.error());
  const std::uint64_t sats = *invoice->SatsRoundedUp();  // rounded up: the mint cannot pay less in sats
  if (expected != 0 && sats != expected)
    return fail(qb::sprintf("invoice is for %llu sats, expected %llu", ull(sats), ull(expected)));

  std::lock_guard guard(mu);
  if (auto s = reconcileLocked(ctx); !s) return fail(s.error());
  const cashu::MintUrl M = S.Mint;

  // The melt quote and the keyset (list and keys) do not depend on each
  // other: they are asked at once, the quote on a thread of its own.
  const cashu::Mint quoter = mint(M);
  Result<cashu::MeltQuote> quote = fail("no melt quote");
  std::optional<std::thread> asking;
  try {
    asking.emplace([&] { quote = quoter.NewMeltQuote(ctx, invoice->Text); });
  } catch (const std::system_error&) {
    quote = quoter.NewMeltQuote(ctx, invoice->Text);  // no thread to be had: one after the other
  }
  auto active = activeKeyset(ctx, M);
  if (asking) asking->join();
  if (!quote) return fail(quote.error());
  if (auto s = checkMeltQuote(*quote, sats); !s) return fail(s.error());
  if (!active) return fail(active.error());
  // Proofs the mint reports spent are dropped and the choice made once more.
  auto r = payOnce(ctx, M, *quote, *active);
  if (!r && r.error().find<detail::ProofsDropped>()) r = payOnce(ctx, M, *quote, *active);
  if (r) r->Warning = preimageWarning(*invoice, *r);
  return r;
}

}  // namespace qb::wallet
