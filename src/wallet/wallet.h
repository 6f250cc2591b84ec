// The ecash wallet: one JSON file of proofs, counters, claims, recent spends
// and limits, and the operations that move value in and out of it.
//
// The wallet's one promise is that no sat is lost whatever fails: every proof
// it gives up is spent for what the user asked, still in the file, or found
// again by Restore from the account key alone. The rules that keep it:
//   - derivation counters are advanced and saved before any output derived
//     from them leaves the process, so Restore can find every output ever made;
//   - saves replace the file durably (FileSystem::replaceFile);
//   - one process at a time: Open/Create hold an advisory lock on
//     "<path>.lock" for the Wallet's whole life;
//   - when a request's outcome is unknown, proofs the mint may have taken are
//     kept apart (a pending bucket) or dropped only once the mint says they
//     are spent, never silently put back as spendable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "cashu/bdhke.h"
#include "cashu/bolt11.h"
#include "cashu/coinperch.h"
#include "cashu/mint.h"
#include "cashu/records.h"
#include "cashu/secrets.h"
#include "cashu/token.h"
#include "nostr/keys.h"

namespace qb::wallet {

using cashu::BlindedMessage;
using cashu::BlindSignature;
using cashu::KeysetKeys;
using cashu::Proof;
using cashu::ProofState;

// ---------------------------------------------------------------- file form

struct Limits {
  std::uint64_t PerPayment = 0;
  std::uint64_t PerDay = 0;
  bool operator==(const Limits&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("per_payment_sats", &Limits::PerPayment),
                      json::field("per_day_sats", &Limits::PerDay)};
  }
};
inline constexpr Limits DefaultLimits{100, 1000};

// One payment that left the wallet.
struct spend {
  std::int64_t At = 0;     // Unix seconds when recorded
  std::uint64_t Sats = 0;  // what left the wallet
  // Of Sats, the value of a token sent that may still come back (reclaimed
  // tokens lower Sats by what returns, so it is never counted twice).
  std::uint64_t Sent = 0;
  bool operator==(const spend&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("at", &spend::At), json::field("sats", &spend::Sats),
                      json::field("sent_sats", &spend::Sent, json::Omit::Empty)};
  }
};

// A list that was never filled (or was emptied by a payment) is written as
// null, an empty one read from a file as []: the file keeps that difference.
using Bucket = std::optional<std::vector<Proof>>;

// The lock a send puts on the outputs it makes for someone else. Recorded
// with the swap, so that outputs of an interrupted one are derived again
// with the same secrets: each lock's nonce is the output's own derived
// secret, unguessable to anyone without the seed and never used twice.
struct OutputLock {
  std::string Data;           // the recipient's key, compressed
  std::int64_t Locktime = 0;  // Unix seconds from which Refund may sign
  std::string Refund;         // the sender's own key
  std::uint64_t Count = 0;    // the first Count outputs of the request carry it

  bool operator==(const OutputLock&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("data", &OutputLock::Data), json::field("locktime", &OutputLock::Locktime),
                      json::field("refund", &OutputLock::Refund), json::field("count", &OutputLock::Count)};
  }
};

// What a request in flight was. A kind written by a newer version reads as
// Other, is left alone, and is written back as it was read.
class RecordKind {
 public:
  enum Value { Swap, Melt, Mint, Receive, Restore, Other };
  RecordKind(Value v = Other) : v_(v) {}  // NOLINT: a kind is its value
  Value value() const { return v_; }
  bool operator==(const RecordKind&) const = default;
  bool operator==(Value v) const { return v_ == v; }
  friend std::string_view toText(const RecordKind& k);
  friend void fromText(std::string_view word, RecordKind& k);

 private:
  Value v_;
  std::string word_;  // Other's word as read
};

// A request that may have changed what the mint holds for this wallet and
// whose result is not booked yet. It is saved before the request leaves the
// process and removed in the same save that books the result, so a process
// that ends anywhere in between leaves a file that says what to ask the mint.
// Outputs are kept as a keyset id and a counter range: the blinded messages
// are derived again from the seed, so the record holds no secret.
struct InFlight {
  RecordKind Kind;
  cashu::MintUrl Mint;        // the mint the request went to
  std::string Quote;          // melt quote id, or mint quote id
  std::vector<Proof> Inputs;  // proofs handed to the mint, in no bucket meanwhile
  std::string Keyset;         // outputs: keyset id ...
  std::uint64_t First = 0;    // ... and counters First .. First+Count-1
  std::uint64_t Count = 0;
  std::int64_t At = 0;  // Unix seconds when the request was sent
  // The mint had not taken the inputs when last asked, so they were put back
  // as spendable; the record is watched until kInFlightGrace has passed, in
  // case the request reaches the mint late.
  bool Returned = false;
  // A send to someone: the lock on its first outputs.
  std::optional<OutputLock> Lock;

