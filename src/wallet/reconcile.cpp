// Putting the file right by the mint's word. Every request that can change
// what the mint holds for this wallet is recorded in the file before it is
// sent (InFlight); whatever ends the process afterwards, the next operation
// asks the mint what became of it and books that, before anything else.
#include <set>

#include "base/encoding.h"
#include "cashu/p2pk.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

using detail::addProofs;
using detail::dropRecord;
using detail::recordSpend;
using detail::removeProofs;
using detail::replaceRecord;
using detail::sum;

bool Wallet::expired(const InFlight& r) const { return Now() - r.At > kInFlightGrace; }

void Wallet::watchOrDrop(State& next, const InFlight& r, bool drop) {
  if (drop) {
    dropRecord(next, r);
  } else if (!r.Returned) {
    InFlight watched = r;
    watched.Returned = true;
    replaceRecord(next, r, std::move(watched));
  }
}

std::uint64_t Wallet::restoreUnspent(const Context& ctx, State& next, const cashu::MintUrl& mintURL,
                                     const std::vector<Proof>& proofs, const std::string& pendingBucket) {
  std::vector<Proof> back, keep;
  auto states = mint(mintURL).StatesOf(ctx, proofs);
  for (std::size_t i = 0; i < proofs.size(); ++i) {
    const ProofState state = states ? (*states)[i] : ProofState::Unknown;
    bool returns = pendingBucket.empty() ? state != ProofState::Spent : state == ProofState::Unspent;
    (returns ? back : keep).push_back(proofs[i]);
  }
  detail::putBack(next, mintURL, back);
  if (pendingBucket.empty()) return 0;  // spent ones are gone
  addProofs(next, pendingBucket, keep);
  return sum(keep);
}

std::size_t Wallet::dropSpent(const Context& ctx, State& next, const cashu::MintUrl& M,
                              const std::vector<Proof>& proofs) {
  // Kept ones go back to the main bucket, or (locked) to the sent one.
  auto held = [&] { return detail::bucketOf(next, M.text()).size() + detail::bucketOf(next, sentKey(M)).size(); };
  const std::size_t before = held();
  restoreUnspent(ctx, next, M, proofs);
  return proofs.size() - (held() - before);
}

Wallet::Outcome Wallet::resolveSwap(const Context& ctx, State& next, const InFlight& r) {
  auto states = mint(r.Mint).StatesOf(ctx, r.Inputs);
  if (!states) return Outcome::Unknown;
  bool taken = false;
  for (ProofState st : *states) {
    if (st == ProofState::Unknown) return Outcome::Unknown;  // asked again later, never guessed
    taken |= st == ProofState::Spent || st == ProofState::Pending;
  }
  if (!taken) {
    // The mint has not seen the swap (yet): its inputs are ours again --
    // spendable, or, locked ones of a reclaim, sent as they were.
    if (!r.Returned) detail::putBack(next, r.Mint, r.Inputs);
    watchOrDrop(next, r, expired(r));
    return Outcome::NotSeen;
  }
  auto signedNow = recoverOutputs(ctx, r.Mint, r.Keyset, r.First, r.Count, r.Lock ? &*r.Lock : nullptr);
  if (!signedNow) return Outcome::Unknown;
  // Outputs locked to someone are a send whose token was never shown: they
  // wait in the sent bucket, for a reclaim once their locktime has passed.
  std::vector<Proof> locked;
  std::erase_if(*signedNow, [&](const Proof& p) {
    if (!cashu::IsConditionSecret(p.Secret)) return false;
    locked.push_back(p);
    return true;
  });
  addProofs(next, sentKey(r.Mint), locked);
  // Inputs put back earlier and spent since are gone from the balance; any
  // the mint still reports unspent stay (or come back).
  std::vector<Proof> spent, unspent;
  for (std::size_t i = 0; i < r.Inputs.size(); ++i)
    ((*states)[i] == ProofState::Unspent ? unspent : spent).push_back(r.Inputs[i]);
  removeProofs(next, r.Mint, spent);
  removeProofs(next, sentKey(r.Mint), spent);
  detail::eraseIfNull(next, sentKey(r.Mint));
  detail::putBack(next, r.Mint, unspent);
  addProofs(next, r.Mint, *signedNow);
  dropRecord(next, r);
  return Outcome::Done;
}

