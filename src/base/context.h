// A cancellation and deadline token handed to every operation that may block.
// Copies share state; a child ends when its parent does.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"

namespace qb {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context background() { return Context(nullptr); }
  // A child that ends when cancel() is called on it (or on any copy).
  static Context withCancel(const Context& parent) {
    auto s = std::make_shared<State>();
    s->parent = parent.state_;
    return Context(std::move(s));
  }
  // A child that also ends at the given monotonic time.
  static Context withDeadline(const Context& parent, Clock::time_point at) {
    auto c = withCancel(parent);
    c.state_->deadline = at;
    return c;
  }
  static Context withTimeout(const Context& parent, Clock::duration d) {
    return withDeadline(parent, Clock::now() + d);
  }

  void cancel() const {
    if (state_) state_->cancelled.store(true, std::memory_order_release);
  }

  // True while neither this context nor a parent has been cancelled or
  // passed its deadline.
  bool alive() const { return err().has_value(); }
  bool ended() const { return !alive(); }

  // Sleeps for d, or less when the context ends first; true when the whole
  // time passed with the context still alive. Cancellation is noticed
  // within a few milliseconds, a deadline at once.
  bool sleepFor(Clock::duration d) const {
    const auto until = Clock::now() + d;
    for (;;) {
      if (ended()) return false;
      auto now = Clock::now();
      if (now >= until) return true;
      auto stop = until;
      if (auto dl = deadline(); dl && *dl < stop) stop = *dl;
      std::this_thread::sleep_for(std::min<Clock::duration>(stop - now, std::chrono::milliseconds(10)));
    }
  }

  // Empty while the context is live; otherwise why it ended.
  std::expected<void, Error> err() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load(std::memory_order_acquire)) return fail("cancelled");
      if (s->deadline && Clock::now() >= *s->deadline) return fail("the time allowed ran out");
    }
    return {};
  }

  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> deadline() const {
    std::optional<Clock::time_point> best;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    }
    return best;
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qb
