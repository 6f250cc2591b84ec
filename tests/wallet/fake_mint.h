// An honest Cashu mint in memory, behind the HTTP transport seam: it holds
// a private key per amount and signs C_ = k·B_, checks every proof it is
// handed, tracks spent and pending proofs by Y, keeps every signature for
// restore, and keeps its own books (what it issued, what left through
// Lightning, what it kept as fees). Faults can be scripted per endpoint:
// an error status before processing, a connection dropped before or after
// processing, a short swap answer, a melt left pending.
//
// It also answers the Lightning-address service's quote list, so one
// transport serves a whole test.
#pragma once

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http.h"
#include "base/json.h"
#include "base/secp.h"
#include "cashu/bdhke.h"
#include "cashu/coinperch.h"
#include "cashu/keyset_id.h"
#include "cashu/quote_sig.h"
#include "cashu/records.h"

namespace qb::wallet::testing {

using cashu::BlindedMessage;
using cashu::BlindSignature;
using cashu::Proof;

inline constexpr std::string_view kMintURL = "https://mint.test/Bitcoin";
inline constexpr std::string_view kCoinperchURL = "https://coinperch.test";

// roundTrip() acts on Status, DropBefore and DropAfter for every mint endpoint. The last three are
// passed on to serve(), and only the endpoints named beside them look at them; elsewhere such a
// fault is used up and the request is served as usual. For the quote list of the Lightning-address
// service, any fault but None is a failed connection.
enum class Fault {
  None,
  Status,      // an error answer; nothing processed
  DropBefore,  // the connection fails before the mint sees the request
  DropAfter,   // the mint processes the request, the answer is lost
  Short,       // swap, restore: answered with one signature too few
  Pending,     // melt: the Lightning payment stays in flight
  BadChange,   // melt: paid, but the change signatures name an amount without a key
};

inline const char* faultName(Fault f) {
  switch (f) {
    case Fault::None: return "none";
    case Fault::Status: return "status";
    case Fault::DropBefore: return "drop-before";
    case Fault::DropAfter: return "drop-after";
    case Fault::Short: return "short";
    case Fault::Pending: return "pending";
    case Fault::BadChange: return "bad-change";
  }
  return "?";
}

namespace wire {
using json::field;
// json_fields() ties each JSON key to a member, so the name on the wire is the quoted string, not
// the member's name.
struct MintReq {
  std::string Quote;
  std::vector<BlindedMessage> Outputs;
  std::string Signature;
  static constexpr auto json_fields() {
    return std::tuple{field("quote", &MintReq::Quote), field("outputs", &MintReq::Outputs),
                      field("signature", &MintReq::Signature)};
  }
};
struct SwapReq {
  std::vector<Proof> Inputs;
  std::vector<BlindedMessage> Outputs;
  static constexpr auto json_fields() {
    return std::tuple{field("inputs", &SwapReq::Inputs), field("outputs", &SwapReq::Outputs)};
  }
};
struct MeltQuoteReq {
  std::string Request;
  std::string Unit;
  static constexpr auto json_fields() {
    return std::tuple{field("request", &MeltQuoteReq::Request), field("unit", &MeltQuoteReq::Unit)};
  }
};
struct MeltReq {
  std::string Quote;
  std::vector<Proof> Inputs;
  // Optional so that a missing list can be told from an empty one: serveMelt() refuses the first
  // and takes the second as "no change wanted".
  std::optional<std::vector<BlindedMessage>> Outputs;
  static constexpr auto json_fields() {
    return std::tuple{field("quote", &MeltReq::Quote), field("inputs", &MeltReq::Inputs),
                      field("outputs", &MeltReq::Outputs)};
  }
};
struct CheckReq {
  std::vector<std::string> Ys;
  static constexpr auto json_fields() { return std::tuple{field("Ys", &CheckReq::Ys)}; }
};
struct RestoreReq {
  std::vector<BlindedMessage> Outputs;
  static constexpr auto json_fields() { return std::tuple{field("outputs", &RestoreReq::Outputs)}; }
};
struct Sigs {
  std::vector<BlindSignature> Signatures;
  static constexpr auto json_fields() { return std::tuple{field("signatures", &Sigs::Signatures)}; }
};
struct Keysets {
  std::vector<cashu::Keyset> Keysets;
  static constexpr auto json_fields() { return std::tuple{field("keysets", &Keysets::Keysets)}; }
};
struct Keys {
  std::vector<cashu::KeysetKeys> Keysets;
  static constexpr auto json_fields() { return std::tuple{field("keysets", &Keys::Keysets)}; }
};
// State is "UNSPENT", "PENDING" or "SPENT", as FakeMint::stateOf() gives it.
struct StateEntry {
  std::string Y;
  std::string State;
  static constexpr auto json_fields() { return std::tuple{field("Y", &StateEntry::Y), field("state", &StateEntry::State)}; }
};
struct States {
  std::vector<StateEntry> States;
  static constexpr auto json_fields() { return std::tuple{field("states", &States::States)}; }
};
// The two lists run in parallel: signature i belongs to output i. Only Fault::Short breaks this,
// by taking away the last signature.
struct Restored {
  std::vector<BlindedMessage> Outputs;
  std::vector<BlindSignature> Signatures;
  static constexpr auto json_fields() {
    return std::tuple{field("outputs", &Restored::Outputs), field("signatures", &Restored::Signatures)};
  }
};
struct ErrorBody {
  std::string Detail;
  std::int64_t Code = 0;
  static constexpr auto json_fields() { return std::tuple{field("detail", &ErrorBody::Detail), field("code", &ErrorBody::Code)}; }
};
struct QuotePage {
  std::vector<cashu::CoinperchQuote> Quotes;
  static constexpr auto json_fields() { return std::tuple{field("quotes", &QuotePage::Quotes)}; }
};
}  // namespace wire

// The x-only public key of a 32-byte secret key.
inline std::array<std::uint8_t, 32> xonlyOf(const std::array<std::uint8_t, 32>& sk) {
  // An x-only key drops the parity of y. It is not asked for here (the null argument), since
  // checking a Schnorr signature needs only x.
  secp256k1_keypair kp;
  EXPECT_TRUE(secp256k1_keypair_create(secp(), &kp, sk.data()));
  secp256k1_xonly_pubkey xo;
  EXPECT_TRUE(secp256k1_keypair_xonly_pub(secp(), &xo, nullptr, &kp));
  std::array<std::uint8_t, 32> out;
  secp256k1_xonly_pubkey_serialize(secp(), out.data(), &xo);
  return out;
}

// What the mint said happened, from its own books.
struct Books {
  std::uint64_t received = 0;  // sats that came into the wallet (minted quotes)
  std::uint64_t paidOut = 0;   // invoice amounts and Lightning fees charged
  std::uint64_t kept = 0;      // input fees and unreturned overpayment the mint kept
};

// What the fault tests need from a mint, so that they run against this
// in-memory mint or against a stand-in mint in another process.
class MintBackend {
 public:
  virtual ~MintBackend() = default;
  virtual std::string baseURL() const = 0;
  virtual std::shared_ptr<HttpTransport> httpTransport() = 0;
  // A paid mint quote for amount, not locked.
  virtual std::string paidQuote(std::uint64_t amount) = 0;
  // An invoice the mint will quote; outcome is what its Lightning payment does.
  virtual std::string newInvoice(std::uint64_t amount, std::uint64_t feeReserve, std::uint64_t lnFee,
                                 const std::string& outcome) = 0;
  // nth counts from 1, the next request to that endpoint.
  virtual void injectFault(const std::string& endpoint, Fault f, int nth) = 0;
  virtual void clearInjected() = 0;
  // Lightning payments still in flight end with this outcome.
  virtual void settleInFlight(const std::string& outcome) = 0;
  virtual int requests(const std::string& endpoint) const = 0;
  virtual void forgetRequests() = 0;
  virtual Books ledger() const = 0;
};

// Must be owned by a shared_ptr, because httpTransport() hands out shared_from_this(). Requests
// run under a lock, but the set-up methods and the public fields do not take it, so a test should
// change or read them while no request is under way.
class FakeMint : public HttpTransport, public MintBackend, public std::enable_shared_from_this<FakeMint> {
 public:
  // ---- MintBackend
  std::string baseURL() const override { return url_; }
  std::shared_ptr<HttpTransport> httpTransport() override { return shared_from_this(); }
  std::string paidQuote(std::uint64_t amount) override { return mintQuote(amount); }
  std::string newInvoice(std::uint64_t amount, std::uint64_t feeReserve, std::uint64_t lnFee,
                         const std::string& outcome) override {
    return invoice(amount, feeReserve, lnFee, outcome);
  }
  void injectFault(const std::string& endpoint, Fault f, int nth) override { failOn(endpoint, f, nth); }
  void clearInjected() override { clearFaults(); }
  void settleInFlight(const std::string& outcome) override { resolveAllPending(outcome); }
  int requests(const std::string& endpoint) const override { return count(endpoint); }
  // Clears the counts only. The log of bodies stays, so lastBody() can still find a request made
  // before this call.
  void forgetRequests() override { calls.clear(); }
  Books ledger() const override { return Books{issued, paidOut, kept}; }

