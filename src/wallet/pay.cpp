#include <algorithm>
#include <bit>

#include "base/encoding.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

using detail::append;
using detail::asBucket;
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

std::vector<Proof> mainProofs(const State& S, const std::string& M) {
  auto it = S.Proofs.find(M);
  if (it == S.Proofs.end() || !it->second) return {};
  return *it->second;
}

}  // namespace

std::uint64_t Wallet::restoreUnspent(const Context& ctx, const std::string& mintURL,
                                     const std::vector<Proof>& proofs, const std::string& pendingKey) {
  std::vector<std::string> ys;
  std::vector<const Proof*> named;
  for (const auto& p : proofs) {
    auto y = cashu::Y(p.Secret);
    if (!y) continue;  // no mint can have signed it; nothing to put back
    ys.push_back(std::move(*y));
    named.push_back(&p);
  }
  std::vector<Proof> back, keep;
  auto states = mint(mintURL).CheckState(ctx, ys);
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (!states) {
      back.push_back(*named[i]);
      continue;
    }
    auto it = states->find(ys[i]);
    std::string state = it == states->end() ? "" : it->second;
    bool returns = pendingKey.empty() ? state != "SPENT" : state == "UNSPENT";
    (returns ? back : keep).push_back(*named[i]);
  }
  append(S.Proofs[mintURL], back);
  if (!keep.empty()) append(S.Proofs[pendingKey], keep);
  (void)Save();  // the caller's error matters more; the next save catches up
  return sum(keep);
}

Result<std::vector<Proof>> Wallet::swapForExact(const Context& ctx, const std::string& M, const ActiveKeyset& active,
                                                const std::vector<Proof>& chosen, std::uint64_t need,
                                                std::uint64_t change, std::vector<Proof>& rest) {
  std::vector<std::uint64_t> amounts = Split(need);
  const std::size_t k = amounts.size();
  for (std::uint64_t a : Split(change)) amounts.push_back(a);
  auto outs = outputs(active.keys, amounts);
  if (!outs) return fail(outs.error());

  auto sigs = mint(M).Swap(ctx, chosen, msgs(*outs));
  std::optional<Error> failure;
  std::vector<Proof> arrived;
  if (!sigs) {
    failure = sigs.error();
  } else {
    auto proofs = unblind(active.keys, *outs, *sigs);
    if (!proofs) {
      failure = proofs.error();
    } else {
      arrived = std::move(*proofs);
      if (arrived.size() < outs->size())
        failure = Error(qb::sprintf("mint answered the swap with %zu signatures for %zu outputs", sigs->size(),
                                    outs->size()));
    }
  }

  if (failure) {
    // The mint may have processed the swap even though its answer is lost
    // or short: then the chosen proofs are spent, and leaving them in the
    // main bucket would make every later payment fail on them and Restore
    // count their value twice. Keep what did arrive, drop what the mint
    // says is spent; the swap outputs are found again from the counters.
    append(S.Proofs[M], arrived);
    std::vector<std::string> ys;
    for (const auto& p : chosen)
      if (auto y = cashu::Y(p.Secret)) ys.push_back(std::move(*y));
    std::size_t dropped = 0;
    auto states = mint(M).CheckState(ctx, ys);
    if (states) {
      std::map<std::string, bool> spentSecret;
      for (const auto& p : chosen) {
        auto y = cashu::Y(p.Secret);
        if (!y) continue;
        auto it = states->find(*y);
        if (it != states->end() && it->second == "SPENT") spentSecret[p.Secret] = true;
      }
      auto& bucket = S.Proofs[M];
      if (bucket) {
        std::vector<Proof> keep;
        for (auto& p : *bucket) {
          if (spentSecret.contains(p.Secret)) {
            ++dropped;
            continue;
          }
          keep.push_back(std::move(p));
        }
        bucket = asBucket(std::move(keep));
      }
    }
    auto saved = Save();
    std::string note;
    if (!states)
      note = "; the mint could not say whether it spent the chosen proofs, so they stay in the wallet";
    else if (dropped > 0)
      note = "; the mint spent the chosen proofs, so run wallet restore to recover the swapped value";
    else
      note = "; the chosen proofs were not spent and stay in the wallet";
    if (!saved) note += "; saving the wallet file also failed: " + saved.error().text();
    return fail(Error::wrap("swap failed: ", *failure, note));
  }

  std::vector<Proof> inputs(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t i = k; i < arrived.size() && i < outs->size(); ++i) rest.push_back(arrived[i]);
  S.Proofs[M] = asBucket(rest);
  if (auto s = Save(); !s) {
    append(S.Proofs[M], inputs);  // kept in memory for a later save; Restore finds them otherwise
    return fail(s.error());
  }
  return inputs;
}

