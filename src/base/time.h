// RFC 3339 times as the mail service sends them: the zone offset they were
// read in is kept, and printing uses only the fractional digits needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z, which a reply without the field gives.
  Time() = default;
  static Time fromUnix(std::int64_t sec, std::int32_t nsec = 0, std::int32_t offsetSec = 0);

  // Strict RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
  static Result<Time> parse(std::string_view s);
  std::string format() const;

  bool isZero() const { return unix_ == kZeroUnix && nsec_ == 0; }
  std::int64_t unix() const { return unix_; }
  std::int32_t nanos() const { return nsec_; }
  std::int32_t offset() const { return offset_; }
  bool operator==(const Time& o) const = default;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t unix_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace qb