  // priv and pub describe the same keys, one by number and one by its decimal text (8 and "8"), as
  // signing needs the number and the wire format the text.
  struct KeysetDef {
    std::string id;
    std::string unit = "sat";
    bool active = true;
    // Fee per input in thousandths of a sat; feeOf() adds it up over a request and rounds once.
    std::uint64_t ppk = 0;
    std::map<std::uint64_t, cashu::Scalar> priv;
    std::map<std::string, std::string> pub;
  };
  struct Invoice {
    std::uint64_t amount = 0;
    // What the inputs must cover on top of the amount. The part that lnFee does not use becomes
    // overpayment, so lnFee should not exceed it.
    std::uint64_t feeReserve = 0;
    std::uint64_t lnFee = 0;          // what the Lightning payment really costs
    std::string outcome = "PAID";     // PAID, UNPAID or PENDING
  };
  // The state goes from UNPAID to PAID, or through PENDING to PAID or back to UNPAID. Inputs and
  // blanks are kept from the melt request so that finishMelt() can settle the payment long after
  // that request was answered.
  struct MeltQuoteRec {
    std::string id;
    Invoice inv;
    std::string state = "UNPAID";
    std::vector<Proof> inputs;
    std::vector<BlindedMessage> blanks;
    std::vector<BlindSignature> change;
  };
  struct MintQuoteRec {
    std::uint64_t amount = 0;
    bool paid = true;
    bool issued = false;
    bool expired = false;
    std::optional<std::array<std::uint8_t, 32>> lockedTo;  // x-only key
  };

