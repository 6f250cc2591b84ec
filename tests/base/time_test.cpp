/*
 * Checks that Time reads and writes RFC 3339 text. The offset survives a round trip, the zero
 * value is year 1, and near misses of the format are refused.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Time, ParseAndFormatKeepOffsetAndNeededDigits) {
  // Trailing zeros of the fraction are dropped and +00:00 is written as Z. The 1969 case lies 0.75
  // s before the epoch, so rounding towards zero would give the wrong second.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-12-15T10:20:30Z", "2026-12-15T10:20:30Z"},
      {"2026-12-15T10:20:30.500Z", "2026-12-15T10:20:30.5Z"},
      {"2026-12-15T10:20:30.123456789+02:00", "2026-12-15T10:20:30.123456789+02:00"},
      {"2026-12-15T10:20:30.000000000Z", "2026-12-15T10:20:30Z"},
      {"2026-12-15T10:20:30+00:00", "2026-12-15T10:20:30Z"},
      {"2026-12-15T00:20:30-05:30", "2026-12-15T00:20:30-05:30"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->format(), c.out);
  }
  // Different offsets, one instant: 12:20:30 at +02:00 is 10:20:30 UTC.
  EXPECT_EQ(Time::parse("2026-12-15T12:20:30+02:00")->unix(), Time::parse("2026-12-15T10:20:30Z")->unix());
}

TEST(Time, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.isZero());
  EXPECT_EQ(t.format(), "0001-01-01T00:00:00Z");
}

TEST(Time, RejectsWhatIsNotRfc3339) {
  // Includes a leap day in a common year, hour 24, a point without digits and an offset without
  // its colon.
  for (const char* bad : {"", "2026-12-15", "2026-12-15 10:20:30Z", "2026-12-15T10:20:30", "2026-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T10:20:30.Z",
                          "2026-12-15T10:20:30+0200", "2026-12-15T10:20:30Zjunk", "26-12-15T10:20:30Z"}) {
    EXPECT_FALSE(Time::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace qb
