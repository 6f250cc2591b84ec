#include "base/encoding.h"
#include "cashu/quote_sig.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

const Error ErrOwed{"the mint reports the quote paid but will not issue its ecash"};

namespace {

constexpr std::int64_t kCodeAlreadyIssued = 20002;
constexpr std::int64_t kCodeQuoteExpired = 20007;
constexpr std::int64_t kCodeBadSignature = 20008;

}  // namespace

Result<std::uint64_t> Wallet::MintPaidQuote(const Context& ctx, const cashu::MintUrl& mintURL,
                                            const std::string& quoteID, std::uint64_t amount, bool locked) {
  std::lock_guard guard(mu);
  if (auto s = reconcileLocked(ctx); !s) return fail(s.error());
  if (S.Claimed.contains(detail::claimKey(mintURL, quoteID))) return 0;

  auto active = activeKeyset(ctx, mintURL);
  if (!active) return fail(active.error());
  auto req = mintRequest(mintURL, quoteID, *active, amount);
  if (!req) return fail(req.error());
  const auto blinded = msgs(req->outs);

  std::string signature;
  if (locked) {
    auto sig = cashu::SignMintQuote(sk_.bytes(), quoteID, blinded);
    if (!sig) return fail(sig.error());
    signature = std::move(*sig);
  }
  cashu::Mint& m = mint(mintURL);
  auto sigs = m.MintTokens(ctx, quoteID, blinded, signature);
  if (!sigs && locked && cashu::mintErrorCode(sigs.error()) == kCodeBadSignature) {
    auto legacy = cashu::SignMintQuoteLegacy(sk_.bytes(), quoteID, blinded);
    if (!legacy) return fail(legacy.error());
    sigs = m.MintTokens(ctx, quoteID, blinded, *legacy);
  }
  return bookMinted(ctx, *req, active->keys, sigs);
}

Result<Wallet::MintRequest> Wallet::mintRequest(const cashu::MintUrl& mintURL, const std::string& quoteID,
                                                const ActiveKeyset& active, std::uint64_t amount) {
  const std::vector<std::uint64_t> amounts = Split(amount);
  const std::string key = detail::claimKey(mintURL, quoteID);
  // A request for this quote that the mint may not have seen yet is sent
  // again with the same outputs: whichever of the two it answers, the
  // outputs are ours and the restore endpoint finds them.
  std::optional<InFlight> rec;
  for (const auto& r : S.InFlight)
    if (r.Kind == RecordKind::Mint && detail::claimKey(r.Mint, r.Quote) == key) rec = r;
  if (rec && rec->Keyset == active.keys.ID && rec->Count == amounts.size()) {
    auto outs = rederive(rec->Keyset, rec->First, rec->Count, amounts);
    if (!outs) return fail(outs.error());
    return MintRequest{mintURL, quoteID, std::move(*rec), std::move(*outs)};
  }
  State next = S;
  if (rec) detail::dropRecord(next, *rec);
  const std::uint64_t first = detail::nextCounter(next, active.keys.ID);
  auto outs = deriveOutputs(next, active.keys, amounts);
  if (!outs) return fail(outs.error());
  // The quote counts as claimed only in the save that books its proofs;
  // until then this record says which outputs to ask the mint about.
  InFlight fresh{RecordKind::Mint, mintURL, quoteID, {}, active.keys.ID, first, outs->size(), Now(), false};
  next.InFlight.push_back(fresh);
  if (auto s = commit(next); !s) return fail(s.error());
  return MintRequest{mintURL, quoteID, std::move(fresh), std::move(*outs)};
}

