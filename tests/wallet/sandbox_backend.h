// The wallet tests' mint backend over the sandbox's mint at /mint, built into
// the test or running as another process: faults injected by route name,
// requests counted from its log, books read from its ledger, counted from the
// last rebase() so that one sandbox serves a whole suite of wallets one after
// another.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "mint_backend.h"
#include "support/inprocess_sandbox.h"
#include "support/sandbox_process.h"
#include "support/sandbox_suite.h"

namespace qb::wallet::testing {

class SandboxBackend : public MintBackend {
 public:
  // A sandbox process, reached through the real libcurl transport.
  explicit SandboxBackend(const qb::test::SandboxProcess& sandbox)
      : sb_(sandbox), transport_(defaultTransport()), resendsDroppedGets_(true) {}
  // A sandbox in this process; the backend keeps it alive.
  explicit SandboxBackend(std::shared_ptr<qb::test::InProcessSandbox> sandbox)
      : sb_(*sandbox), transport_(sandbox), resendsDroppedGets_(false) {}

  const qb::test::SandboxControl& sandbox() const { return sb_; }
  std::string baseURL() const override { return sb_.mintUrl(); }
  std::shared_ptr<HttpTransport> httpTransport() override { return transport_; }

  std::string paidQuote(std::uint64_t amount) override { return quote(amount, "")["quote"].get<std::string>(); }
  // A paid quote locked to an x-only or compressed key.
  nlohmann::json quote(std::uint64_t amount, const std::string& lockKey, bool paid = true) const {
    auto q = sb_.createMintQuote(amount, lockKey, paid);
    EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().text());
    return q ? *q : nlohmann::json{{"quote", ""}, {"request", ""}};
  }

  // The sandbox's fees and outcome are mint settings, read when the melt
  // is quoted and made; the invoice is the request of an unpaid mint quote.
  std::string newInvoice(std::uint64_t amount, std::uint64_t feeReserve, std::uint64_t lnFee,
                         const std::string& outcome) override {
    auto s = sb_.setMint({{"fee_reserve", feeReserve}, {"fee_charged", lnFee}, {"melt_outcome", outcome}});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return quote(amount, "", false)["request"].get<std::string>();
  }