  // Every mint starts with one active sat keyset, so active() has something to return from the
  // start.
  explicit FakeMint(std::string url = std::string(kMintURL), std::uint64_t ppk = 0) : url_(std::move(url)) {
    addKeyset("main", ppk);
  }

  const std::string& url() const { return url_; }

  // ---- set-up
  std::string addKeyset(const std::string& label, std::uint64_t ppk, bool active = true, std::string unit = "sat",
                        bool firstInList = false) {
    KeysetDef ks;
    ks.unit = std::move(unit);
    ks.active = active;
    ks.ppk = ppk;
    // Amounts are the powers of two from 1 to 2^31; a proof or output of another amount has no key
    // here.
    for (int bit = 0; bit < 32; ++bit) {
      std::uint64_t amount = std::uint64_t{1} << bit;
      Hash32 h = sha256(url_ + "|" + label + "|" + std::to_string(amount));
      auto k = *cashu::Scalar::reduce(h);
      ks.pub[std::to_string(amount)] = cashu::mulG(k).hex();
      ks.priv.emplace(amount, k);
    }
    // The id is computed from the public keys, the unit and the fee, so it has to wait until the
    // loop has filled pub.
    ks.id = cashu::KeysetIDv2(ks.pub, ks.unit, ppk, std::nullopt);
    // Copied out first, because ks is moved into the list before the return.
    std::string id = ks.id;
    // The place in the list matters: active() takes the first keyset that fits.
    if (firstInList) keysets.insert(keysets.begin(), std::move(ks));
    else keysets.push_back(std::move(ks));
    return id;
  }
  // A keyset listed under an id of another version (not checked by clients).
  std::string addVersion00Keyset(const std::string& label) {
    std::string id = addKeyset(label, 0);
    // Keeps the keys and swaps the id for "00" plus the 14 characters after the old version
    // prefix, 16 in all. back() is the right keyset because addKeyset() appends by default.
    // active() passes over it, as it asks for an id starting with "01".
    keysets.back().id = "00" + id.substr(2, 14);
    return keysets.back().id;
  }
  const KeysetDef& active() const {
    // The first active sat keyset with a "01" id, or the first in the list when none fits, so the
    // list must not be empty.
    for (const auto& ks : keysets)
      if (ks.active && ks.unit == "sat" && ks.id.starts_with("01")) return ks;
    return keysets.front();
  }

  std::string invoice(std::uint64_t amount, std::uint64_t feeReserve = 0, std::uint64_t lnFee = 0,
                      std::string outcome = "PAID") {
    // The running number keeps two invoices of the same amount apart: the first call for 100 sats
    // gives "lnfake1n100", the next "lnfake2n100".
    std::string text = "lnfake" + std::to_string(++invoiceSeq_) + "n" + std::to_string(amount);
    invoices[text] = Invoice{amount, feeReserve, lnFee, std::move(outcome)};
    return text;
  }

  std::string mintQuote(std::uint64_t amount, std::optional<std::array<std::uint8_t, 32>> lockedTo = std::nullopt) {
    std::string id = "mq" + std::to_string(++mintQuoteSeq_);
    // Paid, not yet issued and not expired, so it can be minted at once. A test that wants another
    // state edits the record in mintQuotes.
    mintQuotes[id] = MintQuoteRec{amount, true, false, false, lockedTo};
    return id;
  }

