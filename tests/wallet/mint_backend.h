// What the wallet tests need from a mint, so that one test runs against the
// sandbox's mint built into the test or running as another process: faults
// by endpoint, invoices with a chosen outcome, the request log and the books.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/http.h"

namespace qb::wallet::testing {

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

// What the mint said happened, from its own books.
struct Books {
  std::uint64_t received = 0;  // sats that came into the wallet (minted quotes)
  std::uint64_t paidOut = 0;   // invoice amounts and Lightning fees charged
  std::uint64_t kept = 0;      // input fees and unreturned overpayment the mint kept
};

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
  // The nth next request (1 = the next) of an endpoint fails so; code is the
  // error code a refusal names.
  virtual void injectFault(const std::string& endpoint, Fault f, int nth, int code = 0) = 0;
  virtual void clearInjected() = 0;
  // Lightning payments still in flight end with this outcome.
  virtual void settleInFlight(const std::string& outcome) = 0;
  virtual int requests(const std::string& endpoint) const = 0;
  virtual void forgetRequests() = 0;
  virtual Books ledger() const = 0;
};

}  // namespace qb::wallet::testing
