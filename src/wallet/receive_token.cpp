// Receiving a token: its proofs are swapped at once into outputs derived from
// the account key, so that the sender can no longer take them back and a
// restore from the key finds them.
#include <algorithm>
#include <cctype>
#include <set>

#include "base/encoding.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

using detail::sum;
using ull = unsigned long long;

namespace {

// A mint URL as two wallets may write it differently: scheme and host in
// lower case, the scheme's default port dropped, no trailing "/".
std::string normalMintURL(std::string_view url) {
  std::string u(trimTrailingSlashes(url));
  auto scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  std::size_t hostEnd = u.find_first_of("/?#", scheme + 3);
  if (hostEnd == std::string::npos) hostEnd = u.size();
  for (std::size_t i = 0; i < hostEnd; ++i) u[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(u[i])));
  std::string_view sch(u.data(), scheme);
  std::string_view authority(u.data() + scheme + 3, hostEnd - scheme - 3);
  for (std::string_view port : {sch == "https" ? ":443" : "", sch == "http" ? ":80" : ""})
    if (!port.empty() && authority.ends_with(port)) {
      u.erase(hostEnd - port.size(), port.size());
      break;
    }
  return u;
}

}  // namespace

bool SameMint(std::string_view a, std::string_view b) { return normalMintURL(a) == normalMintURL(b); }

Result<ReceiveResult> Wallet::Receive(const Context& ctx, cashu::Token token) {
  std::lock_guard guard(mu);
  const std::string M = S.Mint;
  // Before anything that might talk to a mint: a token of another mint is
  // not ours to redeem here, and its mint hears nothing from this wallet.
  if (!SameMint(token.Mint, M))
    return fail(qb::sprintf("the token is from the mint %s, not this wallet's mint %s; nothing was received",
                            token.Mint.c_str(), M.c_str()));
  if (token.Unit != "sat")
    return fail(qb::sprintf("the token is in the unit %s; this wallet holds sats only", token.Unit.c_str()));
  if (token.Proofs.empty()) return fail("the token holds no proofs");
  {
    std::set<std::string> seen;
    for (const auto& p : token.Proofs) {
      if (!seen.insert(p.Secret).second) return fail("the token holds the same proof twice");
      // A secret that is a JSON array carries a spending condition (a lock
      // to a key, a hash); the swap would need its witness.
      if (p.Secret.starts_with("["))
        return fail("the token's proofs are locked to a spending condition, which this wallet does not take");
    }
  }

  if (auto s = reconcileLocked(ctx); !s) return fail(s.error());

  auto keysets = mint(M).Keysets(ctx);
  if (!keysets) return fail(keysets.error());
  std::vector<std::string> ids;
  for (const auto& ks : *keysets) ids.push_back(ks.ID);
  if (auto s = cashu::ResolveKeysetIDs(token, ids); !s) return fail(Error::wrap("token: ", s.error()));
  std::vector<Proof> inputs = token.proofs();
  if (auto s = checkReceived(ctx, M, *keysets, inputs); !s)
    return fail(Error::wrap("token: ", s.error(), "; nothing was received"));
  // A token claimed already is answered from the mint's state alone, before
  // the file is touched.
  std::vector<std::string> ys;
  for (const auto& p : inputs) {
    auto y = cashu::Y(p.Secret);
    if (!y) return fail(Error::wrap("token: ", y.error()));
    ys.push_back(std::move(*y));
  }
  auto states = mint(M).CheckState(ctx, ys);
  if (!states) return fail(states.error());
  std::size_t spent = 0, pending = 0;
  for (const auto& y : ys) {
    auto it = states->find(y);
    std::string st = it == states->end() ? "" : it->second;
    spent += st == "SPENT";
    pending += st == "PENDING";
  }
  if (spent > 0)
    return fail(qb::sprintf("token already spent: the mint reports %zu of its %zu proofs spent (claimed before); "
                            "nothing was received",
                            spent, inputs.size()));
  if (pending > 0)
    return fail(qb::sprintf("%zu of the token's proofs are being spent elsewhere right now; nothing was received",
                            pending));

  const std::uint64_t total = token.Amount();
  auto fee = feeFor(ctx, M, inputs);
  if (!fee) return fail(fee.error());
  if (*fee >= total)
    return fail(qb::sprintf("the token's %llu sats do not cover the mint's input fee of %llu sats", ull(total),
                            ull(*fee)));
  auto active = activeKeyset(ctx, M);
  if (!active) return fail(active.error());

  // Copies of these proofs already in the file (a token of our own sent
  // bucket, or one received before) give way to what the swap brings.
  std::set<std::string> secrets;
  for (const auto& p : inputs) secrets.insert(p.Secret);
  std::vector<Proof> rest;
  if (auto it = S.Proofs.find(M); it != S.Proofs.end() && it->second)
    for (const auto& p : *it->second)
      if (!secrets.contains(p.Secret)) rest.push_back(p);
  const std::string sentKey = M + std::string(kSentMark);
  std::vector<Proof> ownSent;
  if (auto it = S.Proofs.find(sentKey); it != S.Proofs.end() && it->second)
    for (const auto& p : *it->second)
      if (secrets.contains(p.Secret)) ownSent.push_back(p);
  removeProofs(sentKey, ownSent);
  if (auto it = S.Proofs.find(sentKey); it != S.Proofs.end() && !it->second) S.Proofs.erase(it);

  bool again = false;
  auto got = swapForExact(ctx, M, *active, inputs, total - *fee, 0, rest, again);
  if (!got) return fail(got.error());
  addProofs(M, *got);
  if (auto s = Save(); !s)
    return fail(Error::wrap(qb::sprintf("received %llu sats, but the wallet file could not be saved: ",
                                        ull(sum(*got))),
                            s.error()));
  return ReceiveResult{total, *fee, Balance()};
}

}  // namespace qb::wallet
