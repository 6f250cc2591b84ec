// The sandbox's control interface as one set of calls, whichever way the
// sandbox runs (a child process on a port, or in this process): each call is
// built on control(), the only thing a runner supplies.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace qb::test {

class SandboxControl {
 public:
  virtual ~SandboxControl() = default;

  // The base URL services answer under ("http://127.0.0.1:PORT" for a process).
  virtual std::string baseUrl() const = 0;

  struct Reply {
    int status = 0;  // 0: no answer (connection failed)
    std::string body;
    nlohmann::json json;  // the body parsed, or null
  };
  // One control request ("/_control/..."); a non-null body is sent as JSON.
  virtual Reply control(const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr) const = 0;

  // Delivers a message: {"to", "from", "mail_from", "subject", "text", "html",
  // "id", "auth", "warnings"}; "to" is an address, an npub or a hex pubkey.
  // Returns the message id.
  Result<std::string> inject(const nlohmann::json& message) const;
  Status payInvoice(const std::string& payment_id) const;
  // The request log, oldest first (see the sandbox's control interface).
  Result<nlohmann::json> requests() const;
  Status clearRequests() const;
  // Distinct TCP connections that carried service requests since the last reset.
  Result<int> connections() const;
  Status clearConnections() const;
  // {"route", "action", "status", "body", "code", "delay_ms", "times"}; see
  // the sandbox's README. Without "body", a mint route answers
  // {"detail": "injected fault", "code": <code>}, a Lightning-address route
  // its error envelope.
  Status addFault(const nlohmann::json& fault) const;
  // Clears every fault and lets held requests go on.
  Status clearFaults() const;
  // A "hold" fault keeps a request inside the sandbox until released:
  // awaitHeld(n) returns once n requests are held (fails after 10 s),
  // releaseHeld() lets them all go on and says how many there were.
  Status awaitHeld(int n) const;
  Result<int> releaseHeld() const;
  // Makes the first mint lie (see the sandbox's README, "The lying mint"):
  // "melt_quote_amount", "mint_quote_unit", "melt_quote_unit",
  // "signature_amount", "signature_keyset", "dleq_wrong", "dleq_missing",
  // "melt_5xx" or "paid_unissued", with {"times", "skip", "value"}: faults
  // on every route whose reply carries what the lie changes, each with these
  // counts. clearFaults() ends every lie.
  Status lie(const std::string& name, const nlohmann::json& options = nlohmann::json::object()) const;

  // The Cashu mint and the Lightning-address service of the same sandbox:
  // QUILLBOX_MINT and QUILLBOX_COINPERCH_URL for a client under test.
  std::string mintUrl() const { return baseUrl() + "/mint"; }
  std::string coinperchUrl() const { return baseUrl() + "/coinperch"; }
  // Changes mint settings: {"fee_reserve", "fee_charged", "melt_outcome":
  // "PAID" | "UNPAID" | "PENDING", "legacy_quote_sig_only", "quote_expiry_seconds",
  // "restore_answer"}. Returns all settings as they now stand.
  Result<nlohmann::json> setMint(const nlohmann::json& settings) const;
  // A new keyset; by default active, listed last, the others turned
  // inactive. Options: {"input_fee_ppk", "final_expiry", "keep_others_active",
  // "active", "unit", "first", "id_version"}. Returns its keyset-list entry.
  Result<nlohmann::json> newKeyset(const nlohmann::json& options = nlohmann::json::object()) const;
  // Changes a keyset's list entry: {"active", "input_fee_ppk"} (its id and
  // keys stay as they are).
  Result<nlohmann::json> changeKeyset(const std::string& id, const nlohmann::json& changes) const;
  // A mint quote made at the mint itself, paid unless `paid` is false, locked
  // to `lock_pubkey` (x-only or compressed hex) when given. Returns the quote
  // as GET /v1/mint/quote/bolt11/{id} shows it.
  Result<nlohmann::json> createMintQuote(std::uint64_t amount, const std::string& lock_pubkey = "",
                                         bool paid = true) const;
  // Makes a mint or melt quote expired (code 20007 from then on).
  Status expireQuote(const std::string& quote_id) const;
  // Ends a pending melt as "PAID" (change signed, invoice paid) or "UNPAID"
  // (inputs free again). Returns the melt quote.
  Result<nlohmann::json> settleMelt(const std::string& quote_id, const std::string& outcome) const;
  // The mint's books: {"minted_sats", "issued_sats", "redeemed_sats",
  // "pending_sats", "outstanding_sats", "input_fees_sats", "lightning_fees_sats",
  // "overpaid_kept_sats", "invoices_paid_sats", "invoices_paid", "conserved", ...}.
  Result<nlohmann::json> mintLedger() const;
  // Spent and pending proofs: {"proofs": [{"Y", "state", "amount", "id",
  // "melt_quote"}], "signed_outputs": n}. Any other Y is unspent.
  Result<nlohmann::json> mintProofs() const;
  // The mint's keyset list and settings, as GET /_control/mint/settings answers.
  Result<nlohmann::json> mintSettings() const;
  // Pays a user's Lightning address (npub, "npub...@host" or hex key): a paid
  // mint quote at the sandbox mint, locked to the user's key when the user
  // asked for locking. Returns the quote as the service lists it. With
  // `mint_url`, the quote is listed under that URL instead.
  Result<nlohmann::json> payLightningAddress(const std::string& to, std::uint64_t amount,
                                             const std::string& mint_url = "") const;
  // {"apply_mint", "apply_lock"}: false makes the service accept that setting
  // and keep the old value.
  Status setCoinperch(const nlohmann::json& settings) const;

 protected:
  Status expectOk(const Reply& r, const char* what) const;
};

}  // namespace qb::test
