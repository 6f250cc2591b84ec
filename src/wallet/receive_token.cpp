// Receiving a token: its proofs are swapped at once into outputs derived from
// the account key, so that the sender can no longer take them back and a
// restore from the key finds them.
#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "cashu/p2pk.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

using detail::savedNote;
using detail::sum;
using ull = unsigned long long;

Result<std::string> Wallet::unlock(std::string_view secret) const {
  auto lock = cashu::ParseP2PK(secret);
  if (!lock) return fail(Error::wrap("a proof's spending condition: ", lock.error()));
  if (lock->SigFlag != cashu::kSigInputs)
    return fail(
        "the token is locked with signatures over the whole transaction (SIG_ALL), which this wallet does "
        "not support");
  const std::string own = QuotePubkey();
  if (own.empty()) return fail("wallet: the account key cannot sign");
  auto mine = [&](const std::vector<std::string>& keys) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return cashu::SameXOnly(k, own.substr(2)); });
  };
  const bool main = cashu::SameXOnly(lock->Data, own.substr(2)) || mine(lock->Pubkeys);
  // Our own key signs whatever the local clock says of the locktime: the
  // mint's clock decides whether the lock has lapsed, and a signature is
  // what it asks for until then.
  if (main && lock->NSigs == 1) return cashu::SignWitness(sk_.bytes(), secret);
  const bool lapsed = lock->Locktime && Now() >= *lock->Locktime;
  const bool refund = lapsed && mine(lock->Refund);
  if (refund && lock->NSigsRefund == 1) return cashu::SignWitness(sk_.bytes(), secret);
  if (lapsed && lock->Refund.empty()) return std::string{};  // anyone's now: no witness is asked for
  if (main || refund)
    return fail(qb::sprintf("the token needs %llu signatures (a multisig lock), which this wallet does not support",
                            ull(main ? lock->NSigs : lock->NSigsRefund)));
  return fail(
      qb::sprintf("the token is locked to %s, not to this account's key", cashu::LockKeyNpub(lock->Data).c_str()));
}

// The token's proofs are the sender's until the mint has signed our outputs
// for them: none of them enters any bucket on the way. The in-flight record
// ("receive") lets the next command find out what happened to a swap whose
// answer was lost, without ever counting the token itself.
Result<std::vector<Proof>> Wallet::receiveSwap(const Context& ctx, const cashu::MintUrl& M, const ActiveKeyset& active,
                                               const std::vector<Proof>& inputs, std::uint64_t amount) {
  const State before = S;
  State next = S;
  const std::uint64_t first = detail::nextCounter(next, active.keys.ID);
  auto outs = deriveOutputs(next, active.keys, Split(amount));
  if (!outs) return fail(outs.error());
  InFlight rec{RecordKind::Receive, M, "", inputs, active.keys.ID, first, outs->size(), Now(), false};
  next.InFlight.push_back(rec);
  if (auto s = commit(next); !s) return fail(Error::wrap("nothing was received: ", s.error()));

  auto sigs = mint(M).Swap(ctx, inputs, msgs(*outs));
  if (!sigs && cashu::mintErrorCode(sigs.error()) == detail::kCodeSpent && detail::refusedOutright(sigs.error())) {
    // Claimed before: the mint signed none of these outputs, so the file
    // goes back to what it was and the next receive offers the same ones.
    // (No state query first: the swap itself is the question.)
    auto saved = commit(before);
    return fail(Error::wrap("token already spent (claimed before): ", sigs.error(),
                            "; nothing was received" + savedNote(saved)));
  }
  if (!sigs && detail::refusedOutright(sigs.error())) {
    // The counter stays where it is: those outputs went out once.
    detail::dropRecord(next, rec);
    auto saved = commit(next);
    return fail(Error::wrap("the mint refused the token: ", sigs.error(), "; nothing was received" + savedNote(saved)));
  }
  std::optional<Error> failure;
  std::vector<Proof> arrived;
  if (!sigs) {
    failure = sigs.error();
  } else if (auto proofs = unblind(ctx, M, active.keys, *outs, *sigs); !proofs) {
    failure = proofs.error();
  } else if (proofs->size() != outs->size()) {
    failure =
        Error(qb::sprintf("mint answered the swap with %zu signatures for %zu outputs", sigs->size(), outs->size()));
  } else {
    arrived = std::move(*proofs);
  }
  if (failure) {
    const Outcome o = resolveReceive(ctx, next, rec, &arrived);
    if (o != Outcome::Done) {
      auto saved = commit(next);
      return fail(Error::wrap("receive failed: ", *failure,
                              (o == Outcome::NotSeen ? "; the mint did not take the token, so nothing was received "
                                                       "and it is still yours to receive again"
                                                     : "; the mint could not say yet whether it took the token: the "
                                                       "next wallet command asks again") +
                                  savedNote(saved)));
    }
  } else {
    detail::dropRecord(next, rec);
    bookReceived(next, M, inputs, arrived);
  }
  if (auto s = commit(next); !s)
    return fail(Error::wrap(
        qb::sprintf("received %llu sats, but the wallet file could not be saved: ", ull(sum(arrived))), s.error()));
  return arrived;
}

void Wallet::bookReceived(State& next, const cashu::MintUrl& M, const std::vector<Proof>& inputs,
                          const std::vector<Proof>& got) {
  // Copies of the token's proofs in the file (a token of our own sent
  // bucket, received back) give way to what the swap brought.
  detail::removeProofs(next, M, inputs);
  detail::removeProofs(next, sentKey(M), inputs);
  detail::eraseIfNull(next, sentKey(M));
  detail::addProofs(next, M, got);
}

