#include <set>

#include "base/encoding.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

namespace {

constexpr std::uint64_t kBatch = 100;
constexpr int kEmptyBatchesToStop = 3;

struct Found {
  Proof proof;
  std::string y;  // from the point hashed while blinding, so nothing is hashed twice
};

}  // namespace

Result<std::uint64_t> Wallet::Restore(const Context& ctx, const std::string& mintURL) {
  std::lock_guard guard(mu);
  cashu::Mint& m = mint(mintURL);
  auto list = m.Keysets(ctx);
  if (!list) return fail(list.error());

  // Proofs waiting in this mint's pending buckets count as held too: Settle
  // puts them back when their melt fails, and restoring them here as well
  // would hold the same proof twice.
  std::set<std::string> held;
  for (const auto& [key, bucket] : S.Proofs) {
    if (!bucket) continue;
    auto [url, quote, pending] = splitPending(key);
    if (key != mintURL && !(pending && url == mintURL)) continue;
    for (const auto& p : *bucket) held.insert(p.Secret);
  }

  std::vector<Found> found;
  std::optional<Error> bound;
  for (const auto& ks : *list) {
    if (ks.Unit != "sat" || ks.ID.size() < 2 || !ks.ID.starts_with("01")) continue;
    auto keys = keyset(ctx, mintURL, ks.ID, ks.InputFeePPK);
    if (!keys) return fail(keys.error());
    const std::string& id = keys->ID;

    std::map<std::uint64_t, cashu::Point> mintKeys;
    std::uint64_t start = 0, highest = 0, batches = 0;
    int empty = 0;
    std::vector<BlindSignature> previous;
    while (empty < kEmptyBatchesToStop) {
      if (batches == restoreBatchLimit_) {
        bound = Error(qb::sprintf("restore: the mint still answered for keyset %s after %llu batches of %llu outputs; "
                                  "stopped there and kept what was found",
                                  id.c_str(), static_cast<unsigned long long>(batches),
                                  static_cast<unsigned long long>(kBatch)));
        break;
      }
      ++batches;
      std::vector<BlindedMessage> outs;
      std::vector<cashu::Derived> derived;
      std::vector<cashu::Point> hashed;
      outs.reserve(kBatch);
      derived.reserve(kBatch);
      hashed.reserve(kBatch);
      for (std::uint64_t i = 0; i < kBatch; ++i) {
        auto d = deriver_.derive(id, start + i);
        if (!d) return fail(d.error());
        auto T = cashu::HashToCurve(d->secret);
        if (!T) return fail(T.error());
        auto B = cashu::add(*T, cashu::mulG(d->r));
        if (!B) return fail(B.error());
        outs.push_back(BlindedMessage{1, id, B->hex()});
        derived.push_back(std::move(*d));
        hashed.push_back(*T);
      }
      auto answer = m.Restore(ctx, outs);
      if (!answer) return fail(answer.error());

      if (answer->Signatures.empty()) {
        ++empty;
      } else {
        // A mint signs distinct outputs with distinct signatures; the same
        // answer twice in a row means it is not answering these outputs.
        if (answer->Signatures == previous) break;
        std::map<std::string, std::size_t> batchPos;
        for (std::size_t h = 0; h < outs.size(); ++h) batchPos.emplace(outs[h].B, h);
        const auto& sigs = answer->Signatures;
        for (std::size_t pos = 0; pos < answer->Outputs.size() && pos < sigs.size(); ++pos) {
          auto at = batchPos.find(answer->Outputs[pos].B);
          if (at == batchPos.end()) continue;
          const std::size_t h = at->second;
          const BlindSignature& sig = sigs[pos];
          auto K = mintKeys.find(sig.Amount);
          if (K == mintKeys.end()) {
            auto k = keys->Keys.find(std::to_string(sig.Amount));
            if (k == keys->Keys.end())
              return fail(qb::sprintf("mint signed unknown amount %llu", static_cast<unsigned long long>(sig.Amount)));
            auto point = cashu::parsePub(k->second);
            if (!point) return fail(point.error());
            K = mintKeys.emplace(sig.Amount, *point).first;
          }
          auto C_ = cashu::parsePub(sig.C);
          if (!C_) return fail(C_.error());
          auto C = cashu::Unblind(*C_, derived[h].r, K->second);
          if (!C) return fail(C.error());
          found.push_back(Found{Proof{sig.Amount, sig.ID, derived[h].secret, C->hex()}, hashed[h].hex()});
          highest = std::max(highest, start + h + 1);
        }
        empty = 0;
      }
      previous = std::move(answer->Signatures);
      start += kBatch;
    }
    if (auto it = S.Counters.find(id); highest > 0 && (it == S.Counters.end() || it->second < highest))
      S.Counters[id] = highest;
  }

  // Only proofs not already held, each Y once (a later one replaces an earlier).
  std::vector<std::string> ys;
  std::map<std::string, Proof> byY;
  for (auto& f : found) {
    if (held.contains(f.proof.Secret)) continue;
    if (!byY.contains(f.y)) ys.push_back(f.y);
    byY[f.y] = std::move(f.proof);
  }
  std::uint64_t restored = 0;
  if (!ys.empty()) {
    auto states = m.CheckState(ctx, ys);
    if (!states) return fail(states.error());
    std::vector<Proof> unspent;
    for (const auto& y : ys) {
      auto st = states->find(y);
      if (st == states->end() || st->second != "UNSPENT") continue;
      unspent.push_back(byY[y]);
      restored += byY[y].Amount;
    }
    detail::append(S.Proofs[mintURL], unspent);
  }
  if (auto s = Save(); !s) return fail(s.error());
  if (bound) return fail(*bound);
  return restored;
}

}  // namespace qb::wallet
