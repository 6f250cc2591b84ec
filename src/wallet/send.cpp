// Sending ecash as a token, and taking back what nobody claimed.
//
// Proofs that leave in a token are spent as far as the user is concerned
// (limits, spends), but they stay ours until the receiver swaps them: they
// wait in "<mint>#sent", out of the balance, so the sender can see what is
// still unclaimed and reclaim it. The token is printed only after the save
// that moved its proofs there, so a crash never leaves a token whose proofs
// the file still counts as spendable.
#include <algorithm>

#include "base/encoding.h"
#include "cashu/p2pk.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

using detail::bucketOf;
using detail::coverWithFee;
using detail::savedNote;
using detail::sum;
using ull = unsigned long long;

namespace {

// Proofs adding up to exactly target, largest first, each taken when it still
// fits. With power-of-two amounts this finds a subset whenever one exists.
std::optional<Selection> exactProofs(const std::vector<Proof>& proofs, std::uint64_t target) {
  // Ties keep the proofs' order: the order a stable sort gives, without
  // the temporary buffer libstdc++'s stable sort is built on.
  std::vector<std::size_t> order(proofs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return proofs[a].Amount != proofs[b].Amount ? proofs[a].Amount > proofs[b].Amount : a < b;
  });
  Selection s;
  std::uint64_t left = target;
  for (std::size_t i : order) {
    Proof p = proofs[i];
    if (p.Amount > 0 && p.Amount <= left) {
      left -= p.Amount;
      s.chosen.push_back(std::move(p));
    } else {
      s.other.push_back(std::move(p));
    }
  }
  if (left != 0) return std::nullopt;
  s.enough = true;
  return s;
}

cashu::Token tokenOf(const cashu::MintUrl& M, const std::string& memo, const std::vector<Proof>& proofs) {
  cashu::Token t;
  t.Mint = M;
  t.Memo = memo;
  for (const auto& p : proofs) t.Proofs.push_back(cashu::TokenProof{p.Amount, p.ID, p.Secret, p.C, p.Dleq, {}});
  return t;
}

}  // namespace

std::uint64_t Wallet::SentUnclaimed() const {
  auto it = S.Proofs.find(sentKey(S.Mint));
  return it == S.Proofs.end() ? 0 : sum(it->second);
}

std::uint64_t Wallet::SentLocked() const {
  std::uint64_t total = 0;
  for (const auto& p : bucketOf(S, sentKey(S.Mint)))
    if (cashu::IsConditionSecret(p.Secret)) total = detail::addSat(total, p.Amount);
  return total;
}

Result<std::optional<OutputLock>> Wallet::outputLock(const std::optional<SendLock>& lock) const {
  if (!lock) return std::optional<OutputLock>{};
  if (lock->RefundAfter <= 0) return fail("the refund delay of a locked token must be positive");
  std::int64_t locktime = 0;
  if (__builtin_add_overflow(Now(), lock->RefundAfter, &locktime)) return fail("the refund delay is out of range");
  OutputLock out{lock->Key, locktime, QuotePubkey(), 0};
  if (out.Refund.empty()) return fail("wallet: the account key cannot take a locked token back");
  return std::optional<OutputLock>(std::move(out));
}

Result<SendResult> Wallet::Send(const Context& ctx, std::uint64_t amount, const std::string& memo,
                                cashu::TokenVersion version, const std::optional<SendLock>& lock) {
  std::lock_guard guard(mu);
  if (amount == 0) return fail("the amount to send must be at least 1 sat");
  auto outLock = outputLock(lock);
  if (!outLock) return fail(outLock.error());
  if (auto s = reconcileLocked(ctx); !s) return fail(s.error());
  const cashu::MintUrl M = S.Mint;
  if (lock) {
    // A mint that does not enforce the lock lets whoever sees the token take it.
    auto info = mint(M).Info(ctx);
    if (!info) return fail(Error::wrap("the mint's info: ", info.error(), "; nothing was sent"));
    if (!info->Supports("11"))
      return fail(
          qb::sprintf("the mint %s does not list locks to a key (NUT-11) as supported, so a locked token "
                      "would be anyone's; nothing was sent",
                      M.c_str()));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    State next = S;
    auto pieces = sendPieces(ctx, next, M, amount, *outLock);
    if (!pieces && pieces.error().find<detail::ProofsDropped>()) continue;  // choose again
    if (!pieces) return fail(pieces.error());
    auto text = cashu::EncodeToken(tokenOf(M, memo, pieces->sent), version);
    if (!text) {
      // Nothing left the process: the proofs (or the swap's pieces) stay
      // spendable; locked pieces wait for their locktime like a sent token.
      if (*outLock) detail::addProofs(next, sentKey(M), pieces->sent);
      else detail::append(next.Proofs[M.text()], pieces->sent);
      return fail(Error::wrap("", text.error(), savedNote(commit(next))));
    }
    // One save books the swap (if any), moves the proofs to the sent bucket
    // and records the spend; the token exists for the user only after it.
    detail::addProofs(next, sentKey(M), pieces->sent);
    detail::recordSpend(next, spend{Now(), amount + pieces->fee, amount});
    if (auto s = commit(next); !s) return fail(Error::wrap("the token was not made: ", s.error()));
    return SendResult{
        std::move(*text), amount, pieces->fee, Balance(), lock ? lock->Key : "", *outLock ? (*outLock)->Locktime : 0};
  }
  return fail("send: the wallet's proofs kept turning out spent; run wallet balance and try again");
}