  bool operator==(const InFlight&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &InFlight::Kind),
                      json::field("mint", &InFlight::Mint),
                      json::field("quote", &InFlight::Quote, json::Omit::Empty),
                      json::field("inputs", &InFlight::Inputs, json::Omit::Empty),
                      json::field("keyset", &InFlight::Keyset, json::Omit::Empty),
                      json::field("first", &InFlight::First),
                      json::field("count", &InFlight::Count),
                      json::field("at", &InFlight::At),
                      json::field("returned", &InFlight::Returned, json::Omit::Empty),
                      json::field("lock", &InFlight::Lock, json::Omit::Empty)};
  }
};

// The most proofs a received token may hold; real tokens hold a few dozen.
inline constexpr std::size_t kMaxTokenProofs = 1000;

// How long a request the mint had not seen may still reach it.
inline constexpr std::int64_t kInFlightGrace = 600;

// A mint quote this wallet asked for (an invoice it showed), kept until the
// quote is minted, issued or expired unpaid, so that a wait cut short loses
// nothing: the next collection asks the mint about it.
struct MintQuoteRecord {
  cashu::MintUrl Mint;
  std::string Quote;
  std::uint64_t Amount = 0;
  std::int64_t Expiry = 0;  // Unix seconds
  // Set when the mint reported the quote paid but refused to issue it: why.
  // Such a record is never forgotten by the wallet, only by the user.
  std::string Owed;

  bool operator==(const MintQuoteRecord&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("mint", &MintQuoteRecord::Mint), json::field("quote", &MintQuoteRecord::Quote),
                      json::field("amount", &MintQuoteRecord::Amount), json::field("expiry", &MintQuoteRecord::Expiry),
                      json::field("owed", &MintQuoteRecord::Owed, json::Omit::Empty)};
  }
};

struct State {
  std::int64_t Version = 0;
  cashu::MintUrl Mint;
  std::map<std::string, std::uint64_t> Counters;  // keyset id -> next unused derivation index
  std::map<std::string, Bucket> Proofs;           // mint URL, or mint URL "#pending:" melt quote id
  std::map<std::string, std::int64_t> Claimed;    // mint URL "|" mint quote id -> Unix seconds
  std::optional<std::vector<spend>> Spends;
  wallet::Limits Limits;
  // Present only while a request is in flight: a quiet file is written
  // exactly as it always was, and older readers ignore the member.
  std::vector<wallet::InFlight> InFlight;
  // Present only while an invoice is outstanding, for the same reason.
  std::vector<MintQuoteRecord> MintQuotes;
  // The Lightning network of the mint's own invoices ("bc", "tb", "bcrt",
  // ...), learnt from the first one it issues to this wallet; empty until
  // then (and in files of older versions, which ignore it).
  std::string Network;

  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &State::Version),
                      json::field("mint", &State::Mint),
                      json::field("counters", &State::Counters),
                      json::field("proofs", &State::Proofs),
                      json::field("claimed", &State::Claimed),
                      json::field("spends", &State::Spends),
                      json::field("limits", &State::Limits),
                      json::field("in_flight", &State::InFlight, json::Omit::Empty),
                      json::field("mint_quotes", &State::MintQuotes, json::Omit::Empty),
                      json::field("network", &State::Network, json::Omit::Empty)};
  }
};

inline constexpr std::string_view kPendingMark = "#pending:";
// Proofs the mint refused as invalid are kept under "<mint URL>#invalid",
// never counted and never spent, never deleted.
inline constexpr std::string_view kInvalidMark = "#invalid";

// Proofs that left in a token are kept under "<mint URL>#sent", out of the
// balance, until the mint reports them spent (the receiver claimed them) or
// the sender takes them back.
inline constexpr std::string_view kSentMark = "#sent";

// Bucket keys are built by these three and read back by the three after
// them, nowhere else.
std::string pendingKey(std::string_view mintURL, std::string_view meltQuote);
std::string sentKey(std::string_view mintURL);
std::string invalidKey(std::string_view mintURL);

// A bucket of spendable proofs: neither pending, set apart as invalid, nor sent.
bool isMainBucket(std::string_view key);
bool isInvalidBucket(std::string_view key);
// (mint URL, quote id, true) for a pending bucket key, (key, "", false) otherwise.
std::tuple<std::string, std::string, bool> splitPending(std::string_view key);

// The missing-file error, recognised by identity (Error::is).
extern const Error ErrNoWallet;

// A refused payment; the error text is Msg itself.
struct LimitError : ErrorDetail {
  std::string Msg;
  static Error make(std::string msg);
};

// ---------------------------------------------------------------- results

struct PayResult {
  bool Paid = false;
  std::uint64_t Amount = 0;
  std::uint64_t Fee = 0;
  std::string Preimage;
  std::uint64_t Balance = 0;
  std::string State;
  std::string MeltQuote;
  // Set when a paid melt's preimage does not prove the payment.
  std::string Warning;
  static constexpr auto json_fields() {
    return std::tuple{json::field("paid", &PayResult::Paid),
                      json::field("amount_sats", &PayResult::Amount),
                      json::field("fee_sats", &PayResult::Fee),
                      json::field("preimage", &PayResult::Preimage, json::Omit::Empty),
                      json::field("balance_sats", &PayResult::Balance),
                      json::field("state", &PayResult::State),
                      json::field("melt_quote", &PayResult::MeltQuote),
                      json::field("warning", &PayResult::Warning, json::Omit::Empty)};
  }
};

