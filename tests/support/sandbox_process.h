// Runs quillbox-sandbox as a child process for a test: starts it on an
// OS-chosen port, reads its base URL from the first line it prints, offers
// the control calls, and stops it with SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace qb::test {

class SandboxProcess {
 public:
  // Starts the sandbox with `--port 0` plus `args` (e.g. {"--create-pow", "4"}).
  // The child gets SIGTERM when the calling thread ends, so start it from a
  // thread that lives as long as the test (the main thread, normally).
  // The binary is the one this build made, or $QB_SANDBOX_BIN when set.
  static Result<std::unique_ptr<SandboxProcess>> start(const std::vector<std::string>& args = {});

  ~SandboxProcess();  // stops the process if it still runs
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  const std::string& baseUrl() const { return base_url_; }  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  struct Reply {
    int status = 0;  // 0: no answer (connection failed)
    std::string body;
    nlohmann::json json;  // the body parsed, or null
  };
  // One control request ("/_control/..."); a non-null body is sent as JSON.
  Reply control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const;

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
  Status clearFaults() const;

  // The Cashu mint and the Lightning-address service of the same process:
  // QUILLBOX_MINT and QUILLBOX_COINPERCH_URL for a client under test.
  std::string mintUrl() const { return base_url_ + "/mint"; }
  std::string coinperchUrl() const { return base_url_ + "/coinperch"; }
  // Changes mint settings: {"fee_reserve", "fee_charged", "melt_outcome":
  // "PAID" | "UNPAID" | "PENDING", "legacy_quote_sig_only", "quote_expiry_seconds"}.
  // Returns all settings as they now stand.
  Result<nlohmann::json> setMint(const nlohmann::json& settings) const;
  // A new active keyset, listed last; the others turn inactive unless
  // {"keep_others_active": true}. Options: {"input_fee_ppk", "final_expiry"}.
  // Returns its keyset-list entry.
  Result<nlohmann::json> newKeyset(const nlohmann::json& options = nlohmann::json::object()) const;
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
  // Pays a user's Lightning address (npub, "npub...@host" or hex key): a paid
  // mint quote at the sandbox mint, locked to the user's key when the user
  // asked for locking. Returns the quote as the service lists it.
  Result<nlohmann::json> payLightningAddress(const std::string& to, std::uint64_t amount) const;
  // {"apply_mint", "apply_lock"}: false makes the service accept that setting
  // and keep the old value.
  Status setCoinperch(const nlohmann::json& settings) const;

  // SIGTERM, then waits up to 10 s. Returns the exit status, 128 + signal for
  // a death by signal, or -1 when it had to be killed.
  int stop();

 private:
  SandboxProcess() = default;
  Status expectOk(const Reply& r, const char* what) const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_url_;
};

}  // namespace qb::test
