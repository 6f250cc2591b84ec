// Waiting for mail: the pieces of WaitFor that tests drive directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mail/client.h"

namespace qb::mail {

// The one error of a wait that ran out of time.
inline const Error ErrWaitTimedOut{"timed out waiting for mail"};

// The longest hold asked of the service; the transport's own time-out is above it.
inline constexpr std::int64_t kMaxWaitSeconds = 110;

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

// now + d, held at the ends of the clock's range instead of wrapping.
MonotonicTime deadlineAfter(MonotonicTime now, std::chrono::nanoseconds d);
// deadline - now, held at the ends of the duration's range.
std::chrono::nanoseconds remainingUntil(MonotonicTime deadline, MonotonicTime now);
// The hold to ask for with this much time left: whole seconds, truncated,
// at most kMaxWaitSeconds and at least 1.
std::int64_t waitSeconds(std::chrono::nanoseconds remaining);

// WaitFor with the monotonic clock supplied by the caller; progress, when
// set, hears the time left before each poll; seen, when set, learns what the
// wait passed over.
Result<mail::Message> waitFor(const Client& c, const Context& ctx, std::string_view after,
                              std::chrono::nanoseconds timeout, const Filter& f, const MonotonicClock& now,
                              const WaitProgress& progress = {}, WaitSeen* seen = nullptr);

}  // namespace qb::mail
