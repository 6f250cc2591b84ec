#include <algorithm>
#include <bit>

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

}  // namespace

Result<std::vector<Proof>> Wallet::swapForExact(const Context& ctx, const std::string& M, const ActiveKeyset& active,
                                                const std::vector<Proof>& chosen, std::uint64_t need,
                                                std::uint64_t change, std::vector<Proof>& rest, bool& again,
                                                const OutputLock* lock) {
  std::vector<std::uint64_t> amounts = Split(need);
  const std::size_t k = amounts.size();
  for (std::uint64_t a : Split(change)) amounts.push_back(a);
  auto it = S.Counters.find(active.keys.ID);
  const std::uint64_t first = it == S.Counters.end() ? 0 : it->second;
  std::optional<OutputLock> locked;
  if (lock) {
    locked = *lock;
    locked->Count = k;  // the pieces of `need`; the change stays the wallet's own
  }
  const OutputLock* lk = locked ? &*locked : nullptr;
  auto outs = deriveOutputs(active.keys, amounts, lk);
  if (!outs) return fail(outs.error());

  // One save takes the inputs out of the balance, records the swap and
  // advances the counter: from here on the file says what to ask the mint.
  InFlight rec{"swap", M, "", chosen, active.keys.ID, first, outs->size(), Now(), false, locked};
  S.Proofs[M] = asBucket(rest);
  S.InFlight.push_back(rec);
  if (auto s = Save(); !s) {
    dropRecord(rec);
    addProofs(M, chosen);
    return fail(s.error());
  }

  auto sigs = mint(M).Swap(ctx, chosen, msgs(*outs));
  if (!sigs && detail::refusedOutright(sigs.error())) {
    // A refusal that says the mint took nothing.
    dropRecord(rec);
    std::string note;
    if (cashu::mintErrorCode(sigs.error()) == kCodeSpent) {
      std::size_t dropped = dropSpent(ctx, M, chosen);
      again = dropped > 0;
      note = dropped > 0 ? qb::sprintf("; %zu proofs the mint reports spent were dropped", dropped)
                         : "; the chosen proofs were not spent and stay in the wallet";
    } else if (refusedAsInvalid(sigs.error())) {
      note = setApartInvalid(ctx, M, active, chosen);
    } else {
      addProofs(M, chosen);
      note = "; the chosen proofs were not spent and stay in the wallet";
    }
    note += savedNote(Save());
    return fail(Error::wrap("swap failed: ", sigs.error(), note));
  }

  std::vector<Proof> arrived;
  std::optional<Error> failure;
  if (!sigs) {
    failure = sigs.error();
  } else if (auto proofs = unblind(ctx, M, active.keys, *outs, *sigs); !proofs) {
    failure = proofs.error();
  } else if (proofs->size() < outs->size()) {
    failure =
        Error(qb::sprintf("mint answered the swap with %zu signatures for %zu outputs", sigs->size(), outs->size()));
  } else {
    arrived = std::move(*proofs);
  }
  if (failure) {
    // The answer is lost, short or unreadable: the mint's own record of
    // what it signed tells what happened.
    if (sigs) {
      auto again2 = recoverOutputs(ctx, M, active.keys.ID, first, outs->size(), lk);
      if (again2 && again2->size() == outs->size()) {
        // Same secrets, same order as the counters: the swap is whole.
        arrived = std::move(*again2);
        failure.reset();
      }
    }
    if (failure) {
      Outcome o = resolveSwap(ctx, rec);
      std::string note;
      switch (o) {
        case Outcome::Done: note = "; the wallet booked what the mint did"; break;
        case Outcome::NotSeen: note = "; the chosen proofs were not spent and stay in the wallet"; break;
        default: note = "; the mint could not say what became of the chosen proofs: the next wallet command asks again";
      }
      note += savedNote(Save());
      return fail(Error::wrap("swap failed: ", *failure, note));
    }
  }

  // The swap record stays until the caller's next save, which books these
  // proofs together with what it does with them.
  std::vector<Proof> inputs(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t i = k; i < arrived.size(); ++i) rest.push_back(arrived[i]);
  S.Proofs[M] = asBucket(rest);
  dropRecord(rec);
  return inputs;
}

