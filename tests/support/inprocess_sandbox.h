// The sandbox's mints, invoice book and Lightning-address service built in
// this process, per test, and reached through the client's HTTP transport
// seam: a request runs the sandbox's own routing, checks, faults and request
// log without a socket. A reply an injected fault drops comes back as a
// transport error, as a reset connection would. Safe from several threads.
#pragma once

#include <memory>
#include <string>

#include "base/http.h"
#include "mint_service.h"
#include "support/sandbox_control.h"

namespace sandbox {
class Server;
class InvoiceBook;
class CoinperchService;
}  // namespace sandbox

namespace qb::test {

class InProcessSandbox : public SandboxControl, public HttpTransport {
 public:
  // A sandbox whose services answer under `base_url` (no port is bound; the
  // host is only a name). The mint runs on `mint`, the second one too.
  explicit InProcessSandbox(sandbox::MintConfig mint = {}, std::string base_url = "http://sandbox.test");
  ~InProcessSandbox() override;
  InProcessSandbox(const InProcessSandbox&) = delete;
  InProcessSandbox& operator=(const InProcessSandbox&) = delete;

  std::string baseUrl() const override { return base_url_; }
  Reply control(const std::string& method, const std::string& path,
                const nlohmann::json& body = nullptr) const override;

  // Any URL under baseUrl(); anything else is refused as unreachable.
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req) override;

 private:
  std::string base_url_;
  std::unique_ptr<sandbox::Server> server_;
  std::unique_ptr<sandbox::InvoiceBook> invoices_;
  std::unique_ptr<sandbox::MintService> mint_, mint2_;
  std::unique_ptr<sandbox::CoinperchService> coinperch_;
};

}  // namespace qb::test
