// Funding the wallet from the page: the invoice is shown as soon as the mint
// gives it, and the wait for its payment runs on, on a thread of its own,
// while the page asks how it goes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "web/backend.h"

namespace qb::web {

enum class FundState { Waiting, Paid, Failed };
std::string_view stateName(FundState s);

struct FundTask {
  FundState state = FundState::Waiting;
  std::string error;
  std::uint64_t amount = 0;
};

class Funding {
 public:
  Funding(Backend& backend, const Context& ctx) : backend_(backend), ctx_(ctx) {}
  ~Funding();  // waits for the waits, which end with ctx
  Funding(const Funding&) = delete;
  Funding& operator=(const Funding&) = delete;

  // Asks for an invoice of amount sats; answers once it exists (or failed).
  Result<FundingShown> start(std::uint64_t amount);
  std::optional<FundTask> find(const std::string& quote) const;

 private:
  Backend& backend_;
  const Context& ctx_;
  mutable std::mutex mu_;
  std::map<std::string, FundTask> tasks_;
  std::vector<std::thread> threads_;
};

}  // namespace qb::web