// One attempt at a payment: choose proofs that cover the quote and its fees,
// swap them for the exact amount when they cover more, then melt and book.
Result<PayResult> Wallet::payOnce(const Context& ctx, const std::string& M, const cashu::MeltQuote& quote,
                                  const ActiveKeyset& active, bool& again) {
  auto chosen = chooseInputs(ctx, M, quote, active);
  if (!chosen) return fail(chosen.error());
  std::vector<Proof> rest = chosen->sel.other;
  auto inputs = exactInputs(ctx, M, active, *chosen, rest, again);
  if (!inputs) return fail(inputs.error());
  return meltAndBook(ctx, M, quote, active, *inputs, rest, chosen->need, again);
}

Result<Wallet::Chosen> Wallet::chooseInputs(const Context& ctx, const std::string& M, const cashu::MeltQuote& quote,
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
  if (auto s = CheckLimits(need); !s) return fail(s.error());
  return Chosen{std::move(sel), need, swap};
}

Result<std::vector<Proof>> Wallet::exactInputs(const Context& ctx, const std::string& M, const ActiveKeyset& active,
                                               const Chosen& chosen, std::vector<Proof>& rest, bool& again) {
  if (!chosen.swap) return chosen.sel.chosen;
  const std::uint64_t total = sum(chosen.sel.chosen), need = chosen.need;
  auto swapFee = feeFor(ctx, M, chosen.sel.chosen);
  if (!swapFee) return fail(swapFee.error());
  if (need > total || *swapFee > total - need) return fail("insufficient balance for swap fee");
  return swapForExact(ctx, M, active, chosen.sel.chosen, need, total - need - *swapFee, rest, again);
}