  // ---- faults: the nth next call (1 = the next) of an endpoint fails so.
  void failOn(const std::string& endpoint, Fault f, int nth = 1, std::int64_t code = 0) {
    auto& q = faults_[endpoint];
    // Skipped calls are filled with None: failOn("swap", Fault::Status, 3) on an empty queue lets
    // two swaps through and fails the third. Slots already scripted stay, and a second call for
    // the same nth replaces the first. nth must be at least 1.
    if (q.size() < static_cast<std::size_t>(nth)) q.resize(static_cast<std::size_t>(nth), {Fault::None, 0});
    q[static_cast<std::size_t>(nth) - 1] = {f, code};
  }
  void clearFaults() { faults_.clear(); }

  // The Lightning network decides a payment left in flight.
  void resolveMelt(const std::string& quoteID, const std::string& outcome) {
    // An unknown quote id throws from at(); a quote that is not in flight is left as it is, so
    // settling twice does not book twice.
    auto& q = meltQuotes.at(quoteID);
    if (q.state != "PENDING") return;
    finishMelt(q, outcome);
  }
  void resolveAllPending(const std::string& outcome = "PAID") {
    for (auto& [id, q] : meltQuotes)
      if (q.state == "PENDING") finishMelt(q, outcome);
  }

  std::string stateOf(const std::string& y) const {
    // Proofs are recorded only once they are pending or spent, so a Y the mint has never seen
    // counts as unspent too.
    auto it = proofState.find(y);
    return it == proofState.end() ? "UNSPENT" : it->second;
  }

  // ---- the books
  std::uint64_t issued = 0;   // sats minted from quotes
  // The three sums balance: issued - paidOut - kept is what the wallet still holds in unspent or
  // pending proofs. Mint 100 sats, pay 1 in input fees and 50 plus 2 over Lightning with all
  // change returned: 100 - 52 - 1 leaves 47. Outputs signed through signOutput() by a test are
  // outside these sums.
  std::uint64_t paidOut = 0;  // invoice amounts and Lightning fees of paid melts
  std::uint64_t kept = 0;     // input fees, and overpayment not returned as change

  // findKeyset() and active() return pointers and references into this vector; adding a keyset may
  // make them invalid.
  std::vector<KeysetDef> keysets;
  std::map<std::string, Invoice> invoices;
  std::map<std::string, MintQuoteRec> mintQuotes;
  std::map<std::string, MeltQuoteRec> meltQuotes;
  // An entry is erased, not set to "UNSPENT", when a payment fails.
  std::map<std::string, std::string> proofState;        // Y -> SPENT or PENDING
  // Also the guard against reuse: checkOutputs() refuses a B_ that is already here.
  std::map<std::string, BlindSignature> signedOutputs;  // B_ -> signature, for restore
  bool legacyQuoteSignaturesOnly = false;                // an older mint
  std::vector<cashu::CoinperchQuote> lnQuotes;           // the Lightning-address service's list
  // A mint that answers restore requests with the same signatures forever.
  std::optional<wire::Restored> stuckRestoreAnswer;
  // A mint that claims to have signed every output it is asked about.
  bool signsEverything = false;

  // ---- traffic
  std::map<std::string, int> calls;  // endpoint -> requests seen
  // Filled before faults are applied, so a request that was dropped is here as well. Requests to
  // the Lightning-address service are counted in calls but not logged here.
  std::vector<std::pair<std::string, std::string>> log;  // endpoint, request body
  int count(const std::string& endpoint) const {
    auto it = calls.find(endpoint);
    return it == calls.end() ? 0 : it->second;
  }
  template <class T>
  T lastBody(const std::string& endpoint) const {
    // Stays default-made when the endpoint was never called, so a test should check count() first
    // if that matters. The search runs from the newest entry back.
    T out{};
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->first == endpoint) {
        EXPECT_TRUE(json::decode(it->second, out).has_value());
        break;
      }
    return out;
  }

  Result<HttpResponse> roundTrip(const Context&, const HttpRequest& req) override {
    // Held while the request is served. std::mutex is not recursive, so nothing called from here
    // may call roundTrip() on the same mint.
    std::lock_guard guard(mu_);  // requests may come from several threads
    if (req.url.starts_with(kCoinperchURL)) return coinperch(req);
    if (!req.url.starts_with(url_)) return fail("fake mint: no route to " + req.url);
    std::string path = req.url.substr(url_.size());
    std::string endpoint = endpointOf(req.method, path);
    ++calls[endpoint];
    log.emplace_back(endpoint, req.body);

    // Takes one slot off the queue for every request, whether it holds a fault or None; that is
    // how the nth call is counted.
    auto [fault, code] = nextFault(endpoint);
    if (fault == Fault::Status) return answerError(400, "injected failure", code);
    if (fault == Fault::DropBefore) return fail("connection reset by peer (injected before processing)");
    HttpResponse resp = serve(endpoint, path, req.body, fault);
    // By now the mint has changed its state and its books, and the answer is thrown away: proofs
    // may be spent and signatures made that the wallet has not seen.
    if (fault == Fault::DropAfter) return fail("connection reset by peer (injected after processing)");
    return resp;
  }