// A token made by Send: its text and what it cost.
struct SendResult {
  std::string Token;          // "cashuB..." or "cashuA..."
  std::uint64_t Amount = 0;   // the token's value
  std::uint64_t Fee = 0;      // input fee of the swap that made exact pieces, 0 without one
  std::uint64_t Balance = 0;  // spendable after the send
  std::string LockedTo;       // the recipient's key; empty for a bearer token
  std::int64_t Locktime = 0;  // from when the sender may take a locked token back
};

// Who alone may take a token in: a key, compressed ("02"/"03" + x). The
// sender can take it back once RefundAfter seconds have passed.
inline constexpr std::int64_t kDefaultRefundAfter = 7 * 24 * 3600;
struct SendLock {
  std::string Key;
  std::int64_t RefundAfter = kDefaultRefundAfter;
};

// What Receive booked.
struct ReceiveResult {
  std::uint64_t Amount = 0;  // the token's value
  std::uint64_t Fee = 0;     // the mint's input fee for swapping it
  std::uint64_t Balance = 0;
};

// What Reclaim took back.
struct ReclaimResult {
  std::uint64_t Reclaimed = 0;  // sats back in the balance
  std::uint64_t Fee = 0;        // input fee of the swap
  std::uint64_t Claimed = 0;    // sent sats the receivers had claimed meanwhile
  std::uint64_t Balance = 0;
  std::uint64_t Locked = 0;      // sent sats locked to someone, their locktime not yet passed
  std::int64_t LockedUntil = 0;  // the earliest of those locktimes
};

// Claim reports its totals even when a quote failed.
struct ClaimResult {
  std::uint64_t Total = 0;   // sats minted by this call
  int Count = 0;             // quotes that minted more than 0 sats
  std::optional<Error> Err;  // the first failure, "claim <quote id>: ..."
  // Paid quotes this call did not collect and will not forget: at another
  // mint, or refused for issue by the mint. One line each, for the user.
  std::vector<std::string> Notes;
};

// A quote the mint reports paid but refuses to issue (expired, say): money
// owed, never marked claimed (recognised by Error::is).
extern const Error ErrOwed;

// Asks the mint for a quote's state.
using QuoteAsker = std::function<Result<cashu::MintQuote>(const Context&)>;

// An invoice of the wallet's mint, recorded in the wallet file.
struct FundingInvoice {
  cashu::MintQuote Quote;
  MintQuoteRecord Record;
};

// A token of another mint turned into ecash of the wallet's mint: melted
// there into an invoice of this mint. Value = Amount + InputFee + FeeReserve
// + Slack; the foreign mint keeps all but Amount (no change is asked for:
// the wallet holds ecash of its own mint only).
struct MintSwapPlan {
  cashu::MintUrl ForeignMint;
  std::vector<Proof> Proofs;     // keyset ids written in full
  std::uint64_t Value = 0;       // the proofs' sum
  std::uint64_t InputFee = 0;    // the foreign mint's fee for spending them
  std::uint64_t FeeReserve = 0;  // its Lightning fee reserve for the invoice
  std::uint64_t Amount = 0;      // what arrives at the wallet's mint
  std::string MeltQuote;         // at the foreign mint
  cashu::MintQuote MintQuote;    // at the wallet's mint, locked to the account key
  // Everything the foreign mint may keep: Value - Amount.
  std::uint64_t Fees() const { return Value - Amount; }
};

struct MintSwapResult {
  std::uint64_t Received = 0;  // sats minted at the wallet's mint
  std::uint64_t Fees = 0;      // Value - Received
  std::uint64_t Balance = 0;
  // "PAID" when minted; "PENDING" when the foreign payment or the own quote
  // is not finished yet: the recorded quote is collected by a later run.
  std::string State;
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("received_sats", &MintSwapResult::Received), json::field("fee_sats", &MintSwapResult::Fees),
        json::field("balance_sats", &MintSwapResult::Balance), json::field("state", &MintSwapResult::State)};
  }
};

// One blinded output and what turns its signature into a proof. Memory only.
struct pendingOutput {
  BlindedMessage msg;
  std::string secret;
  cashu::Scalar r;
  // False for blank outputs (amount 0) and restore's placeholders: the
  // signature's amount is then the mint's word, checked by its key only.
  bool amountAsked = true;
};

struct ActiveKeyset {
  KeysetKeys keys;
  std::uint64_t inputFeePPK = 0;
};

// ---------------------------------------------------------------- helpers

// Powers of two set in amount, smallest first.
std::vector<std::uint64_t> Split(std::uint64_t amount);
std::vector<BlindedMessage> msgs(const std::vector<pendingOutput>& outs);

struct Selection {
  std::vector<Proof> chosen;
  std::vector<Proof> other;
  bool enough = false;
};
// Largest first until the target is reached; equal amounts in no set order.
Selection selectProofs(const std::vector<Proof>& proofs, std::uint64_t target);