Result<PayResult> Wallet::PayExact(const Context& ctx, const std::string& bolt11, std::uint64_t expected) {
  std::lock_guard guard(mu);
  const std::string M = S.Mint;
  cashu::Mint& m = mint(M);

  auto quote = m.NewMeltQuote(ctx, bolt11);
  if (!quote) return fail(quote.error());
  if (expected != 0 && quote->Amount != expected)
    return fail(qb::sprintf("invoice is for %llu sats, expected %llu", ull(quote->Amount), ull(expected)));
  auto active = activeKeyset(ctx, M);
  if (!active) return fail(active.error());
  if (quote->Amount > ~std::uint64_t{0} - quote->FeeReserve)
    return fail(qb::sprintf("mint quoted an impossible amount %llu with fee reserve %llu", ull(quote->Amount),
                            ull(quote->FeeReserve)));

  const std::uint64_t base = quote->Amount + quote->FeeReserve;
  std::uint64_t need = base;
  Selection sel;
  for (int pass = 0; pass < 4; ++pass) {
    sel = selectProofs(mainProofs(S, M), need);
    if (!sel.enough)
      return fail(qb::sprintf("insufficient balance: need %llu sats (amount %llu + fee reserve %llu), have %llu",
                              ull(need), ull(quote->Amount), ull(quote->FeeReserve), ull(BalanceAt(M))));
    auto fee = feeFor(ctx, M, sel.chosen);
    if (!fee) return fail(fee.error());
    std::uint64_t n = base + *fee;
    if (n == need) break;
    need = n;
  }

  const std::uint64_t total = sum(sel.chosen);
  const bool swap = total > need;
  if (swap && active->inputFeePPK > 0) need = meltNeedAfterSwap(base, active->inputFeePPK);
  if (auto s = CheckLimits(need); !s) return fail(s.error());

  std::vector<Proof> rest = sel.other;
  std::vector<Proof> inputs;
  if (swap) {
    auto swapFee = feeFor(ctx, M, sel.chosen);
    if (!swapFee) return fail(swapFee.error());
    if (need > total || *swapFee > total - need) return fail("insufficient balance for swap fee");
    auto exact = swapForExact(ctx, M, *active, sel.chosen, need, total - need - *swapFee, rest);
    if (!exact) return fail(exact.error());
    inputs = std::move(*exact);
  } else {
    inputs = sel.chosen;
  }

  // Until the melt is sent the inputs are unspent; after a swap they exist
  // only in memory, so every failure before the melt puts them back.
  auto putBack = [&] {
    if (!swap) return;
    append(S.Proofs[M], inputs);
    (void)Save();
  };
  auto blanks = outputs(active->keys, std::vector<std::uint64_t>(blankOutputCount(quote->FeeReserve), 0));
  if (!blanks) {
    putBack();
    return fail(blanks.error());
  }
  S.Proofs[M] = asBucket(rest);
  if (auto s = Save(); !s) {
    append(S.Proofs[M], inputs);  // the file still holds them, or Restore finds them
    return fail(s.error());
  }

  const std::string pendingKey = M + std::string(kPendingMark) + quote->Quote;
  auto melt = m.Melt(ctx, quote->Quote, inputs, msgs(*blanks));
  if (!melt) {
    // A lost answer can hide a payment the mint is making or has made:
    // inputs it reports pending or spent wait for Settle instead.
    if (restoreUnspent(ctx, M, inputs, pendingKey) > 0)
      return fail(Error::wrap(
          "payment outcome unknown until wallet balance settles it (the mint may still pay the invoice): ",
          melt.error()));
    return fail(Error::wrap("payment failed: ", melt.error()));
  }

  PayResult res;
  res.MeltQuote = quote->Quote;
  if (melt->State == "PAID") {
    auto change = unblind(active->keys, *blanks, melt->Change);
    if (!change) {
      // The invoice is paid: book it as spent in full and say so, or the
      // user may pay it again. Restore finds the change from the counters.
      if (!S.Spends) S.Spends.emplace();
      S.Spends->push_back(spend{Now(), need});
      (void)Save();
      return fail(Error::wrap("invoice paid, but its change could not be read (run wallet restore to recover it): ",
                              change.error()));
    }
    std::uint64_t changeSum = sum(*change);
    append(S.Proofs[M], *change);
    std::uint64_t spent = need > changeSum ? need - changeSum : 0;
    if (!S.Spends) S.Spends.emplace();
    S.Spends->push_back(spend{Now(), spent});
    if (auto s = Save(); !s)
      return fail(Error::wrap("invoice paid, but the wallet file could not be saved: ", s.error()));
    res.Paid = true;
    res.Amount = quote->Amount;
    res.Fee = spent > quote->Amount ? spent - quote->Amount : 0;
    res.Preimage = melt->Preimage;
    res.Balance = Balance();
    res.State = "PAID";
    return res;
  }
  if (melt->State == "UNPAID") {
    restoreUnspent(ctx, M, inputs);
  } else {
    append(S.Proofs[pendingKey], inputs);
    (void)Save();
  }
  res.Balance = Balance();
  res.State = melt->State;
  return res;
}

Status Wallet::Settle(const Context& ctx) {
  std::lock_guard guard(mu);
  // restoreUnspent adds to the map while we walk it: walk a snapshot.
  std::vector<std::string> pending;
  for (const auto& [key, bucket] : S.Proofs)
    if (std::get<2>(splitPending(key))) pending.push_back(key);
  for (const auto& key : pending) {
    auto [url, quoteID, isPending] = splitPending(key);
    auto st = mint(url).MeltQuoteState(ctx, quoteID);
    if (!st || st->State == "PENDING") continue;
    auto it = S.Proofs.find(key);
    if (it == S.Proofs.end()) continue;
    std::vector<Proof> proofs = it->second ? std::move(*it->second) : std::vector<Proof>{};
    S.Proofs.erase(it);
    if (st->State == "PAID") {
      if (!S.Spends) S.Spends.emplace();
      S.Spends->push_back(spend{Now(), sum(proofs)});
    } else {
      restoreUnspent(ctx, url, proofs);
    }
  }
  return Save();
}

}  // namespace qb::wallet
