/*
 * Wires the sandbox's server, invoice book, two mints and Lightning-address service together and
 * feeds them requests by direct call. The constructor registers the routes; afterwards control
 * serves the test and roundTrip the client under test, both ending in the same server's dispatch.
 */
#include "support/inprocess_sandbox.h"

#include <atomic>

#include "coinperch_service.h"
#include "control.h"
#include "invoices.h"
#include "server.h"

namespace qb::test {

namespace {

// A peer port per request, so the log tells requests apart as it does for
// connections that are not reused.
std::atomic<int> nextPeerPort{40000};

}  // namespace

// The server and invoice book are declared before the services that receive them, so they are
// built first and destroyed last. Both mints share them and differ by prefix and name; the
// Lightning-address service gets the first mint.
InProcessSandbox::InProcessSandbox(sandbox::MintConfig mint, std::string base_url)
    : base_url_(std::move(base_url)),
      server_(std::make_unique<sandbox::Server>()),
      invoices_(std::make_unique<sandbox::InvoiceBook>()) {
  server_->setBaseUrl(base_url_);
  mint_ = std::make_unique<sandbox::MintService>(mint, *server_, *invoices_);
  mint_->registerRoutes();
  mint2_ = std::make_unique<sandbox::MintService>(mint, *server_, *invoices_, "/mint2", "quillbox-sandbox mint 2");
  mint2_->registerRoutes();
  coinperch_ = std::make_unique<sandbox::CoinperchService>(*server_, *mint_);
  coinperch_->registerRoutes();
  sandbox::registerControlRoutes(*server_, *invoices_);
}

// Defined here because the unique_ptr members need complete types, and the header only
// forward-declares some of them.
InProcessSandbox::~InProcessSandbox() = default;

SandboxControl::Reply InProcessSandbox::control(const std::string& method, const std::string& path,
                                                const nlohmann::json& body) const {
  httplib::Request req;
  req.method = method;
  req.target = path;
  req.path = path;
  req.remote_addr = "127.0.0.1";
  if (!body.is_null()) {
    req.body = body.dump();
    req.set_header("Content-Type", "application/json");
  }
  httplib::Response res;
  Reply out;
  // When dispatch reports no answer, the caller gets a default Reply.
  if (!server_->dispatch(req, res)) return out;
  out.status = res.status;
  out.body = res.body;
  out.json = nlohmann::json::parse(res.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

Result<HttpResponse> InProcessSandbox::roundTrip(const Context& ctx, const HttpRequest& req) {
  // A context that has already ended stops the request before dispatch, so the server never sees
  // it.
  if (auto e = ctx.err(); !e) return std::unexpected(e.error());
  if (!req.url.starts_with(base_url_) || (req.url.size() > base_url_.size() && req.url[base_url_.size()] != '/'))
    return fail("could not connect to " + req.url + " (no such host in this test)");
  httplib::Request r;
  r.method = req.method;
  r.target = req.url.size() == base_url_.size() ? "/" : req.url.substr(base_url_.size());
  // The target keeps the query and the path drops it: "/mint/x?a=1" gives "/mint/x". Without "?",
  // substr takes the whole target.
  r.path = r.target.substr(0, r.target.find('?'));
  r.remote_addr = "127.0.0.1";
  r.remote_port = nextPeerPort.fetch_add(1);
  for (const auto& [k, v] : req.headers) r.set_header(k, v);
  if (!r.has_header("Host")) r.set_header("Host", base_url_.substr(base_url_.find("://") + 3));
  r.body = req.body;
  httplib::Response res;
  if (!server_->dispatch(r, res)) return fail("connection reset by peer: " + req.method + " " + req.url);
  HttpResponse out{res.status, res.body};
  // A limit of 0 means none. A longer body is cut to the limit and flagged, still as a successful
  // result; one of exactly maxBody bytes stays whole.
  if (req.maxBody != 0 && out.body.size() > req.maxBody) {
    out.body.resize(req.maxBody);
    out.truncated = true;
  }
  return out;
}

}  // namespace qb::test