// Number of blank (amount 0) outputs offered for the fee return of a melt.
std::size_t blankOutputCount(std::uint64_t feeReserve);

// ---------------------------------------------------------------- Wallet

namespace testing {
// Tests plant faults in a wallet's state through this door alone.
struct WalletTestPeer;
}  // namespace testing

inline constexpr std::chrono::milliseconds kLockWait{30000};
// A kept keyset's keys: a few kilobytes; anything far larger is not read.
inline constexpr std::size_t kMaxKeyCacheFile = 1024 * 1024;
// Restore stops a keyset that keeps answering after this many batches of 100.
inline constexpr std::uint64_t kMaxRestoreBatches = 10000;

// The operating-system seams of a Wallet, replaceable in tests.
struct Options {
  FileSystem* fs = nullptr;                  // null: the operating system
  std::function<std::int64_t()> now;         // Unix seconds; null: the system clock
  std::shared_ptr<HttpTransport> transport;  // for the mint clients; null: the process-wide one
  std::chrono::milliseconds mintTimeout{0};  // 0: cashu::kMintTimeout
  std::chrono::milliseconds lockWait = kLockWait;
  std::uint64_t restoreBatchLimit = kMaxRestoreBatches;
  // A folder where the keys of a mint's keysets are kept between commands
  // (one folder per mint, files owner-only), checked against their keyset
  // id whenever read; empty: keys are fetched by every command that needs
  // them. The front end names it (the user's cache folder).
  std::string keyCache;
};

// Threads: production opens one Wallet per operation, and the file lock
// keeps any other Wallet of the same file out, in this process or another.
// The operations that change the file hold mu for their run, so threads that
// share one Wallet may collect at once (Claim) without minting a quote twice;
// the private steps run inside an operation's hold. The public face is what
// the front ends use; tests reach the steps through testing::WalletTestPeer.
class Wallet {
 public:
  // Loads the wallet file at path, holding its lock for the Wallet's life.
  // A missing file is ErrNoWallet and creates nothing.
  static Result<std::unique_ptr<Wallet>> Open(const std::string& path, const nostr::SecretKey& key, Options opts = {});

  // Opens the file when it exists (its stored mint wins); otherwise makes a
  // new wallet for mintURL and saves it. The wallet comes back even when that
  // first save failed (then `err` says why); it is null only when nothing
  // could be opened or locked.
  struct Created {
    std::unique_ptr<Wallet> wallet;
    Status err;
  };
  static Created Create(const std::string& path, const nostr::SecretKey& key, const cashu::MintUrl& mint,
                        Options opts = {});

  ~Wallet();
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  std::string Path;
  // What the file holds, as last loaded or saved.
  const State& state() const { return S; }
  std::function<std::int64_t()> Now;
  // The most one payment or send of this Wallet may take out, fees
  // included, besides the limits: what a person confirmed. Unset: no ceiling.
  std::optional<std::uint64_t> SpendCap;

  // Sets the spending limits and saves the file.
  Status SetLimits(Limits limits);
  // Writes the state as it is (tests and benchmarks plant states this way);
  // every change of the wallet's own goes through commit.
  Status Save();

  // Spendable sats: main buckets only, each proof (secret) once.
  std::uint64_t Balance() const;
  // What the user should know about the file: proofs set apart as invalid,
  // payments the mint has not finished. Empty when all is well.
  std::vector<std::string> Warnings() const;

  // ---- receiving
  ClaimResult Claim(const Context& ctx, const cashu::Coinperch& service);

  // ---- paying
  // The invoice read and checked as a payer must, on the wallet's clock; no
  // request is made. An invoice of another Lightning network than the
  // mint's (once known) is refused. The error names what is wrong and says
  // nothing was paid.
  Result<cashu::Bolt11Invoice> CheckInvoice(std::string_view bolt11) const;
  // Pays what the invoice says and nothing else: the invoice is checked
  // first, and a melt quote for another amount or unit is refused.
  Result<PayResult> Pay(const Context& ctx, const std::string& bolt11) { return PayExact(ctx, bolt11, 0); }
  // Puts the file right by the mint's word: every request recorded in flight
  // and every pending payment is asked about and booked; saves. With nothing
  // in flight it makes no request.
  Status Settle(const Context& ctx);

