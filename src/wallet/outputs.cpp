#include <bit>

#include "base/encoding.h"
#include "cashu/keyset_id.h"
#include "wallet/wallet.h"

namespace qb::wallet {

cashu::Mint& Wallet::mint(const std::string& url) {
  if (auto it = mints_.find(url); it != mints_.end()) return it->second;
  cashu::Mint m = cashu::Mint::NewMint(url);
  if (transport_) m.HTTP.transport = transport_;
  if (mintTimeout_.count() > 0) m.HTTP.timeout = mintTimeout_;
  return mints_.emplace(url, std::move(m)).first->second;
}

Result<ActiveKeyset> Wallet::activeKeyset(const Context& ctx, const std::string& url) {
  auto list = mint(url).Keysets(ctx);
  if (!list) return fail(list.error());
  for (const auto& ks : *list) {
    if (ks.Unit != "sat" || !ks.Active || !ks.ID.starts_with("01")) continue;
    auto keys = keyset(ctx, url, ks.ID, ks.InputFeePPK);
    if (!keys) return fail(keys.error());
    return ActiveKeyset{std::move(*keys), ks.InputFeePPK};
  }
  return fail(qb::sprintf("mint %s has no active version-01 sat keyset", url.c_str()));
}

Result<KeysetKeys> Wallet::keyset(const Context& ctx, const std::string& url, const std::string& id,
                                  std::uint64_t inputFeePPK) {
  if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  auto keys = mint(url).Keys(ctx, id);
  if (!keys) return fail(keys.error());
  if (auto s = cashu::VerifyKeysetID(*keys, inputFeePPK); !s) return fail(s.error());
  return keys_.emplace(id, std::move(*keys)).first->second;
}

Result<std::uint64_t> Wallet::feeFor(const Context& ctx, const std::string& url, const std::vector<Proof>& proofs) {
  auto list = mint(url).Keysets(ctx);
  if (!list) return fail(list.error());
  std::map<std::string, std::uint64_t> ppk;
  for (const auto& ks : *list) ppk[ks.ID] = ks.InputFeePPK;
  std::uint64_t total = 0;
  for (const auto& p : proofs)
    if (auto it = ppk.find(p.ID); it != ppk.end()) total += it->second;
  return (total + 999) / 1000;
}

std::vector<std::uint64_t> Split(std::uint64_t amount) {
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(std::popcount(amount)));
  for (int bit = 0; bit < 64; ++bit)
    if (amount & (std::uint64_t{1} << bit)) out.push_back(std::uint64_t{1} << bit);
  return out;
}

std::vector<BlindedMessage> msgs(const std::vector<pendingOutput>& outs) {
  std::vector<BlindedMessage> m;
  m.reserve(outs.size());
  for (const auto& o : outs) m.push_back(o.msg);
  return m;
}

Result<std::vector<pendingOutput>> Wallet::outputs(const KeysetKeys& keys, const std::vector<std::uint64_t>& amounts) {
  auto it = S.Counters.find(keys.ID);
  std::uint64_t c = it == S.Counters.end() ? 0 : it->second;
  std::vector<pendingOutput> outs;
  outs.reserve(amounts.size());
  for (std::uint64_t amount : amounts) {
    auto d = deriver_.derive(keys.ID, c);
    if (!d) return fail(d.error());
    auto B = cashu::Blind(d->secret, d->r);
    if (!B) return fail(B.error());
    outs.push_back(pendingOutput{BlindedMessage{amount, keys.ID, B->hex()}, std::move(d->secret), d->r});
    ++c;
  }
  // Written before any of these outputs can leave the process: a counter is
  // never handed out twice, and Restore knows how far to look.
  S.Counters[keys.ID] = c;
  if (auto s = Save(); !s) return fail(s.error());
  return outs;
}

Result<std::vector<Proof>> Wallet::unblind(const KeysetKeys& keys, const std::vector<pendingOutput>& outs,
                                           const std::vector<BlindSignature>& sigs) {
  std::vector<Proof> proofs;
  std::map<std::uint64_t, cashu::Point> parsed;  // one parse per amount, not per signature
  for (std::size_t i = 0; i < sigs.size() && i < outs.size(); ++i) {
    const BlindSignature& sig = sigs[i];
    auto pk = parsed.find(sig.Amount);
    if (pk == parsed.end()) {
      auto k = keys.Keys.find(std::to_string(sig.Amount));
      if (k == keys.Keys.end())
        return fail(qb::sprintf("mint signed unknown amount %llu", static_cast<unsigned long long>(sig.Amount)));
      auto K = cashu::parsePub(k->second);
      if (!K) return fail(K.error());
      pk = parsed.emplace(sig.Amount, *K).first;
    }
    auto C_ = cashu::parsePub(sig.C);
    if (!C_) return fail(C_.error());
    auto C = cashu::Unblind(*C_, outs[i].r, pk->second);
    if (!C) return fail(C.error());
    proofs.push_back(Proof{sig.Amount, sig.ID, outs[i].secret, C->hex()});
  }
  return proofs;
}

std::size_t blankOutputCount(std::uint64_t feeReserve) {
  if (feeReserve == 0) return 0;
  // Smallest n >= 1 with 2^n >= feeReserve.
  std::size_t n = 1;
  while (n < 64 && (std::uint64_t{1} << n) < feeReserve) ++n;
  return n;
}

}  // namespace qb::wallet