Result<PayResult> Wallet::meltAndBook(const Context& ctx, const std::string& M, const cashu::MeltQuote& quote,
                                      const ActiveKeyset& active, const std::vector<Proof>& inputs,
                                      const std::vector<Proof>& rest, std::uint64_t need, bool& again) {
  auto it = S.Counters.find(active.keys.ID);
  const std::uint64_t first = it == S.Counters.end() ? 0 : it->second;
  auto blanks = deriveOutputs(active.keys, std::vector<std::uint64_t>(blankOutputCount(quote.FeeReserve), 0));
  if (!blanks) {
    addProofs(M, inputs);
    auto saved = Save();
    return fail(Error::wrap("", blanks.error(), savedNote(saved)));
  }
  // The melt record replaces the swap record (if any) in one save: the
  // inputs are then in no bucket, but the file says where they went.
  InFlight rec{"melt", M, quote.Quote, inputs, active.keys.ID, first, blanks->size(), Now(), false};
  S.Proofs[M] = asBucket(rest);
  S.InFlight.push_back(rec);
  if (auto s = Save(); !s) {
    dropRecord(rec);
    addProofs(M, inputs);  // the file holds them still, or a swap record that finds them
    return fail(s.error());
  }

  cashu::Mint& m = mint(M);
  auto melt = m.Melt(ctx, quote.Quote, inputs, msgs(*blanks));
  PayResult res;
  res.MeltQuote = quote.Quote;
  if (!melt) {
    if (detail::refusedOutright(melt.error())) {
      // A refusal that says the mint took nothing.
      dropRecord(rec);
      std::string note;
      if (cashu::mintErrorCode(melt.error()) == kCodeSpent) {
        std::size_t dropped = dropSpent(ctx, M, inputs);
        again = dropped > 0;
        if (dropped > 0) note = qb::sprintf("; %zu proofs the mint reports spent were dropped", dropped);
      } else if (refusedAsInvalid(melt.error())) {
        note = setApartInvalid(ctx, M, active, inputs);
      } else {
        addProofs(M, inputs);
      }
      note += savedNote(Save());
      return fail(Error::wrap("payment failed: ", melt.error(), note));
    }
    // Any other failure (an error answer that does not say the mint did
    // nothing, or no answer at all): ask the mint what became of the payment.
    std::string preimage;
    std::uint64_t spent = 0;
    Outcome o = resolveMelt(ctx, rec, &preimage, &spent);
    auto saved = Save();
    if (o == Outcome::Done) {
      if (!saved) return fail(Error::wrap("invoice paid, but the wallet file could not be saved: ", saved.error()));
      res.Paid = true;
      res.Amount = quote.Amount;
      res.Fee = spent > quote.Amount ? spent - quote.Amount : 0;
      res.Preimage = preimage;
      res.Balance = Balance();
      res.State = "PAID";
      return res;
    }
    if (o == Outcome::NotSeen) return fail(Error::wrap("payment failed: ", melt.error(), savedNote(saved)));
    return fail(Error::wrap(
        "payment outcome unknown until wallet balance settles it (the mint may still pay the invoice): ", melt.error(),
        savedNote(saved)));
  }

  if (melt->State == "PAID") {
    // Change never exceeds what the inputs paid beyond the invoice.
    auto withinOverpaid = [&, overpaid = need - quote.Amount](Result<std::vector<Proof>> c) {
      if (c && sum(*c) > overpaid)
        return Result<std::vector<Proof>>(
            fail(qb::sprintf("the mint's answer is refused: its change of %llu sats exceeds the %llu overpaid",
                             ull(sum(*c)), ull(overpaid))));
      return c;
    };
    auto change = withinOverpaid(unblind(ctx, M, active.keys, *blanks, melt->Change));
    if (!change) {
      // Unreadable change: the mint's own record of what it signed.
      change = withinOverpaid(recoverOutputs(ctx, M, active.keys.ID, first, blanks->size()));
    }
    if (!change) {
      // The invoice is paid: book it as spent in full and say so, or the
      // user may pay it again. Restore finds the change from the counters.
      dropRecord(rec);
      if (!S.Spends) S.Spends.emplace();
      S.Spends->push_back(spend{Now(), need});
      auto saved = Save();
      return fail(Error::wrap("invoice paid, but its change could not be read (run wallet restore to recover it): ",
                              change.error(), savedNote(saved)));
    }
    std::uint64_t changeSum = sum(*change);
    addProofs(M, *change);
    std::uint64_t spent = need > changeSum ? need - changeSum : 0;
    if (!S.Spends) S.Spends.emplace();
    S.Spends->push_back(spend{Now(), spent});
    dropRecord(rec);
    if (auto s = Save(); !s)
      return fail(Error::wrap("invoice paid, but the wallet file could not be saved: ", s.error()));
    res.Paid = true;
    res.Amount = quote.Amount;
    res.Fee = spent > quote.Amount ? spent - quote.Amount : 0;
    res.Preimage = melt->Preimage;
    res.Balance = Balance();
    res.State = "PAID";
    return res;
  }
  if (melt->State == "UNPAID") {
    restoreUnspent(ctx, M, inputs);
    dropRecord(rec);
  } else {
    // Still in flight: the inputs wait apart; the record keeps the blank
    // outputs so that the change is booked once the mint has decided.
    addProofs(M + std::string(kPendingMark) + quote.Quote, inputs);
    InFlight waiting = rec;
    waiting.Inputs.clear();
    replaceRecord(rec, std::move(waiting));
  }
  if (auto s = Save(); !s)
    return fail(Error::wrap(qb::sprintf("payment %s, but the wallet file could not be saved: ",
                                        melt->State == "UNPAID" ? "not made" : "not finished yet"),
                            s.error()));
  res.Balance = Balance();
  res.State = melt->State;
  return res;
}

