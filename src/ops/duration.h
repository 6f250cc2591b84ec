// Durations as a person types them on the command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qb::ops {

// "90" (seconds), "90s", "10m", "2h", "7d", or parts run together ("1h30m"). Empty
// for anything else, for 0, and for more than a year.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// The shortest of those forms that gives d back: "10m", "1h30m", "45s".
std::string formatDuration(std::chrono::seconds d);

}  // namespace qb::ops
