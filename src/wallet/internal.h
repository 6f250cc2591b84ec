// Small helpers shared by the wallet's source files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wallet/wallet.h"

namespace qb::wallet::detail {

// Appends like a growing list that stays absent while nothing is added, so a
// bucket never filled is still written as null.
inline void append(Bucket& b, const std::vector<Proof>& ps) {
  for (const auto& p : ps) {
    if (!b) b.emplace();
    b->push_back(p);
  }
}

// Sums never wrap: a file whose amounts pass 2^64 is refused when opened,
// so the saturated value is never seen for a file that opened.
inline std::uint64_t addSat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
}

inline std::uint64_t sum(const std::vector<Proof>& ps) {
  std::uint64_t s = 0;
  for (const auto& p : ps) s = addSat(s, p.Amount);
  return s;
}

inline std::uint64_t sum(const Bucket& b) { return b ? sum(*b) : 0; }

// What an error text adds when the save that followed the failure failed too.
inline std::string savedNote(const Status& saved) {
  return saved ? "" : "; saving the wallet file also failed: " + saved.error().text();
}

// ---- edits of a state: every change is made to a copy (`next`) that
// Wallet::commit saves and only then installs.

// Adds proofs to a bucket, skipping any whose secret the bucket holds.
void addProofs(State& s, std::string_view key, const std::vector<Proof>& ps);
void removeProofs(State& s, std::string_view key, const std::vector<Proof>& ps);
// Drops a bucket emptied to null (a sent bucket that is done with).
void eraseIfNull(State& s, std::string_view key);
// Gives proofs back to the wallet: plain ones to M's main bucket, ones with a
// spending condition (a reclaim's locked inputs) to M's sent bucket without
// their witness, where they wait for the next reclaim. A locked proof is
// never spendable as it stands, so it never counts in the balance and never
// goes into a plain token.
void putBack(State& s, const cashu::MintUrl& M, const std::vector<Proof>& ps);
// Moves any proof with a spending condition out of M's main bucket into its
// sent bucket (a file written by an older version may hold some there).
void settleLocked(State& s, std::string_view mainKey);
// Sets proofs the mint refused as invalid apart under "<M>#invalid".
void setApart(State& s, const cashu::MintUrl& M, const std::vector<Proof>& ps);
void dropRecord(State& s, const InFlight& r);
void replaceRecord(State& s, const InFlight& old, InFlight now);
void recordSpend(State& s, spend e);
// The keyset's next unused derivation index.
std::uint64_t nextCounter(const State& s, const std::string& keysetID);

// The proofs of one bucket; none when it is absent or null.
inline std::vector<Proof> bucketOf(const State& S, std::string_view key) {
  auto it = S.Proofs.find(std::string(key));
  if (it == S.Proofs.end() || !it->second) return {};
  return *it->second;
}

// What a payment leaves as a main bucket: null when nothing is left.
inline Bucket asBucket(std::vector<Proof> ps) {
  if (ps.empty()) return std::nullopt;
  return Bucket(std::move(ps));
}

// Turns signatures into proofs, checking each against the output it
// answers (see Wallet::unblind); each key of the keyset is parsed once.
class Unblinder {
 public:
  Unblinder(const KeysetKeys& keys, bool dleqRequired) : keys_(keys), dleqRequired_(dleqRequired) {}
  Result<Proof> operator()(const BlindSignature& sig, const pendingOutput& out);
  // The key of an amount; an error when the keyset has none.
  Result<cashu::Point> key(std::uint64_t amount);

 private:
  const KeysetKeys& keys_;
  bool dleqRequired_;
  std::map<std::uint64_t, cashu::Point> parsed_;
};

bool isMintError(const Error& err);

// Carried by a refusal after which chosen proofs the mint reports spent were
// dropped: a second choice from what is left may succeed.
struct ProofsDropped : ErrorDetail {};

// Proofs that cover `base` plus the mint's input fee of those very proofs.
// The fee depends on the set and the set on the fee, so the choice is made
// again for the grown need until the two agree, in at most four passes;
// `need` is then base plus the fee of the last set chosen (which, when the
// passes ran out, may fall short of it: the caller checks the total).
// `feeOf(proofs)` asks the mint's fee; `shortOf(need)` words the error when
// the proofs cannot reach a need.
struct Covered {
  Selection sel;
  std::uint64_t need = 0;
};
template <class FeeOf, class ShortOf>
Result<Covered> coverWithFee(const std::vector<Proof>& proofs, std::uint64_t base, FeeOf&& feeOf, ShortOf&& shortOf) {
  Covered c{{}, base};
  for (int pass = 0; pass < 4; ++pass) {
    c.sel = selectProofs(proofs, c.need);
    if (!c.sel.enough) return fail(shortOf(c.need));
    Result<std::uint64_t> fee = feeOf(c.sel.chosen);
    if (!fee) return fail(fee.error());
    if (*fee > ~std::uint64_t{0} - base) return fail("the mint's input fee is out of range");
    if (base + *fee == c.need) break;
    c.need = base + *fee;
  }
  return c;
}

// The key a claimed mint quote is remembered by: "<mint URL>|<quote id>".
inline std::string claimKey(const cashu::MintUrl& mint, std::string_view quoteID) {
  return mint.text() + "|" + std::string(quoteID);
}

// The mint's codes for a refusal because inputs are already spent, and for
// one because an input is not a proof it can accept at all: its signature
// does not verify (10003) or its keyset is not the mint's (12001). No retry
// of the same inputs can change the latter. Codes whose meaning varies
// between mints, or that may concern the outputs, are not taken for either.
inline constexpr std::int64_t kCodeSpent = 11001;
inline constexpr std::int64_t kInvalidProofCodes[] = {10003, 12001};
bool refusedAsInvalid(const Error& err);

// The refusals after which the mint holds nothing of the request: a 4xx
// answer whose code says why the request as a whole was turned down (its
// inputs, outputs, amounts, units, keyset or quote). Anything else -- a 5xx,
// a code not listed, a lost answer -- may have been done, so the mint is
// asked before anything is put back.
inline constexpr std::int64_t kRefusedOutrightCodes[] = {
    10002,  // outputs already signed
    10003,  // a proof does not verify
    11001,  // inputs already spent
    11002,  // inputs and outputs do not balance
    11005,  // unit not supported
    11006,  // amount outside the mint's limits
    11007,  // duplicate inputs
    11008,  // duplicate outputs
    11009,  // more than one unit
    11010,  // inputs and outputs of different units
    12001,  // keyset not known
    12002,  // keyset inactive
    20001,  // quote not paid
    20002,  // quote already issued
    20003,  // minting disabled
    20005,  // quote pending: another request holds it
    20006,  // invoice already paid
    20007,  // quote expired
    20008,  // quote signature missing or wrong
};
bool refusedOutright(const Error& err);

}  // namespace qb::wallet::detail