 private:
  // These names are the keys of calls, log and the fault queues, so tests must use the same
  // spelling. The slash after "keys" keeps "/v1/keysets" apart from a request for one keyset. The
  // method is looked at only for the state of a melt quote.
  static std::string endpointOf(const std::string& method, const std::string& path) {
    if (path == "/v1/keysets") return "keysets";
    if (path.starts_with("/v1/keys/")) return "keys";
    if (path == "/v1/mint/bolt11") return "mint";
    if (path == "/v1/swap") return "swap";
    if (path == "/v1/melt/quote/bolt11") return "meltquote";
    if (path.starts_with("/v1/melt/quote/bolt11/") && method == "GET") return "meltstate";
    if (path == "/v1/melt/bolt11") return "melt";
    if (path == "/v1/checkstate") return "checkstate";
    if (path == "/v1/restore") return "restore";
    return "unknown";
  }

  std::pair<Fault, std::int64_t> nextFault(const std::string& endpoint) {
    auto it = faults_.find(endpoint);
    if (it == faults_.end() || it->second.empty()) return {Fault::None, 0};
    auto f = it->second.front();
    it->second.pop_front();
    return f;
  }

  static HttpResponse answerError(long status, std::string detail, std::int64_t code) {
    return HttpResponse{status, json::encode(wire::ErrorBody{std::move(detail), code})};
  }

  const KeysetDef* findKeyset(const std::string& id) const {
    for (const auto& ks : keysets)
      if (ks.id == id) return &ks;
    return nullptr;
  }

  // The sum is rounded up once per request, not per input: three inputs at 100 make 300, and (300
  // + 999) / 1000 is 1 sat; 1000 is still 1, 1001 is 2, and 0 stays 0.
  std::uint64_t feeOf(const std::vector<Proof>& inputs) const {
    std::uint64_t ppk = 0;
    for (const auto& p : inputs)
      if (auto* ks = findKeyset(p.ID)) ppk += ks->ppk;
    return (ppk + 999) / 1000;
  }

  // Checks every input; on success returns their Ys.
  std::optional<HttpResponse> verifyInputs(const std::vector<Proof>& inputs, std::vector<std::string>& ys) const {
    // Nothing is marked here; the callers do that after their own checks, so a refused request
    // leaves the proofs as they were. This set is therefore what catches the same proof given
    // twice in one request.
    std::set<std::string> seen;
    for (const auto& p : inputs) {
      const KeysetDef* ks = findKeyset(p.ID);
      if (!ks) return answerError(400, "unknown keyset", 12001);
      auto k = ks->priv.find(p.Amount);
      if (k == ks->priv.end()) return answerError(400, "unknown amount", 11004);
      auto T = cashu::HashToCurve(p.Secret);
      auto C = cashu::parsePub(p.C);
      // An unblinded proof is valid when C equals k times the curve point of its secret, with k
      // the key for the claimed amount. A proof that claims another amount is checked against
      // another key and fails.
      if (!T || !C || !(cashu::mul(k->second, *T) == *C)) return answerError(400, "invalid proof", 10003);
      std::string y = T->hex();
      if (!seen.insert(y).second) return answerError(400, "duplicate inputs", 11007);
      auto st = proofState.find(y);
      if (st != proofState.end() && st->second == "SPENT") return answerError(400, "Token already spent", 11001);
      if (st != proofState.end() && st->second == "PENDING") return answerError(400, "Token is pending", 11002);
      ys.push_back(y);
    }
    return std::nullopt;
  }

  std::optional<HttpResponse> checkOutputs(const std::vector<BlindedMessage>& outs) const {
    std::set<std::string> seen;
    for (const auto& o : outs) {
      const KeysetDef* ks = findKeyset(o.ID);
      // An inactive keyset signs nothing new, though verifyInputs() still takes its proofs, so a
      // wallet can swap them for proofs of an active one. Amounts are not checked here, because
      // the blank outputs of a melt get theirs from the mint.
      if (!ks || !ks->active) return answerError(400, "inactive or unknown keyset", 12002);
      if (!seen.insert(o.B).second || signedOutputs.contains(o.B))
        return answerError(400, "Blinded message of output already signed", 10002);
    }
    return std::nullopt;
  }

  BlindSignature sign(const BlindedMessage& out, std::uint64_t amount) {
    return signOutput(out, amount);
  }

 public:
  // Signs an output as if the wallet had sent it.
  BlindSignature signOutput(const BlindedMessage& out, std::uint64_t amount) {
    // The keyset must be listed and have a key for the amount; at() throws when there is none.
    const KeysetDef* ks = findKeyset(out.ID);
    auto B = cashu::parsePub(out.B);
    EXPECT_TRUE(B.has_value()) << out.B;
    // Signs for the amount passed in, not out.Amount: for change the mint decides the value of a
    // blank output.
    BlindSignature sig{amount, out.ID, cashu::mul(ks->priv.at(amount), *B).hex()};
    signedOutputs[out.B] = sig;
    return sig;
  }

