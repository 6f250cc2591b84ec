/*
 * Makes the blinded outputs a mint is asked to sign and turns its signatures back into proofs.
 * Secrets and blinding factors are derived from a keyset id and a counter, so the same outputs can
 * be built again later and the mint asked which of them it signed. Keyset lists, keys and mint
 * clients are fetched on first use and kept in the wallet's maps. Keys enter their map after being
 * checked against the keyset id, and every signature is checked against its own output before it
 * becomes a proof.
 */
#include <algorithm>
#include <bit>
#include <cctype>

#include "base/crypto.h"
#include "base/encoding.h"
#include "cashu/keyset_id.h"
#include "cashu/p2pk.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

using ull = unsigned long long;

// Asked by activeKeyset when it picks the keyset for new outputs. recoverOutputs goes by id alone,
// so outputs of a keyset that has since become inactive can still be recovered.
bool usableKeyset(const cashu::Keyset& ks) { return ks.Unit == "sat" && ks.ID.size() >= 2 && ks.ID.starts_with("01"); }

namespace detail {

// The keyset lists its keys under the amount in decimal, so 8 is looked up as "8". A failed parse
// is not remembered; a good one is reused for later proofs of that amount.
Result<cashu::Point> Unblinder::key(std::uint64_t amount) {
  if (auto it = parsed_.find(amount); it != parsed_.end()) return it->second;
  auto k = keys_.Keys.find(std::to_string(amount));
  if (k == keys_.Keys.end())
    return fail(qb::sprintf("keyset %s has no key for %llu sats", keys_.ID.c_str(), ull(amount)));
  auto K = cashu::parsePub(k->second);
  if (!K) return fail(K.error());
  return parsed_.emplace(amount, *K).first->second;
}

Result<Proof> Unblinder::operator()(const BlindSignature& sig, const pendingOutput& out) {
  // A signature is worth what the key it was made with says, never what the
  // answer claims: the amount and keyset are the output's, and the DLEQ
  // proof shows the key of that amount was used.
  if (sig.ID != out.msg.ID)
    return fail(
        qb::sprintf("the mint signed for keyset %s an output of keyset %s", quote(sig.ID).c_str(), out.msg.ID.c_str()));
  // Outputs without an asked amount leave the choice to the mint, so there the signature's amount
  // is taken and the key lookup and DLEQ check below have to bear it out.
  if (out.amountAsked && sig.Amount != out.msg.Amount)
    return fail(qb::sprintf("the mint signed %llu sats for an output of %llu", ull(sig.Amount), ull(out.msg.Amount)));
  auto K = key(sig.Amount);
  if (!K) return fail(Error::wrap("the mint signed an amount without a key: ", K.error()));
  auto C_ = cashu::parsePub(sig.C);
  if (!C_) return fail(C_.error());
  std::optional<cashu::DLEQ> dleq;
  if (sig.Dleq) {
    auto B_ = cashu::parsePub(out.msg.B);
    if (!B_) return fail(B_.error());
    if (auto ok = cashu::VerifyDLEQ(*K, *B_, *C_, sig.Dleq->E, sig.Dleq->S); !ok)
      return fail(Error::wrap(qb::sprintf("the mint's signature of %llu sats: ", ull(sig.Amount)), ok.error()));
    // The blinding factor is stored with the proof because checkReceived can verify a DLEQ only
    // when it is present.
    dleq = cashu::DLEQ{sig.Dleq->E, sig.Dleq->S, out.r.hex()};
  } else if (dleqRequired_) {
    return fail("the mint lists DLEQ proofs (NUT-12) but sent a signature without one");
  }
  auto C = cashu::Unblind(*C_, out.r, *K);
  if (!C) return fail(C.error());
  return Proof{sig.Amount, sig.ID, out.secret, C->hex(), std::move(dleq), {}};
}

bool isMintError(const Error& err) { return err.find<cashu::MintError>() != nullptr; }

// Goes by the code alone, whatever the HTTP status, unlike refusedOutright.
bool refusedAsInvalid(const Error& err) {
  if (!isMintError(err)) return false;
  const auto code = cashu::mintErrorCode(err);
  return std::find(std::begin(kInvalidProofCodes), std::end(kInvalidProofCodes), code) != std::end(kInvalidProofCodes);
}

// Both the status and the code must fit: 11001 with status 400 is an outright refusal, while the
// same code with status 500 leaves the outcome open.
bool refusedOutright(const Error& err) {
  const auto* e = err.find<cashu::MintError>();
  if (e == nullptr || e->Status < 400 || e->Status >= 500) return false;
  return std::find(std::begin(kRefusedOutrightCodes), std::end(kRefusedOutrightCodes), e->Code) !=
         std::end(kRefusedOutrightCodes);
}

}  // namespace detail