Wallet::Outcome Wallet::resolveReceive(const Context& ctx, State& next, const InFlight& r, std::vector<Proof>* got) {
  auto signedNow = recoverOutputs(ctx, r.Mint, r.Keyset, r.First, r.Count);
  if (!signedNow) return Outcome::Unknown;
  if (!signedNow->empty()) {
    detail::dropRecord(next, r);
    bookReceived(next, r.Mint, r.Inputs, *signedNow);
    if (got) *got = std::move(*signedNow);
    return Outcome::Done;
  }
  auto states = mint(r.Mint).StatesOf(ctx, r.Inputs);
  if (!states) return Outcome::Unknown;
  bool unsure = false, unspent = false;
  for (ProofState st : *states) {
    unsure |= st == ProofState::Pending || st == ProofState::Unknown;
    unspent |= st == ProofState::Unspent;
  }
  if (unsure) return Outcome::Unknown;
  // Not taken (or taken by someone else, to outputs not ours): nothing was
  // received. A swap that might still reach the mint late is watched for a
  // while, never counted.
  watchOrDrop(next, r, !unspent || expired(r));
  return Outcome::NotSeen;
}

Status Wallet::checkToken(cashu::Token& token) const {
  const cashu::MintUrl& M = S.Mint;
  // Before anything that might talk to a mint: a token of another mint is
  // not ours to redeem here, and its mint hears nothing from this wallet.
  if (!token.Mint.sameMint(M))
    return fail(qb::sprintf("the token is from the mint %s, not this wallet's mint %s; nothing was received",
                            token.Mint.c_str(), M.c_str()));
  if (token.Unit != "sat")
    return fail(qb::sprintf("the token is in the unit %s; this wallet holds sats only", token.Unit.c_str()));
  if (token.Proofs.empty()) return fail("the token holds no proofs");
  if (token.Proofs.size() > kMaxTokenProofs)
    return fail(qb::sprintf("the token holds %zu proofs, more than the %zu a wallet takes; nothing was received",
                            token.Proofs.size(), kMaxTokenProofs));
  std::uint64_t value = 0;
  for (const auto& p : token.Proofs) {
    if (p.Amount == 0 || (p.Amount & (p.Amount - 1)) != 0)
      return fail(
          qb::sprintf("the token holds a proof of %llu sats, an amount no keyset signs; nothing was "
                      "received",
                      ull(p.Amount)));
    if (__builtin_add_overflow(value, p.Amount, &value))
      return fail("the token's amounts add up past what a wallet can hold; nothing was received");
  }
  std::set<std::string> seen;
  for (auto& p : token.Proofs) {
    if (!seen.insert(p.Secret).second) return fail("the token holds the same proof twice");
    // A secret that is a JSON array carries a spending condition: signed
    // here when it names the account key, refused otherwise, before the
    // mint hears of the token.
    p.Witness.clear();
    if (!cashu::IsConditionSecret(p.Secret)) continue;
    auto w = unlock(p.Secret);
    if (!w) return fail(Error::wrap("", w.error(), "; nothing was received"));
    p.Witness = std::move(*w);
  }
  return ok();
}

Result<std::vector<Proof>> Wallet::tokenInputs(const Context& ctx, const cashu::MintUrl& M, cashu::Token& token) {
  auto keysets = keysetList(ctx, M);
  if (!keysets) return fail(keysets.error());
  std::vector<std::string> ids;
  for (const auto& ks : *keysets) ids.push_back(ks.ID);
  if (auto s = cashu::ResolveKeysetIDs(token, ids); !s) return fail(Error::wrap("token: ", s.error()));
  std::vector<Proof> inputs = token.proofs();
  // Every amount must have a key in its keyset: a made-up proof is refused
  // here, before the mint hears of it.
  for (const auto& p : inputs) {
    const cashu::Keyset* ks = nullptr;
    for (const auto& k : *keysets)
      if (k.ID == p.ID) ks = &k;
    if (ks == nullptr || ks->Unit != "sat")
      return fail(
          qb::sprintf("the token names keyset %s, which is not a sat keyset of the mint; nothing was "
                      "received",
                      p.ID.c_str()));
    auto keys = keyset(ctx, M, ks->ID, ks->InputFeePPK);
    if (!keys) return fail(keys.error());
    if (!keys->Keys.contains(std::to_string(p.Amount)))
      return fail(
          qb::sprintf("the token holds a proof of %llu sats, for which keyset %s has no key; nothing was "
                      "received",
                      ull(p.Amount), p.ID.c_str()));
  }
  // And every proof that carries the mint's DLEQ proof must verify.
  if (auto s = checkReceived(ctx, M, *keysets, inputs); !s)
    return fail(Error::wrap("token: ", s.error(), "; nothing was received"));
  return inputs;
}

Result<ReceiveResult> Wallet::Receive(const Context& ctx, cashu::Token token) {
  std::lock_guard guard(mu);
  const cashu::MintUrl M = S.Mint;
  if (auto s = checkToken(token); !s) return fail(s.error());
  if (auto s = reconcileLocked(ctx); !s) return fail(s.error());
  auto inputs = tokenInputs(ctx, M, token);
  if (!inputs) return fail(inputs.error());

  const std::uint64_t total = token.Amount();
  auto fee = feeFor(ctx, M, *inputs);
  if (!fee) return fail(fee.error());
  if (*fee >= total)
    return fail(
        qb::sprintf("the token's %llu sats do not cover the mint's input fee of %llu sats", ull(total), ull(*fee)));
  auto active = activeKeyset(ctx, M);
  if (!active) return fail(active.error());

  auto got = receiveSwap(ctx, M, *active, *inputs, total - *fee);
  if (!got) return fail(got.error());
  return ReceiveResult{total, *fee, Balance()};
}

}  // namespace qb::wallet