 private:

  // Runs straight from serveMelt() or later through resolveMelt() and resolveAllPending(). Any
  // outcome but "PAID" counts as a failed payment.
  void finishMelt(MeltQuoteRec& q, const std::string& outcome) {
    std::vector<std::string> ys;
    for (const auto& p : q.inputs) ys.push_back(*cashu::Y(p.Secret));
    if (outcome == "PAID") {
      for (const auto& y : ys) proofState[y] = "SPENT";
      std::uint64_t in = 0;
      for (const auto& p : q.inputs) in += p.Amount;
      std::uint64_t fee = feeOf(q.inputs);
      // Unsigned, so the inputs must cover all three; serveMelt() has checked them against the fee
      // reserve. Inputs of 64 with fee 1, amount 50 and Lightning fee 2 leave 11, which splits
      // into 8, 2 and 1. With two blanks, 8 and 2 go back, and kept grows by 1 + 1.
      std::uint64_t over = in - fee - q.inv.amount - q.inv.lnFee;
      // Overpayment comes back in powers of two, largest first, as far as
      // the blank outputs reach; the rest stays with the mint.
      std::vector<std::uint64_t> pieces;
      for (int bit = 63; bit >= 0; --bit)
        if (over & (std::uint64_t{1} << bit)) pieces.push_back(std::uint64_t{1} << bit);
      std::uint64_t returned = 0;
      q.change.clear();
      for (std::size_t i = 0; i < pieces.size() && i < q.blanks.size(); ++i) {
        q.change.push_back(sign(q.blanks[i], pieces[i]));
        returned += pieces[i];
      }
      paidOut += q.inv.amount + q.inv.lnFee;
      kept += fee + (over - returned);
      q.state = "PAID";
    } else {
      // The inputs are free again and the quote is back at UNPAID, so the wallet may try the same
      // quote once more.
      for (const auto& y : ys) proofState.erase(y);
      q.state = "UNPAID";
    }
  }

  std::string quoteJSON(const MeltQuoteRec& q, bool withChange) const {
    cashu::MeltQuote m;
    m.Quote = q.id;
    m.Amount = q.inv.amount;
    m.FeeReserve = q.inv.feeReserve;
    m.State = q.state;
    m.Expiry = 4102444800;
    if (q.state == "PAID") m.Preimage = "00ff" + q.id;
    // The change is left out when a quote is first made and given in the melt answer and the state
    // query, so a wallet that lost the melt answer can still fetch it.
    if (withChange) m.Change = q.change;
    return json::encode(m);
  }

  HttpResponse serve(const std::string& endpoint, const std::string& path, const std::string& body, Fault fault) {
    if (endpoint == "keysets") {
      wire::Keysets a;
      for (const auto& ks : keysets) a.Keysets.push_back(cashu::Keyset{ks.id, ks.unit, ks.active, ks.ppk});
      return {200, json::encode(a)};
    }
    if (endpoint == "keys") {
      std::string id = path.substr(std::string("/v1/keys/").size());
      const KeysetDef* ks = findKeyset(id);
      if (!ks) return answerError(404, "keyset not found", 12001);
      wire::Keys a;
      a.Keysets.push_back(cashu::KeysetKeys{ks->id, ks->unit, ks->pub, std::nullopt});
      return {200, json::encode(a)};
    }
    if (endpoint == "mint") return serveMint(body);
    if (endpoint == "swap") return serveSwap(body, fault);
    if (endpoint == "meltquote") {
      wire::MeltQuoteReq r;
      if (!json::decode(body, r)) return answerError(400, "bad request", 0);
      auto inv = invoices.find(r.Request);
      if (inv == invoices.end()) return answerError(400, "unknown invoice", 20000);
      MeltQuoteRec q;
      q.id = "melt" + std::to_string(++meltQuoteSeq_);
      // The quote holds its own copy of the invoice; editing invoices afterwards does not change
      // how this quote ends.
      q.inv = inv->second;
      meltQuotes[q.id] = q;
      return {200, quoteJSON(q, false)};
    }
    if (endpoint == "meltstate") {
      std::string id = path.substr(std::string("/v1/melt/quote/bolt11/").size());
      auto it = meltQuotes.find(id);
      if (it == meltQuotes.end()) return answerError(404, "quote not found", 20000);
      return {200, quoteJSON(it->second, true)};
    }
    if (endpoint == "melt") return serveMelt(body, fault);
    if (endpoint == "checkstate") {
      wire::CheckReq r;
      if (!json::decode(body, r)) return answerError(400, "bad request", 0);
      wire::States a;
      for (const auto& y : r.Ys) a.States.push_back(wire::StateEntry{y, stateOf(y)});
      return {200, json::encode(a)};
    }
    if (endpoint == "restore") {
      // Given whatever was asked, without decoding the request, which lets a test see whether a
      // client's restore loop ends.
      if (stuckRestoreAnswer) return {200, json::encode(*stuckRestoreAnswer)};
      wire::RestoreReq r;
      if (!json::decode(body, r)) return answerError(400, "bad request", 0);
      wire::Restored a;
      for (const auto& o : r.Outputs) {
        auto it = signedOutputs.find(o.B);
        if (it == signedOutputs.end() && signsEverything) {
          // sign() has already stored the signature under this B_ when emplace() runs, so
          // emplace() adds nothing and returns the stored entry. The made-up signature is for 1
          // sat under the active keyset.
          it = signedOutputs.emplace(o.B, sign(BlindedMessage{1, active().id, o.B}, 1)).first;
        }
        // Outputs never signed are left out, so the answer can be shorter than the request and
        // must be matched by B_, not by position.
        if (it == signedOutputs.end()) continue;
        // The amount is the one signed for, which tells a wallet what its blank change outputs
        // became.
        a.Outputs.push_back(BlindedMessage{it->second.Amount, o.ID, o.B});
        a.Signatures.push_back(it->second);
      }
      // Only the signature goes; its output stays, so the two lists differ in length.
      if (fault == Fault::Short && !a.Signatures.empty()) a.Signatures.pop_back();
      return {200, json::encode(a)};
    }
    return answerError(404, "not found", 0);
  }