// One client per mint URL, made on first use. The transport and timeout are read only at that
// moment.
cashu::Mint& Wallet::mint(const cashu::MintUrl& url) {
  if (auto it = mints_.find(url); it != mints_.end()) return it->second;
  cashu::Mint m = cashu::Mint::NewMint(url.text());
  if (transport_) m.HTTP.transport = transport_;
  if (mintTimeout_.count() > 0) m.HTTP.timeout = mintTimeout_;
  return mints_.emplace(url, std::move(m)).first->second;
}

// A list once fetched is answered from memory from then on, so fees and active flags are those of
// the first fetch. A failed fetch stores nothing and the next call asks again.
Result<std::vector<cashu::Keyset>> Wallet::keysetList(const Context& ctx, const cashu::MintUrl& url) {
  if (auto it = keysetLists_.find(url); it != keysetLists_.end()) return it->second;
  auto list = mint(url).Keysets(ctx);
  if (!list) return fail(list.error());
  return keysetLists_.emplace(url, std::move(*list)).first->second;
}

// Takes the first match in the mint's own order. If the keys of that keyset cannot be loaded the
// search ends with the error; later keysets are not tried.
Result<ActiveKeyset> Wallet::activeKeyset(const Context& ctx, const cashu::MintUrl& url) {
  auto list = keysetList(ctx, url);
  if (!list) return fail(list.error());
  for (const auto& ks : *list) {
    if (!ks.Active || !usableKeyset(ks)) continue;
    auto keys = keyset(ctx, url, ks.ID, ks.InputFeePPK);
    if (!keys) return fail(keys.error());
    return ActiveKeyset{std::move(*keys), ks.InputFeePPK};
  }
  return fail(qb::sprintf("mint %s has no active version-01 sat keyset", url.c_str()));
}

// Looks in memory, then in the cache file, then asks the mint. The fee is an input to the id
// check, so callers must pass the one listed for this very keyset. On success the keys are in
// `keys_` under the id, which recoverOutputs and checkReceived rely on.
Result<KeysetKeys> Wallet::keyset(const Context& ctx, const cashu::MintUrl& url, const std::string& id,
                                  std::uint64_t inputFeePPK) {
  if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  // Keys kept from an earlier command count only when they still hash to
  // their id: a file changed since is read as none, and fetched again.
  const std::string cached = keyCachePath(url, id);
  if (!cached.empty()) {
    KeysetKeys kept;
    if (auto f = fs_->readRegularFile(cached, kMaxKeyCacheFile);
        f && json::decode(f->data, kept) && kept.ID == id && cashu::VerifyKeysetID(kept, inputFeePPK))
      return keys_.emplace(id, std::move(kept)).first->second;
  }
  auto keys = mint(url).Keys(ctx, id);
  if (!keys) return fail(keys.error());
  if (auto s = cashu::VerifyKeysetID(*keys, inputFeePPK); !s) return fail(s.error());
  if (!cached.empty() && fs_->mkdirAll(dirName(cached), 0700))
    (void)fs_->replaceFile(cached, json::encode(*keys));  // a cache: the next command fetches again if this fails
  return keys_.emplace(id, std::move(*keys)).first->second;
}