// A request refused as invalid names no proof, and one bad proof among
// several must not take the good ones out of the balance with it. Each proof
// is set apart only on the mint's word about it alone: halves of the refused
// inputs are swapped on their own (into new proofs of the same value less
// the input fee) until every bad proof has been refused by itself.
Wallet::Probe Wallet::probeSwap(const Context& ctx, const std::string& M, const ActiveKeyset& active,
                                const std::vector<Proof>& proofs) {
  auto fee = feeFor(ctx, M, proofs);
  if (!fee) return Probe::Undecided;
  const std::uint64_t total = sum(proofs);
  if (total <= *fee) return Probe::Undecided;  // nothing would come back: not worth asking
  auto it = S.Counters.find(active.keys.ID);
  const std::uint64_t first = it == S.Counters.end() ? 0 : it->second;
  auto outs = deriveOutputs(active.keys, Split(total - *fee));
  if (!outs) return Probe::Undecided;
  InFlight rec{"swap", M, "", proofs, active.keys.ID, first, outs->size(), Now(), false};
  S.InFlight.push_back(rec);
  if (auto s = Save(); !s) {
    dropRecord(rec);
    return Probe::Undecided;
  }
  auto sigs = mint(M).Swap(ctx, proofs, msgs(*outs));
  if (!sigs && detail::refusedOutright(sigs.error())) {
    dropRecord(rec);
    if (refusedAsInvalid(sigs.error())) return Probe::Invalid;
    if (cashu::mintErrorCode(sigs.error()) == kCodeSpent) {
      dropSpent(ctx, M, proofs);
      return Probe::Placed;
    }
    return Probe::Undecided;
  }
  if (sigs) {
    if (auto got = unblind(ctx, M, active.keys, *outs, *sigs); got && got->size() == outs->size()) {
      addProofs(M, *got);
      dropRecord(rec);
      return Probe::Valid;
    }
  }
  // A lost or broken answer: the record is resolved like any other.
  (void)resolveSwap(ctx, rec);
  return Probe::Placed;
}

void Wallet::isolateInvalid(const Context& ctx, const std::string& M, const ActiveKeyset& active,
                            const std::vector<Proof>& proofs, bool refused, std::vector<Proof>& invalid,
                            std::vector<Proof>& undecided) {
  if (!refused) {
    switch (probeSwap(ctx, M, active, proofs)) {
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
  isolateInvalid(ctx, M, active, std::vector<Proof>(proofs.begin(), half), false, invalid, undecided);
  isolateInvalid(ctx, M, active, std::vector<Proof>(half, proofs.end()), false, invalid, undecided);
}

std::string Wallet::setApartInvalid(const Context& ctx, const std::string& M, const ActiveKeyset& active,
                                    const std::vector<Proof>& refused) {
  std::vector<Proof> invalid, undecided;
  isolateInvalid(ctx, M, active, refused, true, invalid, undecided);
  // What could not be asked about alone stays apart too: spending it again
  // would only be refused again.
  setApart(M, invalid);
  setApart(M, undecided);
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
  return invoice;
}

Result<PayResult> Wallet::PayExact(const Context& ctx, const std::string& bolt11, std::uint64_t expected) {
  // The invoice is read before anything is asked: what it says, not what the
  // mint says of it, is what is paid.
  auto invoice = CheckInvoice(bolt11);
  if (!invoice) return fail(invoice.error());
  const std::uint64_t sats = *invoice->AmountSat();  // rounded up: the mint cannot pay less in sats
  if (expected != 0 && sats != expected)
    return fail(qb::sprintf("invoice is for %llu sats, expected %llu", ull(sats), ull(expected)));

  std::lock_guard guard(mu);
  if (auto s = reconcileLocked(ctx); !s) return fail(s.error());
  const std::string M = S.Mint;
  cashu::Mint& m = mint(M);

  auto quote = m.NewMeltQuote(ctx, invoice->Text);
  if (!quote) return fail(quote.error());
  if (auto s = checkMeltQuote(*quote, sats); !s) return fail(s.error());
  auto active = activeKeyset(ctx, M);
  if (!active) return fail(active.error());
  // Proofs the mint reports spent are dropped and the choice made once more.
  bool again = false;
  auto r = payOnce(ctx, M, *quote, *active, again);
  if (!r && again) {
    again = false;
    r = payOnce(ctx, M, *quote, *active, again);
  }
  if (r) r->Warning = preimageWarning(*invoice, *r);
  return r;
}

}  // namespace qb::wallet