Result<Wallet::SendPieces> Wallet::sendPieces(const Context& ctx, State& next, const cashu::MintUrl& M,
                                              std::uint64_t amount, const std::optional<OutputLock>& lock) {
  // A proof with a spending condition never goes into a token as it is.
  detail::settleLocked(next, M.text());
  std::optional<Selection> exact;
  if (!lock) exact = exactProofs(bucketOf(next, M), amount);  // a lock needs new outputs
  if (exact) {
    if (auto s = checkLimits(next, amount); !s) return fail(s.error());
    next.Proofs[M.text()] = detail::asBucket(std::move(exact->other));
    return SendPieces{std::move(exact->chosen), 0};
  }
  // No proofs add up to the amount: a swap makes the exact pieces (and the
  // change), its input fee paid by the sender.
  auto covered = coverWithFee(
      bucketOf(next, M), amount, [&](const std::vector<Proof>& ps) { return feeFor(ctx, M, ps); },
      [&](std::uint64_t need) {
        return qb::sprintf("insufficient balance: need %llu sats (amount %llu + fee %llu), have %llu", ull(need),
                           ull(amount), ull(need - amount), ull(BalanceAt(M)));
      });
  if (!covered) return fail(covered.error());
  Selection& sel = covered->sel;
  const std::uint64_t fee = covered->need - amount;
  const std::uint64_t total = sum(sel.chosen);
  if (total < amount + fee) return fail("insufficient balance for the swap fee");
  if (auto s = checkLimits(next, amount + fee); !s) return fail(s.error());
  auto active = activeKeyset(ctx, M);
  if (!active) return fail(active.error());
  next.Proofs[M.text()] = detail::asBucket(sel.other);
  auto pieces = swapForExact(ctx, next, M, *active, sel.chosen, amount, total - amount - fee, lock ? &*lock : nullptr);
  if (!pieces) return fail(pieces.error());
  return SendPieces{std::move(*pieces), fee};
}

Result<std::uint64_t> Wallet::CheckSent(const Context& ctx) {
  std::lock_guard guard(mu);
  const std::string key = sentKey(S.Mint);
  std::vector<Proof> held = bucketOf(S, key);
  if (held.empty()) return 0;
  auto states = mint(S.Mint).StatesOf(ctx, held);
  if (!states) return fail(states.error());
  std::vector<Proof> claimed;
  for (std::size_t i = 0; i < held.size(); ++i)
    if ((*states)[i] == ProofState::Spent) claimed.push_back(held[i]);
  if (!claimed.empty()) {
    State next = S;
    detail::removeProofs(next, key, claimed);
    detail::eraseIfNull(next, key);
    if (auto s = commit(next); !s) return fail(s.error());
  }
  return SentUnclaimed();
}

namespace {

// Lowers the recorded spends by what came back from sent tokens, newest
// first and never below what was not a token, so the reclaimed value is not
// counted against the day's limit. Value from sends older than a day finds
// no record left, and needs none.
void refundSpends(std::optional<std::vector<spend>>& spends, std::uint64_t back) {
  if (!spends) return;
  for (auto it = spends->rbegin(); it != spends->rend() && back > 0; ++it) {
    std::uint64_t r = std::min({back, it->Sent, it->Sats});
    it->Sent -= r;
    it->Sats -= r;
    back -= r;
  }
}

}  // namespace

