#include "base/encoding.h"
#include "cashu/quote_sig.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

namespace {

constexpr std::int64_t kCodeAlreadyIssued = 20002;
constexpr std::int64_t kCodeQuoteExpired = 20007;
constexpr std::int64_t kCodeBadSignature = 20008;

std::string claimKey(std::string_view mintURL, std::string_view quoteID) {
  return std::string(trimTrailingSlashes(mintURL)) + "|" + std::string(quoteID);
}

}  // namespace

Result<std::uint64_t> Wallet::MintPaidQuote(const Context& ctx, const std::string& mintURL,
                                            const std::string& quoteID, std::uint64_t amount, bool locked) {
  std::lock_guard guard(mu);
  const std::string key = claimKey(mintURL, quoteID);
  if (S.Claimed.contains(key)) return 0;

  auto active = activeKeyset(ctx, mintURL);
  if (!active) return fail(active.error());
  auto outs = outputs(active->keys, Split(amount));
  if (!outs) return fail(outs.error());
  const auto blinded = msgs(*outs);

  std::string signature;
  if (locked) {
    auto sig = cashu::SignMintQuote(sk_, quoteID, blinded);
    if (!sig) return fail(sig.error());
    signature = std::move(*sig);
  }
  cashu::Mint& m = mint(mintURL);
  auto sigs = m.MintTokens(ctx, quoteID, blinded, signature);
  if (!sigs && locked && cashu::mintErrorCode(sigs.error()) == kCodeBadSignature) {
    auto legacy = cashu::SignMintQuoteLegacy(sk_, quoteID, blinded);
    if (!legacy) return fail(legacy.error());
    sigs = m.MintTokens(ctx, quoteID, blinded, *legacy);
  }
  if (!sigs) {
    auto code = cashu::mintErrorCode(sigs.error());
    if (code == kCodeAlreadyIssued || code == kCodeQuoteExpired) {
      S.Claimed[key] = Now();
      (void)Save();
      return 0;
    }
    return fail(sigs.error());
  }

  auto proofs = unblind(active->keys, *outs, *sigs);
  if (!proofs) return fail(proofs.error());
  std::uint64_t minted = 0;
  for (const auto& p : *proofs) minted += p.Amount;
  detail::append(S.Proofs[std::string(trimTrailingSlashes(mintURL))], *proofs);
  S.Claimed[key] = Now();
  if (auto s = Save(); !s) return fail(s.error());
  return minted;
}

ClaimResult Wallet::Claim(const Context& ctx, const cashu::Coinperch& service) {
  ClaimResult out;
  auto quotes = service.Quotes(ctx, 0);
  if (!quotes) {
    out.Err = quotes.error();
    return out;
  }
  for (const auto& q : *quotes) {
    const std::string key = claimKey(q.MintURL, q.QuoteID);
    {
      std::lock_guard guard(mu);
      if (S.Claimed.contains(key)) continue;
    }
    if (q.State != "PAID") continue;
    auto minted = MintPaidQuote(ctx, std::string(trimTrailingSlashes(q.MintURL)), q.QuoteID, q.Amount, q.Locked);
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
