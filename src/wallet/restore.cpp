#include <algorithm>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

namespace {

constexpr std::uint64_t kBatch = 100;
constexpr int kEmptyBatchesToStop = 3;

}  // namespace

Result<std::uint64_t> Wallet::Restore(const Context& ctx, const cashu::MintUrl& mintURL) {
  std::lock_guard guard(mu);
  if (auto s = reconcileLocked(ctx, false); !s) return fail(s.error());
  // A scan cut short by the process ending is run again by the next
  // command: until it has finished, the file cannot tell what it misses.
  auto isThis = [&](const InFlight& r) { return r.Kind == RecordKind::Restore && r.Mint == mintURL; };
  State next = S;
  if (std::none_of(next.InFlight.begin(), next.InFlight.end(), isThis)) {
    next.InFlight.push_back(InFlight{RecordKind::Restore, mintURL, "", {}, "", 0, 0, Now(), false});
    if (auto s = commit(next); !s) return fail(s.error());
  }
  auto scan = restoreScan(ctx, next, mintURL);
  if (!scan) return fail(scan.error());
  std::erase_if(next.InFlight, isThis);
  if (auto s = commit(next); !s) return fail(s.error());
  if (scan->bound) return fail(*scan->bound);
  return scan->restored;
}

Result<Wallet::Scan> Wallet::restoreScan(const Context& ctx, State& next, const cashu::MintUrl& mintURL) {
  auto list = keysetList(ctx, mintURL);
  if (!list) return fail(list.error());
  const std::set<std::string> held = heldSecrets(next, mintURL);
  std::vector<Proof> found;
  Scan scan;
  for (const auto& ks : *list) {
    if (!usableKeyset(ks)) continue;
    auto keys = keyset(ctx, mintURL, ks.ID, ks.InputFeePPK);
    if (!keys) return fail(keys.error());
    auto here = scanKeyset(ctx, next, mintURL, *keys);
    if (!here) return fail(here.error());
    for (auto& p : here->found) found.push_back(std::move(p));
    if (here->bound) scan.bound = std::move(here->bound);
  }
  auto restored = keepUnspent(ctx, next, mintURL, std::move(found), held);
  if (!restored) return fail(restored.error());
  scan.restored = *restored;
  return scan;
}

// Proofs waiting in this mint's pending or sent buckets or held by a request
// in flight count as held too: restoring them here as well would hold the
// same proof twice. Proofs set apart as invalid do not: a valid copy of one,
// signed for our own secret, is worth having back.
std::set<std::string> Wallet::heldSecrets(const State& st, const cashu::MintUrl& mintURL) const {
  std::set<std::string> held;
  for (const auto& [key, bucket] : st.Proofs) {
    if (!bucket || isInvalidBucket(key)) continue;
    auto [url, quote, pending] = splitPending(key);
    if (key != mintURL && !(pending && url == mintURL) && key != sentKey(mintURL)) continue;
    for (const auto& p : *bucket) held.insert(p.Secret);
  }
  for (const auto& r : st.InFlight)
    for (const auto& p : r.Inputs) held.insert(p.Secret);
  return held;
}

// Asks for the keyset's outputs in batches of kBatch counters until
// kEmptyBatchesToStop batches in a row come back empty; moves the keyset's
// counter past the highest one signed. Says so in `bound` when it stopped
// at the batch limit instead.
Result<Wallet::KeysetScan> Wallet::scanKeyset(const Context& ctx, State& next, const cashu::MintUrl& mintURL,
                                              const KeysetKeys& keys) {
  const std::string& id = keys.ID;
  KeysetScan out;
  std::vector<Proof>& found = out.found;
  std::uint64_t start = 0, highest = 0, batches = 0;
  int empty = 0;
  std::vector<BlindSignature> previous;
  while (empty < kEmptyBatchesToStop) {
    if (batches == restoreBatchLimit_) {
      out.bound = Error(
          qb::sprintf("restore: the mint still answered for keyset %s after %llu batches of %llu outputs; "
                      "stopped there and kept what was found",
                      id.c_str(), static_cast<unsigned long long>(batches), static_cast<unsigned long long>(kBatch)));
      break;
    }
    ++batches;
    auto answer = signedOutputs(ctx, mintURL, keys, start, kBatch);
    if (!answer) return fail(answer.error());
    if (answer->sigs.empty()) {
      ++empty;
    } else {
      // A mint signs distinct outputs with distinct signatures; the same
      // answer twice in a row means it is not answering these outputs.
      if (answer->sigs == previous) break;
      for (auto& [counter, p] : answer->proofs) {
        found.push_back(std::move(p));
        highest = std::max(highest, counter + 1);
      }
      empty = 0;
    }
    previous = std::move(answer->sigs);
    start += kBatch;
  }
  if (highest > 0 && detail::nextCounter(next, id) < highest) next.Counters[id] = highest;
  return out;
}

// Only proofs not already held, each secret once (a later one replaces an
// earlier), and only those the mint reports unspent, join the balance.
Result<std::uint64_t> Wallet::keepUnspent(const Context& ctx, State& next, const cashu::MintUrl& mintURL,
                                          std::vector<Proof> found, const std::set<std::string>& held) {
  std::vector<Proof> fresh;
  std::map<std::string, std::size_t> at;  // secret -> index in fresh
  for (auto& p : found) {
    if (held.contains(p.Secret)) continue;
    if (auto [it, added] = at.emplace(p.Secret, fresh.size()); !added) fresh[it->second] = std::move(p);
    else fresh.push_back(std::move(p));
  }
  if (fresh.empty()) return std::uint64_t{0};
  auto states = mint(mintURL).StatesOf(ctx, fresh);
  if (!states) return fail(states.error());
  std::uint64_t restored = 0;
  std::vector<Proof> unspent;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if ((*states)[i] != ProofState::Unspent) continue;
    unspent.push_back(fresh[i]);
    restored = detail::addSat(restored, fresh[i].Amount);
  }
  detail::addProofs(next, mintURL, unspent);
  return restored;
}

}  // namespace qb::wallet