  // ---- funding from any Lightning wallet (fund.cpp)
  // A quote at the wallet's mint, locked to QuotePubkey(), recorded and saved
  // before it is returned: an invoice is never shown that the file forgets.
  Result<FundingInvoice> NewInvoice(const Context& ctx, std::uint64_t amount);
  // The same question as a function that outlives the Wallet, so that a
  // long wait can run with the file closed and its lock free.
  QuoteAsker QuoteAskerFor(const MintQuoteRecord& rec);
  // Mints a recorded quote (which must be paid) and forgets it; 0 when it had
  // been minted before.
  Result<std::uint64_t> CollectInvoice(const Context& ctx, const MintQuoteRecord& rec);
  // Drops a recorded invoice with this quote id, and, given the mint URL of
  // a Lightning-address quote, marks that quote given up; false when there
  // was nothing to drop. Money owed is forgotten only this way.
  Result<bool> ForgetQuote(const std::string& quoteID, const cashu::MintUrl& mint = {});
  // One state request per recorded quote: paid ones are minted, issued ones
  // and expired unpaid ones forgotten, the others kept. Saves when anything
  // changed; makes no request when nothing is recorded.
  ClaimResult CollectInvoices(const Context& ctx);
  // Quotes both sides and fits the amount under the fees; nothing is spent.
  Result<MintSwapPlan> PlanMintSwap(const Context& ctx, const cashu::MintUrl& foreignMint, std::vector<Proof> proofs);
  Result<MintSwapResult> MintSwap(const Context& ctx, const MintSwapPlan& plan);
  // ---- tokens (send.cpp, receive_token.cpp)
  // A token of exactly amount sats from the wallet's mint: proofs that add
  // up to it, or the pieces of a swap made for it (its fee paid here). Limits
  // apply and the spend is recorded; the proofs wait in the sent bucket.
  // With a lock, the token's proofs are locked to lock->Key (always made by
  // a swap), refundable to the account key after lock->RefundAfter; a mint
  // whose info does not list NUT-11 is refused before any swap.
  Result<SendResult> Send(const Context& ctx, std::uint64_t amount, const std::string& memo,
                          cashu::TokenVersion version = cashu::TokenVersion::V4,
                          const std::optional<SendLock>& lock = std::nullopt);
  // Swaps a token of the wallet's own mint into fresh outputs. A token of
  // another mint is refused before any request is made, and so is one
  // locked to a key that is not the account's, or locked in a form this
  // wallet does not sign (several signatures, SIG_ALL, hash locks).
  Result<ReceiveResult> Receive(const Context& ctx, cashu::Token token);
  // Swaps every sent proof nobody claimed back into the balance; a locked
  // one only once its locktime has passed (signed with the refund key).
  Result<ReclaimResult> Reclaim(const Context& ctx);
  // Drops the sent proofs the mint reports spent (one state query, none when
  // nothing waits) and returns the sats still unclaimed; saves when it drops.
  Result<std::uint64_t> CheckSent(const Context& ctx);
  // The sats in the sent bucket as the file has them, and those of them
  // locked to someone.
  std::uint64_t SentUnclaimed() const;
  std::uint64_t SentLocked() const;

  // ---- recovery
  Result<std::uint64_t> Restore(const Context& ctx, const cashu::MintUrl& mint);

 private:
  friend struct testing::WalletTestPeer;

  // ---- the steps of the operations above; tests reach them through
  // WalletTestPeer (tests/wallet/test_peer.h)

  // ---- the file as it is
  void fill();
  std::uint64_t BalanceAt(const cashu::MintUrl& mint) const;
  // ---- keysets, fees and outputs
  cashu::Mint& mint(const cashu::MintUrl& url);
  // The mint's keyset list, asked once in a Wallet's life (one command) and
  // shared by every step that needs it.
  Result<std::vector<cashu::Keyset>> keysetList(const Context& ctx, const cashu::MintUrl& url);
  // Where the keys of keyset id are kept for url; empty when not kept.
  std::string keyCachePath(const cashu::MintUrl& url, const std::string& id) const;
  Result<ActiveKeyset> activeKeyset(const Context& ctx, const cashu::MintUrl& url);
  Result<KeysetKeys> keyset(const Context& ctx, const cashu::MintUrl& url, const std::string& id,
                            std::uint64_t inputFeePPK);
  Result<std::uint64_t> feeFor(const Context& ctx, const cashu::MintUrl& url, const std::vector<Proof>& proofs);
  // Advances and saves the keyset's counter before returning; a save error
  // fails the call so that no output of it can reach the mint.
  Result<std::vector<pendingOutput>> outputs(const KeysetKeys& keys, const std::vector<std::uint64_t>& amounts);
  // Proofs of the mint's answer to outs (signature i answers output i), or
  // an error that refuses the whole answer: a signature whose amount or
  // keyset is not its output's, or a DLEQ proof that does not verify
  // against the key of the amount. A signature
  // without one is taken only from a mint whose info does not list NUT-12.
  // Proofs keep the verified DLEQ with their blinding factor.
  Result<std::vector<Proof>> unblind(const Context& ctx, const cashu::MintUrl& url, const KeysetKeys& keys,
                                     const std::vector<pendingOutput>& outs, const std::vector<BlindSignature>& sigs);
  // For a received token, before anything is spent: every proof is of an
  // amount its keyset has a key for, and one with a DLEQ proof (and its
  // blinding factor) verifies against that key. `keysets` is the mint's
  // list, the proofs' keyset ids already resolved against it.
  Status checkReceived(const Context& ctx, const cashu::MintUrl& url, const std::vector<cashu::Keyset>& keysets,
                       const std::vector<Proof>& proofs);