  void injectFault(const std::string& endpoint, Fault f, int nth, int code = 0) override {
    if (f == Fault::Pending) {
      ASSERT_EQ(endpoint, "melt") << "only a melt can be left pending";
      ASSERT_TRUE(sb_.setMint({{"melt_outcome", "PENDING"}}).has_value());
      return;
    }
    nlohmann::json fault = {{"route", route(endpoint)}, {"skip", nth - 1}};
    switch (f) {
      case Fault::Status:
        fault["action"] = "status";
        fault["status"] = 400;
        fault["code"] = code;
        break;
      case Fault::DropBefore: fault["action"] = "drop_before"; break;
      case Fault::DropAfter: fault["action"] = "drop_after"; break;
      case Fault::Short: fault["action"] = "truncate_signatures"; break;
      case Fault::BadChange: fault["action"] = "unkeyed_change"; break;
      default: FAIL() << "no sandbox fault for " << faultName(f); return;
    }
    // libcurl sends a request again, once, on a new connection when a kept
    // connection dies before any answer and it can resend the body (every
    // GET): the wallet would never see that failure, so it fails twice.
    int times = 1;
    if (resendsDroppedGets_ && (f == Fault::DropBefore || f == Fault::DropAfter) && route(endpoint).starts_with("GET "))
      times = 2;
    injectedTimes_ = std::max(injectedTimes_, times);
    fault["times"] = times;
    auto s = sb_.addFault(fault);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // Also checks that an injected fault hit: one still waiting untouched
  // means the operation never made the request the case is about.
  void clearInjected() override {
    auto left = sb_.control("GET", "/_control/faults");
    EXPECT_EQ(left.status, 200) << left.body;
    for (const auto& f : left.json["faults"])
      EXPECT_TRUE(f["skip"] == 0 && f["times"].get<int>() < injectedTimes_) << "a fault never hit: " << left.body;
    EXPECT_TRUE(sb_.clearFaults().has_value());
    EXPECT_TRUE(sb_.setMint({{"melt_outcome", "PAID"}}).has_value());
    injectedTimes_ = 1;
  }

  void settleInFlight(const std::string& outcome) override {
    for (const auto& q : meltQuotes())
      if (q["state"] == "PENDING") settle(q["quote"].get<std::string>(), outcome);
  }
  // The Lightning network decides one payment left in flight.
  void settle(const std::string& meltQuote, const std::string& outcome) {
    auto s = sb_.settleMelt(meltQuote, outcome);
    EXPECT_TRUE(s.has_value()) << s.error().text();
  }
  nlohmann::json meltQuotes() const {
    auto quotes = sb_.control("GET", "/_control/mint/quotes");
    EXPECT_EQ(quotes.status, 200) << quotes.body;
    return quotes.json.is_object() ? quotes.json["melt_quotes"] : nlohmann::json::array();
  }

  int requests(const std::string& endpoint) const override {
    int n = 0;
    for (const auto& e : log())
      if (e["route"] == route(endpoint)) ++n;
    return n;
  }
  // Requests to any route since forgetRequests().
  int allRequests() const { return static_cast<int>(log().size()); }
  // The bodies of the requests to an endpoint, parsed, oldest first.
  std::vector<nlohmann::json> bodies(const std::string& endpoint) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : log())
      if (e["route"] == route(endpoint))
        out.push_back(nlohmann::json::parse(e["body"].get<std::string>(), nullptr, false));
    return out;
  }
  // The body of the last request to an endpoint, parsed; null when none.
  nlohmann::json lastBody(const std::string& endpoint) const {
    auto all = bodies(endpoint);
    return all.empty() ? nlohmann::json() : all.back();
  }
  void forgetRequests() override { EXPECT_TRUE(sb_.clearRequests().has_value()); }

  Books ledger() const override {
    Books now = books();
    return Books{now.received - base_.received, now.paidOut - base_.paidOut, now.kept - base_.kept};
  }
  // Counts the books from here on, and puts the settings back to a plain mint.
  void rebase() {
    clearInjected();
    settleInFlight("UNPAID");
    base_ = books();
  }

  static std::string route(const std::string& endpoint) {
    static const std::map<std::string, std::string> routes = {
        {"keysets", "GET /mint/v1/keysets"},
        {"keys", "GET /mint/v1/keys/{id}"},
        {"mint", "POST /mint/v1/mint/bolt11"},
        {"swap", "POST /mint/v1/swap"},
        {"meltquote", "POST /mint/v1/melt/quote/bolt11"},
        {"meltstate", "GET /mint/v1/melt/quote/bolt11/{id}"},
        {"melt", "POST /mint/v1/melt/bolt11"},
        {"checkstate", "POST /mint/v1/checkstate"},
        {"restore", "POST /mint/v1/restore"},
        {"coinperch", "GET /coinperch/api/v2/wallet/quotes"},
    };
    auto it = routes.find(endpoint);
    EXPECT_NE(it, routes.end()) << "no sandbox route for " << endpoint;
    return it == routes.end() ? endpoint : it->second;
  }

 private:
  nlohmann::json log() const {
    auto l = sb_.requests();
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().text());
    return l ? *l : nlohmann::json::array();
  }

  Books books() const {
    auto l = sb_.mintLedger();
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().text());
    if (!l) return {};
    const auto& j = *l;
    EXPECT_TRUE(j["conserved"].get<bool>()) << "the sandbox's own books do not add up: " << j.dump();
    auto u = [&](const char* k) { return j[k].get<std::uint64_t>(); };
    return Books{u("minted_sats"), u("invoices_paid_sats") + u("lightning_fees_sats"),
                 u("input_fees_sats") + u("overpaid_kept_sats")};
  }

  const qb::test::SandboxControl& sb_;
  std::shared_ptr<HttpTransport> transport_;
  bool resendsDroppedGets_;
  Books base_;
  int injectedTimes_ = 1;
};

// A suite of wallet tests over one sandbox process: each test gets a new
// backend over it, counting the books from its own start. A lost connection
// fails at once; the mint timeout bounds only a mint that hangs.
template <class Suite, class Base, class Backend = SandboxBackend>
class SandboxWalletSuite : public qb::test::SandboxSuite<Suite, Base> {
 protected:
  void SetUp() override {
    qb::test::SandboxSuite<Suite, Base>::SetUp();
    if (this->HasFatalFailure()) return;
    sb = std::make_unique<Backend>(*this->sandbox_);
    this->mintTimeout = std::chrono::seconds(5);
  }
  MintBackend& backend() override { return *sb; }

  std::unique_ptr<Backend> sb;
};

}  // namespace qb::wallet::testing
