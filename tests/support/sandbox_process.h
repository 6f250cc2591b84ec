// Runs quillbox-sandbox as a child process for a test: starts it on an
// OS-chosen port, reads its base URL from the first line it prints, offers
// the control calls, and stops it with SIGTERM.
#pragma once

#include <sys/types.h>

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
  // {"route", "action", "status", "body", "delay_ms", "times"}
  Status addFault(const nlohmann::json& fault) const;
  Status clearFaults() const;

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