  // Mints a paid quote into the balance (Claim and CollectInvoice); 0 when
  // it was claimed before.
  Result<std::uint64_t> MintPaidQuote(const Context& ctx, const cashu::MintUrl& mintURL, const std::string& quoteID,
                                      std::uint64_t amount, bool locked);

  // ---- limits
  // The day's spends (pruned to the last 24 h in memory) and the limits
  // checked against them; nothing is saved here.
  std::uint64_t spentToday();
  Status CheckLimits(std::uint64_t amount);

  // Pays what the invoice says and nothing else: the invoice is checked
  // first, and a melt quote for another amount or unit is refused.
  Result<PayResult> PayExact(const Context& ctx, const std::string& bolt11, std::uint64_t expected);
  // "02" + the account key's x-only public key: what the wallet's own mint
  // quotes are locked to.
  std::string QuotePubkey() const;
  // The quote's state as the mint tells it now (no lock held while asking).
  Result<cashu::MintQuote> QuoteState(const Context& ctx, const MintQuoteRecord& rec);

  State S;
  // Serialises the operations that change S: each public one that does
  // holds it for its run (Claim around each look-up and each collection).
  std::mutex mu;

  Wallet(std::string path, const nostr::SecretKey& key, const Options& opts);
  static Result<std::unique_ptr<Wallet>> load(const std::string& path, const nostr::SecretKey& key, const Options& opts,
                                              std::unique_ptr<FileLock> lock);
  // Drops a second copy of a proof and any spendable copy of a proof held
  // by a payment; refuses amounts that add up past 2^64.
  Status normalize();

  // Every change of the state is built on a copy (`next`), saved, and
  // installed only once saved: S is always what the file holds, and a step
  // that fails leaves it as it was (no change is ever undone by hand). A
  // function that takes `State& next` edits the caller's copy; one that
  // commits it leaves S equal to it.
  Status save(const State& st);
  Status commit(const State& next);

  // Outputs for amounts at the keyset's next counters; the counter moves in
  // next only, committed together with its in-flight record. With a lock,
  // its first lock->Count outputs carry it.
  Result<std::vector<pendingOutput>> deriveOutputs(State& next, const KeysetKeys& keys,
                                                   const std::vector<std::uint64_t>& amounts,
                                                   const OutputLock* lock = nullptr);
  // The outputs at counters first .. first+count-1 again, with these amounts
  // (all 1 when empty: the mint's restore answer tells the real ones).
  Result<std::vector<pendingOutput>> rederive(const std::string& keysetID, std::uint64_t first, std::uint64_t count,
                                              const std::vector<std::uint64_t>& amounts = {},
                                              const OutputLock* lock = nullptr);
  struct Signed {
    std::vector<std::pair<std::uint64_t, Proof>> proofs;  // counter, proof
    std::vector<BlindSignature> sigs;                     // the answer as given
  };
  // Asks the mint which of the outputs at these counters it has signed
  // (the restore endpoint) and unblinds them.
  Result<Signed> signedOutputs(const Context& ctx, const cashu::MintUrl& url, const KeysetKeys& keys,
                               std::uint64_t first, std::uint64_t count, const OutputLock* lock = nullptr);
  Result<std::vector<Proof>> recoverOutputs(const Context& ctx, const cashu::MintUrl& url, const std::string& keysetID,
                                            std::uint64_t first, std::uint64_t count, const OutputLock* lock = nullptr);

  // ---- in-flight records: resolving one books the mint's word in next
  enum class Outcome { Unknown, Done, Pending, NotSeen };
  Status reconcileLocked(const Context& ctx, bool withRestore = true);
  Outcome resolve(const Context& ctx, State& next, const InFlight& r);
  Outcome resolveSwap(const Context& ctx, State& next, const InFlight& r);
  Outcome resolveMelt(const Context& ctx, State& next, const InFlight& r, std::string* preimage = nullptr,
                      std::uint64_t* spent = nullptr);
  Outcome resolveMint(const Context& ctx, State& next, const InFlight& r);
  // A receive's swap: booked when the mint signed our outputs, dropped (the
  // token stays the sender's) when it did not take the token.
  Outcome resolveReceive(const Context& ctx, State& next, const InFlight& r, std::vector<Proof>* got = nullptr);
  // A mint request for a paid quote: the outputs, and the record naming
  // them (committed before they leave).
  struct MintRequest {
    cashu::MintUrl mintURL;
    std::string quoteID;
    InFlight rec;
    std::vector<pendingOutput> outs;
  };
  Result<MintRequest> mintRequest(const cashu::MintUrl& mintURL, const std::string& quoteID, const ActiveKeyset& active,
                                  std::uint64_t amount);
  // Books the mint's answer to a request, asking its record of what it
  // signed when the answer does not say; commits.
  Result<std::uint64_t> bookMinted(const Context& ctx, const MintRequest& req, const KeysetKeys& keys,
                                   const Result<std::vector<BlindSignature>>& sigs);
  // The limits checked against st's spends (pruned to the last day there).
  std::uint64_t spentToday(State& st) const;
  Status checkLimits(State& st, std::uint64_t amount) const;
  Result<std::vector<Proof>> receiveSwap(const Context& ctx, const cashu::MintUrl& M, const ActiveKeyset& active,
                                         const std::vector<Proof>& inputs, std::uint64_t amount);
  // Receive's checks: the token alone (witnesses added to locked proofs),
  // and its proofs against the mint's keysets. Their state is not asked
  // first: the swap's answer says it.
  Status checkToken(cashu::Token& token) const;
  Result<std::vector<Proof>> tokenInputs(const Context& ctx, const cashu::MintUrl& M, cashu::Token& token);
  void bookReceived(State& next, const cashu::MintUrl& M, const std::vector<Proof>& inputs,
                    const std::vector<Proof>& got);
  bool expired(const InFlight& r) const;
  // Notes in next the network of an invoice of the wallet's own mint, the
  // first time one is seen.
  void learnNetwork(State& next, std::string_view request) const;
  // A request the mint has not seen: dropped, or else watched (Returned)
  // for the while it may still arrive.
  void watchOrDrop(State& next, const InFlight& r, bool drop);
  // Puts back into mintURL's main bucket every proof the mint does not report
  // spent (all of them when the state query fails, and those of a state it
  // does not name: a spent one is only refused when spent again). With a
  // pendingBucket, only proofs reported unspent go back and the others are
  // kept in that bucket; returns the sats so kept.
  std::uint64_t restoreUnspent(const Context& ctx, State& next, const cashu::MintUrl& mintURL,
                               const std::vector<Proof>& proofs, const std::string& pendingBucket = {});
  // After a refusal for spent inputs: keeps those the mint does not report
  // spent; returns how many were dropped.
  std::size_t dropSpent(const Context& ctx, State& next, const cashu::MintUrl& M, const std::vector<Proof>& proofs);

