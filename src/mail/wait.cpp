/*
 * Waits for a message that passes a filter by polling the message list. waitFor fixes a deadline,
 * then asks for mail after its cursor, with a hold chosen by waitSeconds, and moves the cursor
 * past each batch it has judged. The WaitFor methods only add the steady clock, and the other
 * helpers do the matching and the time arithmetic.
 */
#include "mail/wait.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/encoding.h"

namespace qb::mail {

namespace {

// Unicode case-insensitive substring test; an empty needle always matches.
bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return toLowerUnicode(haystack).find(toLowerUnicode(needle)) != std::string::npos;
}

}  // namespace

bool Filter::match(const mail::Message& m) const {
  if (!matchesText(m)) return false;
  if (CodesOnly && (!m.Codes || m.Codes->empty())) return false;
  if (LinksOnly && (!m.Links || m.Links->empty())) return false;
  // The caller's own test runs last, so it sees only messages that passed every other condition.
  if (Holds && !Holds(m)) return false;
  return true;
}

bool Filter::matchesText(const mail::Message& m) const {
  if (!FromHas.empty()) {
    std::string from = m.From;
    // The space keeps a match from running from the end of one sender into the start of the other.
    from += ' ';
    from += m.MailFrom;
    if (!contains(from, FromHas)) return false;
  }
  if (!contains(m.To, ToHas)) return false;
  return contains(m.Subject, SubjectHas);
}

MonotonicTime deadlineAfter(MonotonicTime now, std::chrono::nanoseconds d) {
  using Dur = MonotonicTime::duration;
  static_assert(std::is_same_v<Dur, std::chrono::nanoseconds>);
  const Dur at = now.time_since_epoch();
  // Compares against the limit less d, because the sum itself could overflow. With a range of -10
  // to 10, now at 8 and d of 5, 8 is above 10 - 5 and the result is held at the end.
  if (d.count() > 0 && at > Dur::max() - d) return MonotonicTime::max();
  if (d.count() < 0 && at < Dur::min() - d) return MonotonicTime::min();
  return now + d;
}

std::chrono::nanoseconds remainingUntil(MonotonicTime deadline, MonotonicTime now) {
  using D = std::chrono::nanoseconds;
  const D a = deadline.time_since_epoch();
  const D b = now.time_since_epoch();
  // Taking away a negative now adds to the deadline, so only that sign can pass the top end.
  if (b.count() < 0 && a > D::max() + b) return D::max();
  if (b.count() > 0 && a < D::min() + b) return D::min();
  return a - b;
}

std::int64_t waitSeconds(std::chrono::nanoseconds remaining) {
  double secs = std::trunc(std::chrono::duration<double>(remaining).count());
  // 200 s left asks for 110, 59.9 s for 59 and 0.4 s for 1.
  if (secs > static_cast<double>(kMaxWaitSeconds)) return kMaxWaitSeconds;
  if (secs <= 0) return 1;
  return static_cast<std::int64_t>(secs);
}

Result<std::string> Client::Cursor(const Context& ctx) const {
  auto list = Messages(ctx, "", 1, 0);
  if (!list) return fail(list.error());
  if (*list && !(*list)->empty()) return (*list)->front().ID;
  // Stands for a mailbox without mail, since an empty string already tells waitFor to look the
  // cursor up.
  return std::string("beginning");
}

Result<mail::Message> waitFor(const Client& c, const Context& ctx, std::string_view after,
                              std::chrono::nanoseconds timeout, const Filter& f, const MonotonicClock& now,
                              const WaitProgress& progress, WaitSeen* seen) {
  std::string cursor(after);
  if (cursor.empty()) {
    auto newest = c.Cursor(ctx);
    if (!newest) return fail(newest.error());
    cursor = std::move(*newest);
  }
  if (cursor == "beginning") cursor.clear();
  WaitSeen local;
  if (seen == nullptr) seen = &local;
  *seen = WaitSeen{cursor, 0, 0};
  // Taken after the cursor look-up, so that look-up does not eat into the wait.
  const MonotonicTime deadline = deadlineAfter(now(), timeout);
  for (;;) {
    auto left = remainingUntil(deadline, now());
    if (left.count() <= 0) return fail(ErrWaitTimedOut);
    if (progress) progress(left);
    auto list = c.Messages(ctx, cursor, 0, waitSeconds(left));
    if (!list) return fail(list.error());
    if (!*list || (*list)->empty()) continue;
    const auto& msgs = **list;
    // Listings are newest first: the oldest new match is the one waited for.
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      // The list entry only decides the match; the message returned is fetched by its ID. A match
      // is not counted in seen.
      if (f.match(*it)) return c.Message(ctx, it->ID, false);
      ++seen->arrived;
      if (f.matchesText(*it)) ++seen->matched;
    }
    // Moves on only once the whole batch was judged, so the next poll asks for mail newer than all
    // of it.
    cursor = msgs.front().ID;
  }
}

Result<mail::Message> Client::WaitFor(const Context& ctx, std::string_view after, std::chrono::nanoseconds timeout,
                                      const Filter& f) const {
  return waitFor(*this, ctx, after, timeout, f, [] { return std::chrono::steady_clock::now(); });
}

Result<mail::Message> Client::WaitFor(const Context& ctx, std::string_view after, std::chrono::nanoseconds timeout,
                                      const Filter& f, const WaitProgress& progress, WaitSeen* seen) const {
  return waitFor(
      *this, ctx, after, timeout, f, [] { return std::chrono::steady_clock::now(); }, progress, seen);
}

}  // namespace qb::mail
