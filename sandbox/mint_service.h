// The Cashu mint stand-in, under "/mint": keysets with real keys, minting of
// paid quotes (signed ones checked), swaps, melts that pay the sandbox's own
// invoices with fee return on blank outputs, proof states and restore. It
// keeps books of everything it issued and redeemed, so tests can check that
// no sat appears or vanishes, and it has control routes to steer fees,
// outcomes and quote states from a test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "invoices.h"
#include "mint_crypto.h"
#include "mint_states.h"
#include "options.h"
#include "server.h"

namespace sandbox {

struct MintConfig {
  std::uint64_t input_fee_ppk = 100;                   // of the active keyset
  std::uint64_t old_input_fee_ppk = 0;                 // of the older, inactive keyset listed first
  std::uint64_t fee_reserve = 2;                       // asked on every melt quote
  std::uint64_t fee_charged = 1;                       // Lightning fee really paid (at most the reserve)
  MeltQuoteState melt_outcome = MeltQuoteState::Paid;  // what melts end in
  bool legacy_quote_sig_only = false;                  // an older mint: only the legacy NUT-20 message
  int max_order = 63;                                  // keys for 1, 2, 4, ..., 2^max_order
  std::int64_t quote_expiry_seconds = 86400;
  // A lying mint: paid melts answer a preimage that does not hash to the
  // invoice's payment hash (the invoice is still paid).
  bool wrong_preimage = false;
  // Whether an older, inactive keyset is listed before the active one.
  bool old_keyset = true;
  // How /v1/restore answers: honestly; Repeat: every answer is the first
  // one given since the setting (a mint that repeats itself); SignAll: every
  // output never signed is signed now, for 1 sat of the active keyset (a
  // mint that claims to have signed everything).
  RestoreAnswer restore_answer = RestoreAnswer::Honest;
  // Every signature carries a DLEQ proof and the info lists NUT-12; false
  // makes a mint that predates them.
  bool dleq = true;
  // Locks to keys (NUT-10/11) are enforced and listed in the info; false
  // makes a mint that predates them and takes a locked proof from anyone.
  bool p2pk = true;
};

void addMintOptions(OptionTable& table, MintConfig& cfg);

// A mint quote as the Lightning-address service reports it.
struct MintQuoteView {
  std::string id;
  std::uint64_t amount = 0;
  MintQuoteState state = MintQuoteState::Unpaid;
  bool locked = false;
  std::int64_t paid_at = 0;
};

class MintService {
 public:
  // Where the first mint lives; a second one takes another base path, and its
  // control routes follow "/_control" + that path.
  static constexpr std::string_view kBase = "/mint";

  MintService(MintConfig cfg, Server& server, InvoiceBook& invoices, std::string base = std::string(kBase),
              std::string name = "quillbox-sandbox mint");
  void registerRoutes();

  // A mint quote for `amount`, locked to the x-only key when one is given,
  // and paid at once when `paid` (the Lightning-address service received the
  // payment). Takes the mint's lock, so never call it while holding that.
  MintQuoteView createQuote(std::uint64_t amount, const std::optional<Key32>& lock, bool paid);
  // nullopt for an unknown quote.
  std::optional<MintQuoteState> quoteState(const std::string& id) const;

 private:
  struct Keyset {
    std::string id;
    std::string unit = "sat";
    bool active = true;
    std::uint64_t input_fee_ppk = 0;
    std::optional<std::int64_t> final_expiry;
    std::map<std::uint64_t, Key32> secret;  // by amount
    std::map<std::uint64_t, Point> pub;
    bool listed = true;            // false: left out of the keyset and key lists
    bool mismatched_keys = false;  // served with the keys of 1 and 2 swapped
    json keysJson() const;         // amount text -> key hex, amounts ascending
    json entryJson() const;        // {"id", "unit", "keys", "final_expiry"}, as /v1/keys lists it
  };
  struct MintQuote {
    std::string id, request, invoice_id;
    std::uint64_t amount = 0;
    MintQuoteState state = MintQuoteState::Unpaid;
    std::optional<Key32> lock;  // x-only key of a signed (NUT-20) quote
    std::string lock_text;      // the key as given
    std::int64_t created_at = 0, expiry = 0, paid_at = 0;
  };
  struct Output {
    std::string keyset_id;
    std::uint64_t amount = 0;
    std::string b_sent;  // as it came in
    std::string b_key;   // compressed lower-case hex: what "signed before" compares
    Point b;
  };
  struct MeltQuote {
    std::string id, request, invoice_id;
    std::uint64_t amount = 0, fee_reserve = 0;
    MeltQuoteState state = MeltQuoteState::Unpaid;
    std::int64_t created_at = 0, expiry = 0;
    std::string preimage;
    json change = json::array();
    // Kept while a payment is in flight, for its settlement.
    std::vector<std::string> input_ys;
    std::uint64_t input_sum = 0, input_fee = 0, fee_charged = 0;
    std::vector<Output> blanks;
  };
  struct Signed {
    std::uint64_t amount = 0;
    std::string keyset_id, c;
    json dleq;  // {"e", "s"}, or null from a mint without them
  };
  struct ProofEntry {
    ProofState state = ProofState::Spent;  // Pending or Spent; unknown Ys are unspent
    std::uint64_t amount = 0;
    std::string keyset_id, melt_quote;
  };
  struct InputProof {
    std::string y, keyset_id;
    std::uint64_t amount = 0;
  };
  struct Inputs {
    std::vector<InputProof> proofs;
    std::uint64_t sum = 0, fee = 0;
  };
  struct Refusal {
    int code = 0;
    std::string detail;
  };
  struct Ledger {
    std::uint64_t quotes_paid = 0;  // received through Lightning for mint quotes
    std::uint64_t minted = 0;       // ecash signed on paid quotes
    std::uint64_t issued = 0;       // every blind signature: mint, swap and change
    std::uint64_t change = 0;       // of which melt change
    std::uint64_t redeemed = 0;     // inputs spent by swaps and paid melts
    std::uint64_t pending = 0;      // inputs held by melts in flight
    std::uint64_t input_fees = 0;
    std::uint64_t lightning_fees = 0;
    std::uint64_t overpaid_kept = 0;  // fee return that found no blank output
    std::uint64_t invoices_paid = 0;  // sats that left through Lightning
    std::vector<std::string> invoice_ids;
    json toJson() const;
  };

