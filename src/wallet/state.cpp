/*
 * Loads, repairs, checks and saves the wallet file, and holds the edits on State that the wallet's
 * operations are built from. Opening takes the lock, decodes the file into S, fills in default
 * limits and then normalizes. Changes go the other way: a caller copies S, edits the copy through
 * the detail functions, and commit writes it before installing it. What a proof counts as depends
 * on the suffix of its bucket's key, so the key builders and tests here decide what Balance and
 * Warnings report. Proofs are matched by secret throughout, whatever their other fields say.
 */
#include <chrono>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "cashu/p2pk.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace qb::wallet {

const Error ErrNoWallet(
    "wallet not set up (run wallet setup); it is optional \xE2\x80\x94 any Lightning wallet can pay quillbox invoices");

Error LimitError::make(std::string msg) {
  auto d = std::make_shared<LimitError>();
  d->Msg = msg;
  return Error(std::move(msg), std::move(d));
}

// Splits at the first mark: "M#pending:q1" gives ("M", "q1", true), while "M#sent" comes back
// whole with false. It undoes pendingKey as long as the mint URL itself does not contain the mark.
std::tuple<std::string, std::string, bool> splitPending(std::string_view key) {
  auto at = key.find(kPendingMark);
  if (at == std::string_view::npos) return {std::string(key), "", false};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + kPendingMark.size())), true};
}

namespace {

// Read in both directions, by toText and fromText. Other has no row on purpose: its text is the
// word kept in the record, so a kind added to the enum without a row here would be written as an
// empty word.
constexpr std::pair<RecordKind::Value, std::string_view> kKindWords[] = {{RecordKind::Swap, "swap"},
                                                                         {RecordKind::Melt, "melt"},
                                                                         {RecordKind::Mint, "mint"},
                                                                         {RecordKind::Receive, "receive"},
                                                                         {RecordKind::Restore, "restore"}};

}  // namespace

std::string_view toText(const RecordKind& k) {
  for (const auto& [v, word] : kKindWords)
    if (v == k.v_) return word;
  return k.word_;
}

// Starts from Other with the word kept, and only a match in the table turns it into a known kind.
// An unknown word therefore survives being read and written.
void fromText(std::string_view word, RecordKind& k) {
  k = RecordKind::Other;
  k.word_ = word;
  for (const auto& [v, w] : kKindWords)
    if (w == word) {
      k.v_ = v;
      // Equality of kinds compares the word too. If it stayed set, a Swap read from the file would
      // differ from one made in memory, and dropRecord or replaceRecord would not find its record.
      k.word_.clear();
    }
}

std::string pendingKey(std::string_view mintURL, std::string_view meltQuote) {
  return std::string(mintURL) + std::string(kPendingMark) + std::string(meltQuote);
}
std::string sentKey(std::string_view mintURL) { return std::string(mintURL) + std::string(kSentMark); }
std::string invalidKey(std::string_view mintURL) { return std::string(mintURL) + std::string(kInvalidMark); }

bool isInvalidBucket(std::string_view key) { return key.find(kInvalidMark) != std::string_view::npos; }

// Main is what remains when no mark is found, so a new kind of bucket must be excluded here or its
// proofs become spendable. The sent mark counts only at the end of the key, the other two anywhere
// in it.
bool isMainBucket(std::string_view key) {
  return key.find(kPendingMark) == std::string_view::npos && !isInvalidBucket(key) && !key.ends_with(kSentMark);
}

namespace {

// Far above any real wallet; a device or runaway file is refused, not read.
constexpr std::size_t kMaxWalletFile = 128u * 1024 * 1024;

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The lock sits on a file beside the wallet, not on the wallet file itself, which each save
// replaces.
std::string lockPath(const std::string& path) { return path + ".lock"; }

// The value a file holds for its owner -- spendable, pending, sent and in
// flight -- must add up within 2^64: every sum the wallet shows or checks is
// taken over it. Proofs set apart as invalid are worth nothing and are left
// out, so a forged amount kept there cannot make the file unreadable.
Status checkSums(const State& S) {
  std::uint64_t total = 0;
  bool overflow = false;
  auto add = [&](const std::vector<Proof>& ps) {
    // The builtin stores the wrapped sum, so the flag has to stick: 2^64-1 plus 2 leaves 1, and
    // the additions after it would look fine.
    for (const auto& p : ps) overflow |= __builtin_add_overflow(total, p.Amount, &total);
  };
  for (const auto& [key, bucket] : S.Proofs)
    if (bucket && !isInvalidBucket(key)) add(*bucket);
  for (const auto& r : S.InFlight) add(r.Inputs);
  for (const auto& q : S.MintQuotes) overflow |= __builtin_add_overflow(total, q.Amount, &total);
  if (overflow) return fail("the amounts of its proofs add up to more than 2^64 sats");
  return {};
}

}  // namespace