std::string Wallet::keyCachePath(const cashu::MintUrl& url, const std::string& id) const {
  if (keyCache_.empty()) return "";
  // An id is hex as the wallet uses it; anything else is never a file name.
  if (id.empty() ||
      !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return "";
  // One folder per mint, named by a hash of its URL: any URL makes a plain name.
  const Hash32 h = sha256(url.text());
  return keyCache_ + "/keys/" + hexEncode(h.data(), 16) + "/" + id + ".json";
}

// Adds up each proof's fee in thousandths of a sat and rounds the total up once, not per proof.
// Eleven proofs at 100 make 1100, and (1100 + 999) / 1000 gives 2 sats. Proofs of a keyset the
// mint does not list add nothing.
Result<std::uint64_t> Wallet::feeFor(const Context& ctx, const cashu::MintUrl& url, const std::vector<Proof>& proofs) {
  auto list = keysetList(ctx, url);
  if (!list) return fail(list.error());
  std::map<std::string, std::uint64_t> ppk;
  for (const auto& ks : *list) ppk[ks.ID] = ks.InputFeePPK;
  // A mint names any fee it likes: the sum is taken wide and refused when
  // the fee itself would not fit.
  unsigned __int128 total = 0;
  for (const auto& p : proofs)
    if (auto it = ppk.find(p.ID); it != ppk.end()) total += it->second;
  const unsigned __int128 fee = (total + 999) / 1000;
  if (fee > ~std::uint64_t{0}) return fail("the mint's input fee is out of range");
  return static_cast<std::uint64_t>(fee);
}

// Splits an amount into its powers of two, smallest first: 13 gives 1, 4, 8. Zero gives an empty
// list.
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

// Changes only `next`, so the caller has to commit it before the outputs are sent. With the
// counter at 40, three amounts use 40, 41 and 42 and leave it at 43. If derivation fails the
// counter stays where it was.
Result<std::vector<pendingOutput>> Wallet::deriveOutputs(State& next, const KeysetKeys& keys,
                                                         const std::vector<std::uint64_t>& amounts,
                                                         const OutputLock* lock) {
  const std::uint64_t c = detail::nextCounter(next, keys.ID);
  auto outs = rederive(keys.ID, c, amounts.size(), amounts, lock);
  if (!outs) return fail(outs.error());
  next.Counters[keys.ID] = c + amounts.size();
  return outs;
}

// Builds the outputs of counters `first` to `first + count - 1`. `amounts` is either empty, when
// the amounts are not known, or holds at least `count` entries, since it is indexed without a
// check.
Result<std::vector<pendingOutput>> Wallet::rederive(const std::string& keysetID, std::uint64_t first,
                                                    std::uint64_t count, const std::vector<std::uint64_t>& amounts,
                                                    const OutputLock* lock) {
  std::vector<pendingOutput> outs;
  outs.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto d = deriver_.derive(keysetID, first + i);
    if (!d) return fail(d.error());
    // Only the first `Count` outputs are locked. Recovery must pass the same lock as the first
    // time: another secret gives another blinded message, which the mint would not recognise.
    if (lock && i < lock->Count) d->secret = cashu::LockedSecret(d->secret, lock->Data, lock->Locktime, lock->Refund);
    auto B = cashu::Blind(d->secret, d->r);
    if (!B) return fail(B.error());
    // The 1 is a placeholder. Both it and an asked amount of 0 leave `amountAsked` false, so the
    // unblinder accepts the amount the mint signed.
    std::uint64_t amount = amounts.empty() ? 1 : amounts[i];
    outs.push_back(pendingOutput{BlindedMessage{amount, keysetID, B->hex()}, std::move(d->secret), d->r,
                                 !amounts.empty() && amount != 0});
  }
  return outs;
}

// Nothing here hands counters back, so a request that fails later leaves a gap in the sequence
// instead of a reused secret.
Result<std::vector<pendingOutput>> Wallet::outputs(const KeysetKeys& keys, const std::vector<std::uint64_t>& amounts) {
  State next = S;
  auto outs = deriveOutputs(next, keys, amounts);
  if (!outs) return fail(outs.error());
  // Written before any of these outputs can leave the process: a counter is
  // never handed out twice, and Restore knows how far to look.
  if (auto s = commit(next); !s) return fail(s.error());
  return outs;
}