  using Answer = std::optional<Refusal>;  // nullopt: success

  Keyset makeKeyset(std::uint64_t input_fee_ppk, std::optional<std::int64_t> final_expiry, bool active,
                    const std::string& unit = "sat") const;
  const Keyset* keyset(const std::string& id) const;
  Answer readInputs(const json& list, Inputs& out) const;
  Answer readOutputs(const json& list, bool blank, std::vector<Output>& out, std::uint64_t& sum) const;
  json sign(const Output& o, std::uint64_t amount);
  // A signature as the mint answers it: amount, keyset id, C_ and its DLEQ.
  static json signatureJson(const Signed& s);
  void spend(const Inputs& in, ProofState state, const std::string& melt_quote);
  // Signs the fee return on the blank outputs; what finds no output is kept.
  void returnChange(MeltQuote& q, std::uint64_t overpaid, const std::vector<Output>& blanks);
  void settlePaid(MeltQuote& q, std::vector<std::string>& pay);
  static bool expired(std::int64_t expiry);
  json mintQuoteJson(const MintQuote& q) const;
  // Records a new unpaid quote with its invoice; mu_ held.
  const MintQuote& newMintQuoteLocked(const std::string& id, std::uint64_t amount, std::optional<Key32> lock,
                                      const std::string& lock_text, const std::string& description = "");
  json infoJson() const;
  json meltQuoteJson(const MeltQuote& q) const;
  json settingsJson() const;
  json keysetsJson() const;

  Answer mintLocked(const json& body, json& answer);
  Answer swapLocked(const json& body, json& answer);
  Answer meltQuoteLocked(const json& body, json& answer);
  Answer meltLocked(const json& body, json& answer, std::vector<std::string>& pay);

  // What a state change answers: the reply, or a refusal; `pay` lists the
  // invoices it paid.
  using Change = std::function<Answer(const json& body, json& answer, std::vector<std::string>& pay)>;
  // Runs a state change on the request's body under the lock; the invoices
  // it paid are marked paid afterwards, since the invoice book's listeners
  // come back to this mint.
  void changeLocked(Call& c, const Change& change);
  static void refuse(Call& c, const Refusal& r);

  // The public routes (mint_routes.cpp), one per route.
  void info(Call& c);
  void listKeysets(Call& c);
  void listKeys(Call& c);
  void keysOf(Call& c);
  void requestMintQuote(Call& c);
  void showMintQuote(Call& c);
  void mint(Call& c);
  void swap(Call& c);
  void requestMeltQuote(Call& c);
  void showMeltQuote(Call& c);
  void melt(Call& c);
  void checkState(Call& c);
  void restore(Call& c);

  // The control routes (mint_control.cpp).
  void controlLies(Call& c);
  void controlTellLie(Call& c);
  void controlSettings(Call& c);
  void controlChangeSettings(Call& c);
  void controlAddKeyset(Call& c);
  void controlChangeKeyset(Call& c);
  void controlQuotes(Call& c);
  void controlAddQuote(Call& c);
  void controlExpireQuote(Call& c);
  void controlSettleMelt(Call& c);
  void controlLedger(Call& c);
  void controlProofs(Call& c);

  void onInvoicePaid(const Invoice& inv);

  MintConfig cfg_;
  Server& server_;
  InvoiceBook& invoices_;
  const std::string base_, name_;
  const std::string quote_purpose_;  // of the invoices of this mint's quotes
  const std::string pubkey_;         // the mint's own key, as its info shows it

  mutable std::mutex mu_;
  std::deque<Keyset> keysets_;  // in listing order
  std::map<std::string, MintQuote> mint_quotes_;
  std::map<std::string, MeltQuote> melt_quotes_;
  std::map<std::string, Signed> signed_;                 // by B_ key
  std::map<std::string, std::string> reserved_;          // blank B_ key -> melt quote in flight
  std::map<std::string, ProofEntry> proofs_;             // by Y
  std::map<std::string, MeltQuoteState> invoice_melts_;  // invoice id -> Pending or Paid
  Ledger ledger_;
  std::optional<json> repeated_restore_;  // the answer a repeating mint gives
};

}  // namespace sandbox