  // Restore's steps: the proofs the file already holds for the mint, each
  // keyset's signed outputs by counter, and the unspent ones not yet held.
  // `bound` is set when a keyset was cut short at the batch limit.
  struct Scan {
    std::uint64_t restored = 0;
    std::optional<Error> bound;
  };
  Result<Scan> restoreScan(const Context& ctx, State& next, const cashu::MintUrl& mintURL);
  std::set<std::string> heldSecrets(const State& st, const cashu::MintUrl& mintURL) const;
  struct KeysetScan {
    std::vector<Proof> found;
    std::optional<Error> bound;
  };
  Result<KeysetScan> scanKeyset(const Context& ctx, State& next, const cashu::MintUrl& mintURL, const KeysetKeys& keys);
  Result<std::uint64_t> keepUnspent(const Context& ctx, State& next, const cashu::MintUrl& mintURL,
                                    std::vector<Proof> found, const std::set<std::string>& held);

  // A swap of chosen (already out of next's buckets) into the exact pieces
  // of need, plus change that goes to next's main bucket; returns the
  // pieces. Committed before the request; on success the swap record is
  // dropped from next, for the caller's commit to book with the pieces. A
  // failure is booked and committed; it carries detail::ProofsDropped when
  // the mint reported some chosen proofs spent.
  Result<std::vector<Proof>> swapForExact(const Context& ctx, State& next, const cashu::MintUrl& M,
                                          const ActiveKeyset& active, const std::vector<Proof>& chosen,
                                          std::uint64_t need, std::uint64_t change, const OutputLock* lock = nullptr);
  // The proofs a swap's answer gives for all of outs, the mint's own record
  // of what it signed standing in for a short or unreadable answer.
  Result<std::vector<Proof>> answeredOutputs(const Context& ctx, const InFlight& rec, const KeysetKeys& keys,
                                             const std::vector<pendingOutput>& outs,
                                             const Result<std::vector<BlindSignature>>& sigs);
  // A refusal that says the mint took nothing: rec's inputs go back to the
  // balance, less those the mint reports spent, or apart when refused as
  // invalid; committed. The error is `what` + err + a note (`kept` when all
  // went back), with detail::ProofsDropped when spent ones were dropped.
  Error bookRefusal(const Context& ctx, State& next, const InFlight& rec, const ActiveKeyset& active, const Error& err,
                    std::string_view what, std::string_view kept);
  // The witness that spends a locked secret with the account key; empty
  // when the lock has lapsed with no refund key (anyone may spend it). An
  // error names the key it is locked to, or the form not supported.
  Result<std::string> unlock(std::string_view secret) const;
  // After a refusal of inputs as invalid: sets apart those the mint refuses
  // on their own, keeps the rest; returns the note for the error text.
  std::string setApartInvalid(const Context& ctx, State& next, const cashu::MintUrl& M, const ActiveKeyset& active,
                              const std::vector<Proof>& refused);
  enum class Probe { Valid, Invalid, Placed, Undecided };
  Probe probeSwap(const Context& ctx, State& next, const cashu::MintUrl& M, const ActiveKeyset& active,
                  const std::vector<Proof>& proofs);
  void isolateInvalid(const Context& ctx, State& next, const cashu::MintUrl& M, const ActiveKeyset& active,
                      const std::vector<Proof>& proofs, bool refused, std::vector<Proof>& invalid,
                      std::vector<Proof>& undecided);
  // Send's steps: the lock its outputs carry, and the pieces of exactly the
  // amount (proofs that add up to it, or a swap's) taken out of next.
  Result<std::optional<OutputLock>> outputLock(const std::optional<SendLock>& lock) const;
  struct SendPieces {
    std::vector<Proof> sent;
    std::uint64_t fee = 0;  // the swap's input fee
  };
  Result<SendPieces> sendPieces(const Context& ctx, State& next, const cashu::MintUrl& M, std::uint64_t amount,
                                const std::optional<OutputLock>& lock);
  // Reclaim's steps: the unspent sent proofs it may take back now (locked
  // ones signed with the refund key), and the swap that takes them.
  struct Reclaimable {
    std::vector<Proof> swapIn;    // all to be swapped back
    std::vector<Proof> lockedIn;  // of those, the locked ones (with their witness)
  };
  Reclaimable reclaimable(std::vector<Proof> unspent, ReclaimResult& out) const;
  Result<ReclaimResult> reclaimSwap(const Context& ctx, State& next, Reclaimable back, ReclaimResult out);
  // The steps of one payment attempt (payOnce): what to spend, the exact
  // pieces of it (a swap when the proofs cover more), the melt and its booking.
  struct Chosen {
    Selection sel;
    std::uint64_t need = 0;  // what the melt spends: amount, fee reserve, input fees
    bool swap = false;
    std::uint64_t swapFee = 0;  // the input fee of the swap for exact pieces, when there is one
  };
  Result<PayResult> payOnce(const Context& ctx, const cashu::MintUrl& M, const cashu::MeltQuote& quote,
                            const ActiveKeyset& active);
  Result<Chosen> chooseInputs(const Context& ctx, const cashu::MintUrl& M, const cashu::MeltQuote& quote,
                              const ActiveKeyset& active);
  Result<std::vector<Proof>> exactInputs(const Context& ctx, State& next, const cashu::MintUrl& M,
                                         const ActiveKeyset& active, const Chosen& chosen);
  Result<PayResult> meltAndBook(const Context& ctx, State& next, const cashu::MintUrl& M, const cashu::MeltQuote& quote,
                                const ActiveKeyset& active, const std::vector<Proof>& inputs, std::uint64_t need,
                                std::uint64_t swapFee = 0);
  Result<PayResult> bookMeltUnanswered(const Context& ctx, State& next, const InFlight& rec,
                                       const cashu::MeltQuote& quote, const Error& err);
  Result<PayResult> bookMeltPaid(const Context& ctx, State& next, const InFlight& rec, const cashu::MeltQuote& quote,
                                 const KeysetKeys& keys, const std::vector<pendingOutput>& blanks,
                                 const cashu::MeltQuote& melt, std::uint64_t need);
  Result<PayResult> bookMeltOpen(const Context& ctx, State& next, const InFlight& rec, const cashu::MeltQuote& quote,
                                 const cashu::MeltQuote& melt);