Wallet::Outcome Wallet::resolveMelt(const Context& ctx, State& next, const InFlight& r, std::string* preimage,
                                    std::uint64_t* spentOut) {
  const std::string pending = pendingKey(r.Mint, r.Quote);
  auto st = mint(r.Mint).MeltQuoteState(ctx, r.Quote);
  if (!st) return Outcome::Unknown;
  std::vector<Proof> held;  // inputs the file keeps out of the balance
  if (auto it = next.Proofs.find(pending); it != next.Proofs.end() && it->second) held = *it->second;
  if (!r.Returned)
    for (const auto& p : r.Inputs) held.push_back(p);
  const bool recorded = std::find(next.InFlight.begin(), next.InFlight.end(), r) != next.InFlight.end();

  if (st->State == cashu::MeltQuoteState::Paid) {
    auto change = recoverOutputs(ctx, r.Mint, r.Keyset, r.First, r.Count);
    if (!change) return Outcome::Unknown;
    std::vector<Proof> in = held;
    if (r.Returned) {
      // Put back as unspent, then taken by a request that arrived late.
      removeProofs(next, r.Mint, r.Inputs);
      for (const auto& p : r.Inputs) in.push_back(p);
    }
    std::uint64_t paid = sum(in), back = sum(*change);
    std::uint64_t spent = paid > back ? paid - back : 0;
    addProofs(next, r.Mint, *change);
    recordSpend(next, spend{Now(), spent});
    next.Proofs.erase(pending);
    dropRecord(next, r);
    if (preimage) *preimage = st->Preimage;
    if (spentOut) *spentOut = spent;
    return Outcome::Done;
  }
  if (st->State == cashu::MeltQuoteState::Pending) {
    if (!r.Returned) return Outcome::Pending;
    removeProofs(next, r.Mint, r.Inputs);
    addProofs(next, pending, r.Inputs);
    InFlight held2 = r;
    held2.Inputs.clear();
    held2.Returned = false;
    replaceRecord(next, r, std::move(held2));
    return Outcome::Pending;
  }
  // Unpaid, expired or failed. What the mint reports unspent is ours again;
  // what it reports pending, or spent while the request may still be on its
  // way, waits in the payment's pending bucket until the mint has finished
  // with it. Nothing is put back on a guess: unanswered, all stays held.
  std::vector<Proof> back, wait;
  if (!held.empty()) {
    auto states = mint(r.Mint).StatesOf(ctx, held);
    if (!states) return Outcome::Unknown;
    const bool late = !recorded || expired(r);
    for (std::size_t i = 0; i < held.size(); ++i) {
      const ProofState st = (*states)[i];
      if (st == ProofState::Unspent) back.push_back(held[i]);
      else if (st != ProofState::Spent || !late) wait.push_back(held[i]);
      // SPENT, and the melt can no longer arrive: gone.
    }
  }
  addProofs(next, r.Mint, back);
  next.Proofs.erase(pending);
  addProofs(next, pending, wait);
  if (recorded) {
    // A melt the mint answered (its inputs then wait in the pending
    // bucket) cannot arrive again; one whose answer never came may.
    if ((expired(r) || r.Inputs.empty()) && wait.empty()) {
      dropRecord(next, r);
    } else if (!r.Returned) {
      // Watched for a while: the melt request may still reach the mint.
      InFlight watched = r;
      watched.Inputs = back;
      watched.Returned = true;
      replaceRecord(next, r, std::move(watched));
    }
  }
  return wait.empty() ? Outcome::NotSeen : Outcome::Pending;
}

Wallet::Outcome Wallet::resolveMint(const Context& ctx, State& next, const InFlight& r) {
  auto found = recoverOutputs(ctx, r.Mint, r.Keyset, r.First, r.Count);
  if (!found) return Outcome::Unknown;
  if (found->empty()) {
    // Not signed (yet). The next claim of the quote sends these same
    // outputs again, so a late first request cannot lose them.
    if (expired(r)) dropRecord(next, r);
    return Outcome::NotSeen;
  }
  addProofs(next, r.Mint, *found);
  next.Claimed[detail::claimKey(r.Mint, r.Quote)] = Now();
  dropRecord(next, r);
  return Outcome::Done;
}

Wallet::Outcome Wallet::resolve(const Context& ctx, State& next, const InFlight& r) {
  switch (r.Kind.value()) {
    case RecordKind::Swap: return resolveSwap(ctx, next, r);
    case RecordKind::Melt: return resolveMelt(ctx, next, r);
    case RecordKind::Mint: return resolveMint(ctx, next, r);
    case RecordKind::Receive: return resolveReceive(ctx, next, r);
    case RecordKind::Restore:
      if (!restoreScan(ctx, next, r.Mint)) return Outcome::Unknown;
      dropRecord(next, r);
      return Outcome::Done;
    case RecordKind::Other: break;
  }
  return Outcome::Unknown;  // a kind this version does not know: left as it is
}

Status Wallet::reconcileLocked(const Context& ctx, bool withRestore) {
  if (S.InFlight.empty()) {
    bool anyPending = false;
    for (const auto& [key, bucket] : S.Proofs) anyPending |= std::get<2>(splitPending(key));
    if (!anyPending) return {};  // the common case: no request at all
  }
  State next = S;
  const std::vector<InFlight> records = S.InFlight;
  std::set<std::string> melts;
  bool changed = false;
  for (const InFlight& r : records) {
    if (r.Kind == RecordKind::Melt) melts.insert(pendingKey(r.Mint, r.Quote));
    if (r.Kind == RecordKind::Restore && !withRestore) continue;
    const std::vector<InFlight> before = next.InFlight;
    Outcome o = resolve(ctx, next, r);
    changed |= o == Outcome::Done || o == Outcome::NotSeen || next.InFlight != before;
  }
  // Pending buckets without a record (written by earlier versions).
  std::vector<std::string> pending;
  for (const auto& [key, bucket] : next.Proofs)
    if (std::get<2>(splitPending(key)) && !melts.contains(key)) pending.push_back(key);
  for (const auto& key : pending) {
    auto [url, quoteID, isPending] = splitPending(key);
    InFlight legacy{RecordKind::Melt, cashu::MintUrl(url), quoteID, {}, "", 0, 0, Now(), true};
    Outcome o = resolveMelt(ctx, next, legacy);
    changed |= o == Outcome::Done || o == Outcome::NotSeen;
  }
  if (changed) return commit(next);
  return {};
}

Status Wallet::Settle(const Context& ctx) {
  std::lock_guard guard(mu);
  // Saves only what the mint's answers changed: with nothing in flight a
  // balance neither asks nor writes (a read-only or full disk included).
  return reconcileLocked(ctx);
}

}  // namespace qb::wallet
