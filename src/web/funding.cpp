/*
 * Runs each wallet funding on a thread of its own and lets callers follow it by the invoice's
 * quote. start() returns once the backend shows an invoice or ends without one; the thread stays
 * in fund() until the payment is settled, then writes the outcome into tasks_, where find() reads
 * it. mu_ guards tasks_ and threads_, while a block shared by the thread and its caller, with its
 * own mutex, hands the invoice over.
 */
#include "web/funding.h"

#include <condition_variable>
#include <memory>

namespace qb::web {

std::string_view stateName(FundState s) {
  switch (s) {
    case FundState::Waiting: return "waiting";
    case FundState::Paid: return "paid";
    case FundState::Failed: return "failed";
  }
  return "failed";
}

Funding::~Funding() {
  for (auto& t : threads_) t.join();
}

Result<FundingShown> Funding::start(std::uint64_t amount) {
  struct Shown {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<FundingShown> invoice;
    bool over = false;
    std::string error;
  };
  auto shown = std::make_shared<Shown>();
  {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, shown, amount] {
      auto r = backend_.fund(ctx_, amount, [&](const FundingShown& f) {
        {
          // The task is recorded before the caller is woken, so find() already knows the quote
          // when start() returns it.
          std::lock_guard lock(mu_);
          tasks_[f.quote] = FundTask{.amount = amount};
        }
        std::lock_guard lock(shown->mu);
        shown->invoice = f;
        shown->cv.notify_all();
      });
      std::string quote;
      {
        std::lock_guard lock(shown->mu);
        if (shown->invoice) quote = shown->invoice->quote;
        // Wakes the caller even when fund() ended without showing an invoice.
        shown->over = true;
        if (!r) shown->error = r.error().text();
        shown->cv.notify_all();
      }
      if (quote.empty()) return;
      std::lock_guard lock(mu_);
      auto& task = tasks_[quote];
      task.state = r ? FundState::Paid : FundState::Failed;
      if (!r) task.error = r.error().text();
    });
  }
  std::unique_lock lock(shown->mu);
  shown->cv.wait(lock, [&] { return shown->invoice || shown->over; });
  if (!shown->invoice) return fail(shown->error);
  return *shown->invoice;
}

std::optional<FundTask> Funding::find(const std::string& quote) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(quote);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qb::web
