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
#include "support/sandbox_control.h"

namespace qb::test {

class SandboxProcess : public SandboxControl {
 public:
  // Starts the sandbox with `--port 0` plus `args` (e.g. {"--create-pow", "4"}).
  // The child gets SIGTERM when the calling thread ends, so start it from a
  // thread that lives as long as the test (the main thread, normally).
  // The binary is the one this build made, or $QB_SANDBOX_BIN when set.
  static Result<std::unique_ptr<SandboxProcess>> start(const std::vector<std::string>& args = {});

  ~SandboxProcess();  // stops the process if it still runs
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::string baseUrl() const override { return base_url_; }  // "http://127.0.0.1:PORT"
  Reply control(const std::string& method, const std::string& path,
                const nlohmann::json& body = nullptr) const override;

  // SIGTERM, then waits up to 10 s. Returns the exit status, 128 + signal for
  // a death by signal, or -1 when it had to be killed.
  int stop();

 private:
  SandboxProcess() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_url_;
};

}  // namespace qb::test