// Members are initialized in the order the class declares them, and deriver_ reads seed_, so seed_
// must stay declared before it. S is still empty afterwards; load or Create gives it its content.
Wallet::Wallet(std::string path, const nostr::SecretKey& key, const Options& opts)
    : Path(std::move(path)),
      Now(opts.now ? opts.now : systemNow),
      fs_(opts.fs ? opts.fs : &osFileSystem()),
      sk_(key),
      seed_(cashu::SeedFromNostrKey(key.bytes())),
      deriver_(seed_.bytes()),
      transport_(opts.transport),
      mintTimeout_(opts.mintTimeout),
      restoreBatchLimit_(opts.restoreBatchLimit),
      keyCache_(opts.keyCache) {}

Wallet::~Wallet() = default;

// Expects the lock to be held already and passes it to the new Wallet, so a failure on any path
// below releases it with that object.
Result<std::unique_ptr<Wallet>> Wallet::load(const std::string& path, const nostr::SecretKey& key, const Options& opts,
                                             std::unique_ptr<FileLock> lock) {
  auto data = (opts.fs ? opts.fs : &osFileSystem())->readRegularFile(path, kMaxWalletFile);
  if (!data) {
    if (isNotFound(data.error())) return fail(ErrNoWallet);
    return fail(data.error());
  }
  std::unique_ptr<Wallet> w(new Wallet(path, key, opts));
  w->lock_ = std::move(lock);
  // A member given twice would have two readings; the file is left as it is.
  if (auto s = json::decode(data->data, w->S, {.uniqueMembers = true}); !s)
    return fail(Error::wrap("wallet file: ", s.error()));
  w->fill();
  // Repairs made here live in memory only; the file gets them with the next save.
  if (auto s = w->normalize(); !s) return fail(Error::wrap("wallet file: ", s.error()));
  return w;
}

Result<std::unique_ptr<Wallet>> Wallet::Open(const std::string& path, const nostr::SecretKey& key, Options opts) {
  FileSystem& fs = opts.fs ? *opts.fs : osFileSystem();
  // No wallet, no lock file: the "not set up" path leaves nothing behind.
  if (!fs.exists(path)) {
    auto r = fs.readFile(path);  // tells a missing file from an unreadable one
    if (!r && !isNotFound(r.error())) return fail(r.error());
    // Reached with a readable file if it appeared after the exists test; opening then goes on as
    // usual.
    if (!r) return fail(ErrNoWallet);
  }
  auto lock = fs.lockFile(lockPath(path), opts.lockWait);
  if (!lock) return fail(lock.error());
  return load(path, key, opts, std::move(*lock));
}

Wallet::Created Wallet::Create(const std::string& path, const nostr::SecretKey& key, const cashu::MintUrl& mint,
                               Options opts) {
  FileSystem& fs = opts.fs ? *opts.fs : osFileSystem();
  // The lock comes before the existence test, so two processes creating the
  // same wallet at once end with one file, made once.
  if (auto s = fs.mkdirAll(dirName(path), 0700); !s) return {nullptr, fail(s.error())};
  auto lock = fs.lockFile(lockPath(path), opts.lockWait);
  if (!lock) return {nullptr, fail(lock.error())};
  if (fs.exists(path)) {
    auto w = load(path, key, opts, std::move(*lock));
    if (!w) return {nullptr, fail(w.error())};
    return {std::move(*w), {}};
  }
  std::unique_ptr<Wallet> w(new Wallet(path, key, opts));
  w->lock_ = std::move(*lock);
  w->S.Version = 1;
  w->S.Mint = mint;
  w->S.Limits = DefaultLimits;
  w->fill();
  Status s = w->Save();
  return {std::move(w), std::move(s)};
}

// Only a pair of zeros counts as absent: {0, 0} becomes 100 per payment and 1000 per day, while
// {0, 500} is kept as it is.
void Wallet::fill() {
  // std::map has no "absent" state; absent maps already read as empty.
  if (S.Limits.PerPayment == 0 && S.Limits.PerDay == 0) S.Limits = DefaultLimits;
}

Status Wallet::Save() { return save(S); }

Status Wallet::save(const State& st) {
  // A file that opening would refuse is never written.
  if (auto s = checkSums(st); !s) return fail(Error::wrap("wallet file not saved: ", s.error()));
  if (auto s = fs_->mkdirAll(dirName(Path), 0700); !s) return s;
  return fs_->replaceFile(Path, json::encodeIndent(st, " "));
}

// Copies next instead of moving it, because callers go on editing the same copy and commit it
// again, as a send does after its swap.
Status Wallet::commit(const State& next) {
  if (auto s = save(next); !s) return s;
  S = next;
  return {};
}