// Builds the outputs again without amounts and asks the mint for the signatures it has already
// given on them. Each proof is returned with its counter; outputs the mint never signed are simply
// absent.
Result<Wallet::Signed> Wallet::signedOutputs(const Context& ctx, const cashu::MintUrl& url, const KeysetKeys& keys,
                                             std::uint64_t first, std::uint64_t count, const OutputLock* lock) {
  auto outs = rederive(keys.ID, first, count, {}, lock);
  if (!outs) return fail(outs.error());
  auto answer = mint(url).Restore(ctx, msgs(*outs));
  if (!answer) return fail(answer.error());
  // The mint answers the outputs it signed in an order of its own: each is
  // matched to ours by its blinded message, then unblinded like any answer.
  std::map<std::string, std::size_t> pos;
  for (std::size_t h = 0; h < outs->size(); ++h) pos.emplace((*outs)[h].msg.B, h);
  std::vector<pendingOutput> matched;
  std::vector<BlindSignature> sigs;
  std::vector<std::uint64_t> counters;
  // The three lists grow together, so entry i of each concerns the same output. With `first` at
  // 40, a match at position 2 gets counter 42. Answers to outputs that are not ours are skipped.
  for (std::size_t m = 0; m < answer->Outputs.size() && m < answer->Signatures.size(); ++m) {
    auto at = pos.find(answer->Outputs[m].B);
    if (at == pos.end()) continue;
    matched.push_back((*outs)[at->second]);
    sigs.push_back(answer->Signatures[m]);
    counters.push_back(first + at->second);
  }
  auto proofs = unblind(ctx, url, keys, matched, sigs);
  if (!proofs) return fail(proofs.error());
  Signed out;
  for (std::size_t i = 0; i < proofs->size(); ++i) out.proofs.emplace_back(counters[i], std::move((*proofs)[i]));
  // These are all the signatures the mint sent, including those that matched no output, so their
  // number can exceed that of the proofs.
  out.sigs = std::move(answer->Signatures);
  return out;
}