Result<std::uint64_t> Wallet::bookMinted(const Context& ctx, const MintRequest& req, const KeysetKeys& keys,
                                         const Result<std::vector<BlindSignature>>& sigs) {
  const InFlight& rec = req.rec;
  const std::string key = detail::claimKey(req.mintURL, req.quoteID);
  State next = S;
  std::vector<Proof> proofs;
  std::optional<Error> failure;
  if (!sigs) {
    auto code = cashu::mintErrorCode(sigs.error());
    if (code != kCodeAlreadyIssued && detail::refusedOutright(sigs.error())) {
      // Refused outright: nothing was signed. A paid quote the mint will not
      // issue (expired) is money owed: it is never marked claimed, so every
      // collection asks again and says so.
      detail::dropRecord(next, rec);
      auto saved = commit(next);
      Error err = code == kCodeQuoteExpired ? Error::wrap("", ErrOwed, ": " + sigs.error().text()) : sigs.error();
      if (!saved) return fail(Error::wrap("", err, "; saving the wallet file also failed: " + saved.error().text()));
      return fail(err);
    }
    // Issued already (perhaps to these outputs), or an answer that does not
    // say what the mint did: its record of what it signed decides.
    failure = sigs.error();
  } else if (auto got = unblind(ctx, req.mintURL, keys, req.outs, *sigs); !got) {
    failure = got.error();
  } else if (got->size() < req.outs.size()) {
    failure = Error(qb::sprintf("mint answered with %zu signatures for %zu outputs", got->size(), req.outs.size()));
  } else {
    proofs = std::move(*got);
  }
  if (failure) {
    // The mint's own record of what it signed for these outputs decides.
    const auto code = sigs ? 0 : cashu::mintErrorCode(sigs.error());
    auto found = recoverOutputs(ctx, req.mintURL, rec.Keyset, rec.First, rec.Count);
    if (!found || found->empty()) {
      if (found && code == kCodeAlreadyIssued) {
        // Issued to outputs that are not these: nothing to collect here.
        detail::dropRecord(next, rec);
        next.Claimed[key] = Now();
        if (auto s = commit(next); !s) return fail(s.error());
        return 0;
      }
      // Kept in flight: the next claim sends the same outputs again.
      return fail(*failure);
    }
    proofs = std::move(*found);
  }

  std::uint64_t minted = detail::sum(proofs);
  detail::addProofs(next, req.mintURL, proofs);
  next.Claimed[key] = Now();
  detail::dropRecord(next, rec);
  if (auto s = commit(next); !s)
    return fail(Error::wrap(qb::sprintf("collected %llu sats, but the wallet file could not be saved: ",
                                        static_cast<unsigned long long>(minted)),
                            s.error()));
  return minted;
}

ClaimResult Wallet::Claim(const Context& ctx, const cashu::Coinperch& service) {
  ClaimResult out;
  auto quotes = service.Quotes(ctx, 0);
  if (!quotes) {
    out.Err = quotes.error();
    return out;
  }
  cashu::MintUrl own;
  {
    std::lock_guard guard(mu);
    own = S.Mint;
  }
  for (const auto& q : *quotes) {
    const std::string key = detail::claimKey(q.MintURL, q.QuoteID);
    {
      std::lock_guard guard(mu);
      if (S.Claimed.contains(key)) continue;
    }
    if (q.State != cashu::MintQuoteState::Paid) continue;
    if (!q.MintURL.sameMint(own)) {
      // The service may name any mint; this wallet spends only its own, so
      // it collects only there. The user decides what to do with the rest.
      out.Notes.push_back(
          qb::sprintf("%llu sats paid to your Lightning address wait at another mint (%s, quote "
                      "%s); this wallet collects only at its own mint",
                      static_cast<unsigned long long>(q.Amount), q.MintURL.c_str(), q.QuoteID.c_str()));
      continue;
    }
    auto minted = MintPaidQuote(ctx, q.MintURL, q.QuoteID, q.Amount, q.Locked);
    if (!minted && minted.error().is(ErrOwed)) {
      out.Notes.push_back(
          qb::sprintf("a Lightning-address payment of %llu sats (quote %s) was paid, but the mint "
                      "will not issue its ecash: %s; keep the quote id for the mint's operator",
                      static_cast<unsigned long long>(q.Amount), q.QuoteID.c_str(), minted.error().text().c_str()));
      continue;
    }
    if (!minted) {
      if (!out.Err) out.Err = Error::wrap(qb::sprintf("claim %s: ", q.QuoteID.c_str()), minted.error());
      continue;
    }
    if (*minted > 0) {
      out.Total += *minted;
      ++out.Count;
    }
  }
  return out;
}

}  // namespace qb::wallet