Status Wallet::normalize() {
  if (auto s = checkSums(S); !s) return s;
  std::set<std::string> apart;  // held by a payment: not spendable as well
  for (const auto& [key, bucket] : S.Proofs)
    if (bucket && !isMainBucket(key))
      for (const auto& p : *bucket) apart.insert(p.Secret);
  for (const auto& r : S.InFlight) {
    // The inputs of a returned record are back in a main bucket. Listing them as held would make
    // the loop below delete spendable proofs.
    if (!r.Returned)
      for (const auto& p : r.Inputs) apart.insert(p.Secret);
  }
  std::set<std::string> seen;
  for (auto& [key, bucket] : S.Proofs) {
    if (!bucket || !isMainBucket(key)) continue;
    bool dup = false;
    for (const auto& p : *bucket) dup |= apart.contains(p.Secret) || !seen.insert(p.Secret).second;
    if (!dup) continue;
    // Rewritten only when a copy has to go, so a sound file stays as it is.
    std::vector<Proof> keep;
    std::set<std::string> kept;
    // The first copy in the bucket stays. With secrets a, a, b and b held by a payment, only the
    // first a is kept.
    for (auto& p : *bucket)
      if (!apart.contains(p.Secret) && kept.insert(p.Secret).second) keep.push_back(std::move(p));
    bucket = detail::asBucket(std::move(keep));
  }
  // The keys are copied first because settleLocked may add a sent bucket to the map being walked.
  // It runs after the copies are gone, so a locked proof already in the sent bucket is not moved
  // there again.
  std::vector<std::string> mains;
  for (const auto& [key, bucket] : S.Proofs)
    if (isMainBucket(key)) mains.push_back(key);
  for (const auto& key : mains) detail::settleLocked(S, key);
  return {};
}

namespace detail {

void addProofs(State& s, std::string_view key, const std::vector<Proof>& ps) {
  // Without this return, the lookup below would create a null bucket for nothing.
  if (ps.empty()) return;
  Bucket& b = s.Proofs[std::string(key)];
  std::set<std::string> have;
  if (b)
    for (const auto& p : *b) have.insert(p.Secret);
  // A secret already in the bucket wins over the incoming proof, so a differing witness on the
  // newcomer is lost. This also drops repeats within ps.
  for (const auto& p : ps)
    if (have.insert(p.Secret).second) append(b, {p});
}

void removeProofs(State& s, std::string_view key, const std::vector<Proof>& ps) {
  auto it = s.Proofs.find(std::string(key));
  if (it == s.Proofs.end() || !it->second) return;
  std::set<std::string> gone;
  for (const auto& p : ps) gone.insert(p.Secret);
  std::vector<Proof> keep;
  for (const auto& p : *it->second)
    if (!gone.contains(p.Secret)) keep.push_back(p);
  // Assigned only when something was removed, so an empty list read as [] is not rewritten. The
  // key stays in the map even when nothing is left; eraseIfNull is the separate step for that.
  if (keep.size() != it->second->size()) it->second = asBucket(std::move(keep));
}

void eraseIfNull(State& s, std::string_view key) {
  if (auto it = s.Proofs.find(std::string(key)); it != s.Proofs.end() && !it->second) s.Proofs.erase(it);
}

// Only adds. Taking the proofs out of any other bucket is up to the caller.
void setApart(State& s, const cashu::MintUrl& M, const std::vector<Proof>& ps) { addProofs(s, invalidKey(M), ps); }

// Sorts returned inputs by kind: given a plain proof of 8 and a locked one of 4, the main bucket
// gains 8 and the sent bucket 4. The locked one is also removed from the main bucket in case a
// copy is there, so Balance does not count it.
void putBack(State& s, const cashu::MintUrl& M, const std::vector<Proof>& ps) {
  std::vector<Proof> plain, locked;
  for (const auto& p : ps) {
    if (!cashu::IsConditionSecret(p.Secret)) {
      plain.push_back(p);
      continue;
    }
    locked.push_back(p);
    locked.back().Witness.clear();
  }
  addProofs(s, M.text(), plain);
  removeProofs(s, M.text(), locked);
  addProofs(s, sentKey(M.text()), locked);
}

// Moves locked proofs from a main bucket to its mint's sent bucket. They are copied out first,
// since removeProofs replaces the list they come from. The witness is cleared because Reclaim
// makes a new one when it takes the proof back.
void settleLocked(State& s, std::string_view mainKey) {
  auto it = s.Proofs.find(std::string(mainKey));
  if (it == s.Proofs.end() || !it->second) return;
  std::vector<Proof> locked;
  for (const auto& p : *it->second)
    if (cashu::IsConditionSecret(p.Secret)) locked.push_back(p);
  if (locked.empty()) return;  // a sound bucket stays as it is
  removeProofs(s, mainKey, locked);
  for (auto& p : locked) p.Witness.clear();
  addProofs(s, sentKey(mainKey), locked);
}

// Compares whole records, so r must equal the stored one in every field; after any change to
// either, nothing is dropped and no error is given. The return must follow the erase, which
// invalidates the iterator.
void dropRecord(State& s, const InFlight& r) {
  for (auto it = s.InFlight.begin(); it != s.InFlight.end(); ++it)
    if (*it == r) {
      s.InFlight.erase(it);
      return;
    }
}

// Replaces the first equal record and stops. Without a match the state stays as it was, and the
// caller is not told.
void replaceRecord(State& s, const InFlight& old, InFlight now) {
  for (auto& r : s.InFlight)
    if (r == old) {
      r = std::move(now);
      return;
    }
}

// Appends, so the list runs from oldest to newest; refundSpends relies on that when it walks from
// the back.
void recordSpend(State& s, spend e) {
  if (!s.Spends) s.Spends.emplace();
  s.Spends->push_back(e);
}

// Reads without advancing; a keyset not seen before starts at 0.
std::uint64_t nextCounter(const State& s, const std::string& keysetID) {
  auto it = s.Counters.find(keysetID);
  return it == s.Counters.end() ? 0 : it->second;
}

}  // namespace detail