  HttpResponse serveMint(const std::string& body) {
    wire::MintReq r;
    if (!json::decode(body, r)) return answerError(400, "bad request", 0);
    auto it = mintQuotes.find(r.Quote);
    if (it == mintQuotes.end()) return answerError(400, "unknown quote", 20000);
    MintQuoteRec& q = it->second;
    if (q.expired) return answerError(400, "quote expired", 20007);
    if (q.issued) return answerError(400, "tokens already issued", 20002);
    if (!q.paid) return answerError(400, "quote not paid", 20001);
    // A quote without a lock ignores any signature sent with it.
    if (q.lockedTo && !signatureValid(r, *q.lockedTo)) return answerError(400, "invalid signature", 20008);
    std::uint64_t total = 0;
    for (const auto& o : r.Outputs) total += o.Amount;
    if (total != q.amount) return answerError(400, "outputs do not match the quote", 11002);
    if (auto bad = checkOutputs(r.Outputs)) return *bad;
    wire::Sigs a;
    // Signing starts only after every check has passed, so a refused request can be corrected and
    // sent again.
    for (const auto& o : r.Outputs) a.Signatures.push_back(sign(o, o.Amount));
    // From now on the same quote is refused with 20002. A wallet that lost this answer has to get
    // its signatures through restore.
    q.issued = true;
    issued += q.amount;
    return {200, json::encode(a)};
  }

  bool signatureValid(const wire::MintReq& r, const std::array<std::uint8_t, 32>& xonly) const {
    auto sig = hexDecode(r.Signature);
    if (!sig || sig->size() != 64) return false;
    Hash32 digest;
    // With this flag only the legacy message is accepted and a signature over the current one
    // fails; without it, the other way round.
    if (legacyQuoteSignaturesOnly) {
      digest = cashu::MintQuoteMessageLegacy(r.Quote, r.Outputs);
    } else {
      auto d = cashu::MintQuoteMessage(r.Quote, r.Outputs);
      if (!d) return false;
      digest = *d;
    }
    secp256k1_xonly_pubkey pk;
    if (!secp256k1_xonly_pubkey_parse(secp(), &pk, xonly.data())) return false;
    return secp256k1_schnorrsig_verify(secp(), sig->data(), digest.data(), 32, &pk) == 1;
  }

  HttpResponse serveSwap(const std::string& body, Fault fault) {
    wire::SwapReq r;
    if (!json::decode(body, r)) return answerError(400, "bad request", 0);
    std::vector<std::string> ys;
    if (auto bad = verifyInputs(r.Inputs, ys)) return *bad;
    if (auto bad = checkOutputs(r.Outputs)) return *bad;
    std::uint64_t in = 0, out = 0;
    for (const auto& p : r.Inputs) in += p.Amount;
    for (const auto& o : r.Outputs) {
      const KeysetDef* ks = findKeyset(o.ID);
      // The keyset is known to exist, since checkOutputs() has passed. Looking up the amount now
      // keeps at() in signOutput() from throwing after the inputs are spent.
      if (!ks->priv.contains(o.Amount)) return answerError(400, "unknown amount", 11004);
      out += o.Amount;
    }
    std::uint64_t fee = feeOf(r.Inputs);
    // The first test keeps the unsigned subtraction from wrapping. Inputs of 8 and 2 at 100 ppk
    // cost 1 sat, so the outputs must add up to exactly 9.
    if (in < fee || in - fee != out) return answerError(400, "inputs and outputs are not balanced", 11002);
    for (const auto& y : ys) proofState[y] = "SPENT";
    kept += fee;
    wire::Sigs a;
    for (const auto& o : r.Outputs) a.Signatures.push_back(sign(o, o.Amount));
    // The inputs are spent and the missing signature is in signedOutputs, so restore can still
    // deliver it.
    if (fault == Fault::Short && !a.Signatures.empty()) a.Signatures.pop_back();
    return {200, json::encode(a)};
  }