  FileSystem* fs_;
  std::unique_ptr<FileLock> lock_;
  nostr::SecretKey sk_;
  cashu::Seed seed_;
  cashu::Deriver deriver_;
  std::shared_ptr<HttpTransport> transport_;
  std::chrono::milliseconds mintTimeout_;
  std::uint64_t restoreBatchLimit_;
  std::map<cashu::MintUrl, cashu::Mint> mints_;
  std::map<std::string, KeysetKeys> keys_;
  std::map<cashu::MintUrl, std::vector<cashu::Keyset>> keysetLists_;
  std::string keyCache_;
  // Whether a mint's info lists DLEQ proofs (NUT-12), asked once per mint
  // and only when a signature comes without one.
  Result<bool> mintProvesSignatures(const Context& ctx, const cashu::MintUrl& url);
  std::map<cashu::MintUrl, bool> provesSignatures_;
};

// How WaitForPayment waits: a pause of `first` after the first state
// request, growing by `first` after each one up to `most`; progress, when
// set, hears the time left before each pause. The clocks and the sleep are
// seams for tests; unset, they are the system's.
struct PaymentWait {
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds most{5000};
  std::function<void(std::chrono::nanoseconds left)> progress;
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<std::int64_t()> unixNow;
  // Sleeps up to d; false when the context ended first.
  std::function<bool(const Context&, std::chrono::steady_clock::duration d)> sleep;
};
// The timeout passed with the quote still unpaid (recognised by Error::is).
extern const Error ErrNotPaid;
// Asks the mint about the quote until it is no longer unpaid, the timeout
// passes (ErrNotPaid), the invoice expires or the mint refuses the question.
// Lost answers are asked again. Needs no wallet: the file is not touched and
// its lock need not be held meanwhile.
Result<cashu::MintQuote> WaitForPayment(const Context& ctx, const QuoteAsker& ask, const MintQuoteRecord& rec,
                                        const PaymentWait& opts);

// The keysets the wallet works with: sat, version 01.
bool usableKeyset(const cashu::Keyset& ks);

}  // namespace qb::wallet