std::uint64_t Wallet::Balance() const {
  std::uint64_t total = 0;
  // Shared by all the buckets, so a proof stored under two keys of the same mint counts once.
  std::set<std::string> seen;
  for (const auto& [key, bucket] : S.Proofs) {
    // Only what send and pay can spend: proofs of another mint (collected
    // there by older versions) are listed apart, in Warnings.
    if (!bucket || !isMainBucket(key) || !cashu::MintUrl(key).sameMint(S.Mint)) continue;
    for (const auto& p : *bucket)
      if (seen.insert(p.Secret).second) total = detail::addSat(total, p.Amount);
  }
  return total;
}

// Looks up one bucket by the exact text of the URL and sums it without removing duplicates, so it
// can differ from Balance, which accepts every key that sameMint matches.
std::uint64_t Wallet::BalanceAt(const cashu::MintUrl& mint) const {
  auto it = S.Proofs.find(mint.text());
  return it == S.Proofs.end() ? 0 : detail::sum(it->second);
}

// Sent buckets give no line here: they are neither invalid, pending nor main, so both loops pass
// them over.
std::vector<std::string> Wallet::Warnings() const {
  using ull = unsigned long long;
  std::vector<std::string> out;
  for (const auto& [key, bucket] : S.Proofs) {
    if (!bucket || bucket->empty()) continue;
    if (isInvalidBucket(key))
      out.push_back(
          qb::sprintf("%llu sats in proofs the mint refused as invalid are kept apart under \"%s\" in "
                      "the wallet file",
                      ull(detail::sum(bucket)), key.c_str()));
    else if (auto [url, quote, pending] = splitPending(key); pending)
      out.push_back(qb::sprintf("%llu sats are held by payment %s, which the mint has not finished",
                                ull(detail::sum(bucket)), quote.c_str()));
  }
  for (const auto& [key, bucket] : S.Proofs) {
    if (!bucket || bucket->empty() || !isMainBucket(key) || cashu::MintUrl(key).sameMint(S.Mint)) continue;
    out.push_back(
        qb::sprintf("%llu sats of another mint (%s) are in the wallet file, outside the balance: this "
                    "wallet spends only its own mint's ecash",
                    ull(detail::sum(bucket)), key.c_str()));
  }
  for (const auto& r : S.InFlight) {
    // Returned inputs are spendable again and already in the balance, so calling them held would
    // be wrong.
    if (r.Returned || r.Inputs.empty()) continue;
    if (r.Kind == RecordKind::Receive) {
      out.push_back(qb::sprintf("a received token of %llu sats is not counted until the mint confirms the swap",
                                ull(detail::sum(r.Inputs))));
      continue;
    }
    out.push_back(qb::sprintf("%llu sats are held by a %s whose outcome the mint could not tell yet",
                              ull(detail::sum(r.Inputs)), r.Kind == RecordKind::Melt ? "payment" : "swap"));
  }
  for (const auto& q : S.MintQuotes) {
    // An empty reason means an invoice that is merely outstanding, which needs no warning.
    if (q.Owed.empty()) continue;
    out.push_back(
        qb::sprintf("invoice %s of %llu sats at %s was paid, but the mint will not issue its ecash (%s); "
                    "keep the quote id for the mint's operator, or drop it with: quillbox wallet forget %s",
                    q.Quote.c_str(), ull(q.Amount), q.Mint.c_str(), q.Owed.c_str(), q.Quote.c_str()));
  }
  return out;
}

}  // namespace qb::wallet