Result<ReclaimResult> Wallet::Reclaim(const Context& ctx) {
  std::lock_guard guard(mu);
  if (auto s = reconcileLocked(ctx); !s) return fail(s.error());
  const cashu::MintUrl M = S.Mint;
  const std::string key = sentKey(M);
  ReclaimResult out;
  std::vector<Proof> held = bucketOf(S, key);
  if (held.empty()) {
    out.Balance = Balance();
    return out;
  }

  // The receivers' claims first: those proofs are gone for good, and a
  // pending one may still be claimed, so it waits.
  auto states = mint(M).StatesOf(ctx, held);
  if (!states) return fail(states.error());
  std::vector<Proof> claimed, unspent;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if ((*states)[i] == ProofState::Spent) claimed.push_back(held[i]);
    else if ((*states)[i] == ProofState::Unspent) unspent.push_back(held[i]);
  }
  State next = S;
  out.Claimed = sum(claimed);
  detail::removeProofs(next, key, claimed);
  Reclaimable back = reclaimable(std::move(unspent), out);
  if (back.swapIn.empty()) {
    detail::eraseIfNull(next, key);
    if (auto s = commit(next); !s) return fail(s.error());
    out.Balance = Balance();
    return out;
  }
  return reclaimSwap(ctx, next, back, out);
}

// A locked proof comes back only once its locktime has passed, signed with
// the refund key (the account's own); until then it stays sent, counted in
// out.Locked.
Wallet::Reclaimable Wallet::reclaimable(std::vector<Proof> unspent, ReclaimResult& out) const {
  Reclaimable r;
  for (Proof& p : unspent) {
    if (!cashu::IsConditionSecret(p.Secret)) {
      r.swapIn.push_back(std::move(p));
      continue;
    }
    auto lk = cashu::ParseP2PK(p.Secret);
    const std::int64_t until = lk && lk->Locktime ? *lk->Locktime : 0;
    if (lk && until != 0 && Now() < until) {
      out.Locked += p.Amount;
      out.LockedUntil = out.LockedUntil == 0 ? until : std::min(out.LockedUntil, until);
      continue;
    }
    auto w = unlock(p.Secret);
    if (!w) continue;  // not ours to take back: it waits for its receiver
    p.Witness = std::move(*w);
    r.lockedIn.push_back(p);
    r.swapIn.push_back(std::move(p));
  }
  return r;
}

Result<ReclaimResult> Wallet::reclaimSwap(const Context& ctx, State& next, Reclaimable back, ReclaimResult out) {
  const cashu::MintUrl M = S.Mint;
  const std::string key = sentKey(M);
  auto fee = feeFor(ctx, M, back.swapIn);
  if (!fee) return fail(fee.error());
  const std::uint64_t total = sum(back.swapIn);
  if (*fee >= total)
    return fail(
        qb::sprintf("the %llu unclaimed sats do not cover the mint's input fee of %llu sats", ull(total), ull(*fee)));
  auto active = activeKeyset(ctx, M);
  if (!active) return fail(active.error());

  // The swap's own save takes the proofs out of the sent bucket together
  // with its in-flight record: an interruption converges like any swap.
  detail::removeProofs(next, key, back.swapIn);
  detail::eraseIfNull(next, key);
  next.Proofs[M.text()] = detail::asBucket(bucketOf(next, M));
  auto got = swapForExact(ctx, next, M, *active, back.swapIn, total - *fee, 0);
  if (!got) {
    // A refused swap puts its inputs back as spendable (or apart as
    // invalid); locked ones belong in the sent bucket, without a witness.
    if (!back.lockedIn.empty()) {
      State after = S;
      for (auto& p : back.lockedIn) p.Witness.clear();
      detail::removeProofs(after, M, back.lockedIn);
      const std::string invalid = invalidKey(M);
      detail::removeProofs(after, invalid, back.lockedIn);
      detail::eraseIfNull(after, invalid);
      detail::addProofs(after, key, back.lockedIn);
      (void)commit(after);
    }
    return fail(got.error());
  }
  detail::addProofs(next, M, *got);
  refundSpends(next.Spends, sum(*got));
  if (auto s = commit(next); !s)
    return fail(Error::wrap("reclaimed, but the wallet file could not be saved: ", s.error()));
  out.Reclaimed = sum(*got);
  out.Fee = *fee;
  out.Balance = Balance();
  return out;
}

}  // namespace qb::wallet