// An empty range is answered without contacting the mint. Keys already in memory also spare the
// keyset list, so a keyset the mint has stopped listing fails only when its keys have to be
// loaded.
Result<std::vector<Proof>> Wallet::recoverOutputs(const Context& ctx, const cashu::MintUrl& url,
                                                  const std::string& keysetID, std::uint64_t first, std::uint64_t count,
                                                  const OutputLock* lock) {
  if (count == 0 || keysetID.empty()) return std::vector<Proof>{};
  const KeysetKeys* keys = nullptr;
  if (auto it = keys_.find(keysetID); it != keys_.end()) keys = &it->second;
  if (keys == nullptr) {
    auto list = keysetList(ctx, url);
    if (!list) return fail(list.error());
    for (const auto& ks : *list) {
      if (ks.ID != keysetID) continue;
      auto k = keyset(ctx, url, ks.ID, ks.InputFeePPK);
      if (!k) return fail(k.error());
      // Points at the map's own entry, because `k` ends with this loop pass.
      keys = &keys_.at(keysetID);
    }
    if (keys == nullptr) return fail(qb::sprintf("mint %s no longer lists keyset %s", url.c_str(), keysetID.c_str()));
  }
  auto got = signedOutputs(ctx, url, *keys, first, count, lock);
  if (!got) return fail(got.error());
  // In counter order, which is the order the outputs were first sent in.
  std::sort(got->proofs.begin(), got->proofs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Proof> proofs;
  for (auto& [counter, p] : got->proofs) proofs.push_back(std::move(p));
  return proofs;
}

// All or nothing: one bad signature refuses the whole answer. Fewer signatures than outputs is no
// error, and the outputs left over yield no proof.
Result<std::vector<Proof>> Wallet::unblind(const Context& ctx, const cashu::MintUrl& url, const KeysetKeys& keys,
                                           const std::vector<pendingOutput>& outs,
                                           const std::vector<BlindSignature>& sigs) {
  // Signatures beyond the outputs answer nothing asked and are left alone.
  const std::size_t n = std::min(sigs.size(), outs.size());
  bool dleqRequired = false;
  // The mint's info is needed only when some signature lacks a DLEQ proof; one that is present is
  // verified in any case.
  if (std::any_of(sigs.begin(), sigs.begin() + n, [](const BlindSignature& s) { return !s.Dleq; })) {
    auto listed = mintProvesSignatures(ctx, url);
    if (!listed) return fail(listed.error());
    dleqRequired = *listed;
  }
  std::vector<Proof> proofs;
  detail::Unblinder unblindOne(keys, dleqRequired);
  for (std::size_t i = 0; i < n; ++i) {
    auto p = unblindOne(sigs[i], outs[i]);
    if (!p) return fail(Error::wrap("the mint's answer is refused: ", p.error()));
    proofs.push_back(std::move(*p));
  }
  return proofs;
}

// The answer is remembered per mint, including a "no" that comes from the mint refusing the info
// request. A lost answer is not remembered, so the next call asks again.
Result<bool> Wallet::mintProvesSignatures(const Context& ctx, const cashu::MintUrl& url) {
  if (auto it = provesSignatures_.find(url); it != provesSignatures_.end()) return it->second;
  auto info = mint(url).Info(ctx);
  // A mint that answers no info at all claims nothing; a lost answer
  // leaves the question open, and the signatures unbooked.
  if (!info && !detail::isMintError(info.error())) return fail(info.error());
  const bool listed = info && info->Supports("12");
  provesSignatures_[url] = listed;
  return listed;
}

// Checks proofs that came from elsewhere against the mint's keys, stopping at the first that
// fails. A proof with no DLEQ, or one without its blinding factor, passes once its keyset and
// amount are known, so success does not mean that every signature was verified.
Status Wallet::checkReceived(const Context& ctx, const cashu::MintUrl& url, const std::vector<cashu::Keyset>& keysets,
                             const std::vector<Proof>& proofs) {
  std::map<std::string, detail::Unblinder> byKeyset;
  for (const auto& p : proofs) {
    auto u = byKeyset.find(p.ID);
    if (u == byKeyset.end()) {
      auto ks = std::find_if(keysets.begin(), keysets.end(), [&](const cashu::Keyset& k) { return k.ID == p.ID; });
      if (ks == keysets.end()) return fail(qb::sprintf("keyset %s is not a keyset of the mint", quote(p.ID).c_str()));
      auto keys = keyset(ctx, url, ks->ID, ks->InputFeePPK);
      if (!keys) return fail(keys.error());
      // The unblinder keeps a reference, so it gets the entry in `keys_` and not the local `keys`,
      // which ends with this block. It is used only to look up keys, which never reads the DLEQ
      // flag.
      u = byKeyset.emplace(p.ID, detail::Unblinder(keys_.at(p.ID), false)).first;
    }
    auto K = u->second.key(p.Amount);
    if (!K) return fail(Error::wrap("a proof of an amount without a key: ", K.error()));
    // Proofs of a DLEQ without its blinding factor cannot be checked here.
    if (!p.Dleq || p.Dleq->R.empty()) continue;
    auto C = cashu::parsePub(p.C);
    if (!C) return fail(Error::wrap("a proof's signature: ", C.error()));
    if (auto ok = cashu::VerifyProofDLEQ(*K, p.Secret, *C, p.Dleq->E, p.Dleq->S, p.Dleq->R); !ok)
      return fail(Error::wrap(qb::sprintf("the proof of %llu sats: ", ull(p.Amount)), ok.error()));
  }
  return ok();
}

// A reserve of 1000 gives 10, since 512 is too small and 1024 is enough; a reserve of 1 still
// gives 1. Above 2^63 the count stops at 64, before the shift would reach the width of the type.
std::size_t blankOutputCount(std::uint64_t feeReserve) {
  if (feeReserve == 0) return 0;
  // Smallest n >= 1 with 2^n >= feeReserve.
  std::size_t n = 1;
  while (n < 64 && (std::uint64_t{1} << n) < feeReserve) ++n;
  return n;
}

}  // namespace qb::wallet