  HttpResponse serveMelt(const std::string& body, Fault fault) {
    wire::MeltReq r;
    if (!json::decode(body, r)) return answerError(400, "bad request", 0);
    if (!r.Outputs) return answerError(400, "outputs must be a list", 0);
    auto it = meltQuotes.find(r.Quote);
    if (it == meltQuotes.end()) return answerError(400, "unknown quote", 20000);
    MeltQuoteRec& q = it->second;
    // Refuses both a paid quote and one in flight, so one quote cannot be paid twice. A failed
    // payment is back at UNPAID and passes.
    if (q.state != "UNPAID") return answerError(400, "quote already " + q.state, 20005);
    std::vector<std::string> ys;
    if (auto bad = verifyInputs(r.Inputs, ys)) return *bad;
    if (auto bad = checkOutputs(*r.Outputs)) return *bad;
    std::uint64_t in = 0;
    for (const auto& p : r.Inputs) in += p.Amount;
    std::uint64_t fee = feeOf(r.Inputs);
    // The whole fee reserve must be covered, although only lnFee is charged in the end; the
    // difference comes back as change.
    if (in < fee || in - fee < q.inv.amount + q.inv.feeReserve)
      return answerError(400, "inputs do not cover the quote and its input fee", 11006);
    // Stored before the outcome is known, as finishMelt() reads them from the record.
    q.inputs = r.Inputs;
    q.blanks = *r.Outputs;
    std::string outcome = fault == Fault::Pending ? "PENDING" : q.inv.outcome;
    if (outcome == "PENDING") {
      // Pending inputs are refused by verifyInputs() until the payment ends, and no books change
      // before that.
      for (const auto& y : ys) proofState[y] = "PENDING";
      q.state = "PENDING";
    } else {
      finishMelt(q, outcome);
    }
    std::string answer = quoteJSON(q, true);
    if (fault == Fault::BadChange) {
      cashu::MeltQuote m;
      EXPECT_TRUE(json::decode(answer, m).has_value());
      // No keyset here has a key for 3, which is not a power of two. Only this answer is altered:
      // the record keeps the true change, so a later state query shows the right amounts.
      for (auto& c : m.Change) c.Amount = 3;
      answer = json::encode(m);
    }
    return {200, answer};
  }

  Result<HttpResponse> coinperch(const HttpRequest& req) {
    ++calls["coinperch"];
    auto [fault, code] = nextFault("coinperch");
    if (fault != Fault::None) return fail("coinperch unreachable (injected)");
    auto q = req.url.find("offset=");
    // Skips the 7 characters of "offset="; stoul() stops at the first non-digit, so further
    // parameters may follow. Without the parameter the list starts at 0.
    std::size_t offset = q == std::string::npos ? 0 : std::stoul(req.url.substr(q + 7));
    wire::QuotePage page;
    // Pages hold up to 50 quotes: offset 50 gives entries 50 to 99, and an offset past the end an
    // empty page.
    for (std::size_t i = offset; i < lnQuotes.size() && i < offset + 50; ++i) page.Quotes.push_back(lnQuotes[i]);
    return HttpResponse{200, R"({"error":false,"message":"","data":)" + json::encode(page) + "}"};
  }

  std::mutex mu_;
  std::string url_;
  // The front of each queue is meant for the next request to that endpoint.
  std::map<std::string, std::deque<std::pair<Fault, std::int64_t>>> faults_;
  int invoiceSeq_ = 0, mintQuoteSeq_ = 0, meltQuoteSeq_ = 0;
};

// Several mints (and the Lightning-address service) behind one transport.
class Router : public HttpTransport {
 public:
  // Needs at least one mint, as the first also takes what no other matches.
  std::vector<std::shared_ptr<FakeMint>> mints;
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req) override {
    // The added slash keeps a mint at ".../a" from catching requests meant for ".../ab".
    for (auto& m : mints)
      if (req.url.starts_with(m->url() + "/")) return m->roundTrip(ctx, req);
    // Requests to the Lightning-address service end up here, so its quote list and its faults must
    // be set on the first mint.
    return mints.front()->roundTrip(ctx, req);
  }
};

}  // namespace qb::wallet::testing
