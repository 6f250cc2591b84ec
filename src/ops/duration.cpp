/*
 * Converts between typed durations and seconds: parsing walks the text once, adding up number and
 * unit pairs, and formatting splits a count into hours, minutes and seconds.
 */
#include "ops/duration.h"

#include <cstdint>
#include <string>

namespace qb::ops {

namespace {
constexpr std::int64_t kMaxSeconds = 366LL * 24 * 3600;
}

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t i = 0;
  bool bare = true;
  while (i < text.size()) {
    std::int64_t n = 0;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + (text[i] - '0');
      // Checked at each digit, so a long run of digits is refused before n can overflow, and n *
      // unit below fits too.
      if (n > kMaxSeconds) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;  // a unit without a number
    std::int64_t unit = 1;
    if (i < text.size()) {
      switch (text[i]) {
        case 'd': unit = 86400; break;
        case 'h': unit = 3600; break;
        case 'm': unit = 60; break;
        case 's': unit = 1; break;
        default: return std::nullopt;
      }
      ++i;
      bare = false;
    } else if (!bare || start != 0) {
      return std::nullopt;  // "1h30": the last part needs its unit too
    }
    // Parts add up in any order, so 30m1h gives 1800 + 3600 = 5400.
    total += n * unit;
    if (total > kMaxSeconds) return std::nullopt;
  }
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(total);
}

std::string formatDuration(std::chrono::seconds d) {
  std::int64_t s = d.count();
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s % 3600 >= 60) out += std::to_string(s % 3600 / 60) + "m";
  // Zero seconds are left out, as in 5400 giving 1h30m, unless nothing else was written: 0 gives
  // 0s.
  if (s % 60 != 0 || out.empty()) out += std::to_string(s % 60) + "s";
  return out;
}

}  // namespace qb::ops
