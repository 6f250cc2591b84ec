// The tests' door into a Wallet: its state, for planting what a file or a
// mint could leave behind, and the steps its operations are made of.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wallet/wallet.h"

namespace qb::wallet::testing {

struct WalletTestPeer {
  static State& state(Wallet& w) { return w.S; }
  // The wallet's own step, applied to its state in memory (nothing saved).
  static void restoreUnspent(Wallet& w, const Context& ctx, const std::string& mintURL,
                             const std::vector<Proof>& proofs) {
    (void)w.restoreUnspent(ctx, w.S, mintURL, proofs);
  }
  static Status save(Wallet& w) { return w.Save(); }
  static std::uint64_t balanceAt(const Wallet& w, std::string_view mintURL) { return w.BalanceAt(mintURL); }
  static cashu::Mint& mint(Wallet& w, const std::string& url) { return w.mint(url); }
  static Result<ActiveKeyset> activeKeyset(Wallet& w, const Context& ctx, const std::string& url) {
    return w.activeKeyset(ctx, url);
  }
  static Result<std::uint64_t> feeFor(Wallet& w, const Context& ctx, const std::string& url,
                                      const std::vector<Proof>& proofs) {
    return w.feeFor(ctx, url, proofs);
  }
  static Result<std::vector<pendingOutput>> outputs(Wallet& w, const KeysetKeys& keys,
                                                    const std::vector<std::uint64_t>& amounts) {
    return w.outputs(keys, amounts);
  }
  static Result<std::vector<Proof>> unblind(Wallet& w, const Context& ctx, const std::string& url,
                                            const KeysetKeys& keys, const std::vector<pendingOutput>& outs,
                                            const std::vector<BlindSignature>& sigs) {
    return w.unblind(ctx, url, keys, outs, sigs);
  }
  static Result<std::uint64_t> mintPaidQuote(Wallet& w, const Context& ctx, const std::string& mintURL,
                                             const std::string& quoteID, std::uint64_t amount, bool locked) {
    return w.MintPaidQuote(ctx, mintURL, quoteID, amount, locked);
  }
  static std::uint64_t spentToday(Wallet& w) { return w.spentToday(); }
  static Status checkLimits(Wallet& w, std::uint64_t amount) { return w.CheckLimits(amount); }
  static Result<PayResult> payExact(Wallet& w, const Context& ctx, const std::string& bolt11, std::uint64_t expected) {
    return w.PayExact(ctx, bolt11, expected);
  }
  static std::string quotePubkey(const Wallet& w) { return w.QuotePubkey(); }
  // The keyset list is asked once in a Wallet's life (one command): a test
  // that changes the mint's list under one Wallet makes it ask again, as the
  // next command would. The keys it holds stay.
  static void forgetKeysetList(Wallet& w) { w.keysetLists_.clear(); }
};

}  // namespace qb::wallet::testing
