/*
 * Converts between RFC 3339 text and Unix seconds with nanoseconds and a zone offset. Parsing
 * reads the fields left to right, checks their ranges, turns the date into a day number and
 * subtracts the offset; formatting adds the offset back and reverses the steps. Two helpers that
 * undo each other do the calendar arithmetic, so no system zone data is used.
 */
#include "base/time.h"

#include "base/encoding.h"

namespace qb {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February count to the
  // year before.
  y -= m <= 2;
  // The -399 makes the division round down for negative years, so yoe stays in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, and 29 February gives (153 * 11 + 2) / 5 + 28 =
  // 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01, so that date gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On an era's last day, 146096, the final term
  // turns 146000 into 145999, giving year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be in 1..12, so parse tests the month before it calls this.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

Time Time::fromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offsetSec) {
  Time t;
  t.unix_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSec;
  return t;
}

Result<Time> Time::parse(std::string_view s) {
  auto bad = [&] { return fail(sprintf("%s is not an RFC 3339 time", quote(s).c_str())); };
  std::size_t i = 0;
  // Reads exactly n digits and moves i only on success.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  // A mismatch leaves i in place, so alternatives can be tried one after another.
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day)) return bad();
  if (!lit('T') && !lit('t')) return bad();
  if (!digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') || !digits(2, second)) return bad();
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(year, month)) return bad();
  if (hour > 23 || minute > 59 || second > 59) return bad();
  std::int32_t nsec = 0;
  if (lit('.') || lit(',')) {
    std::size_t start = i;
    std::int64_t frac = 0;
    int used = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, not rounded; shorter fractions are padded
      // below, so .5 becomes 500000000.
      if (used < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++used;
      }
      ++i;
    }
    if (i == start) return bad();
    while (used < 9) {
      frac *= 10;
      ++used;
    }
    nsec = static_cast<std::int32_t>(frac);
  }
  std::int32_t offset = 0;
  if (lit('Z') || lit('z')) {
    offset = 0;
  } else {
    int sign = 0;
    if (lit('+')) sign = 1;
    else if (lit('-')) sign = -1;
    else return bad();
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  }
  if (i != s.size()) return bad();
  std::int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second;
  // 01:00 at +02:00 is 23:00 UTC on the previous day, hence the subtraction.
  return fromUnix(local - offset, nsec, offset);
}

std::string Time::format() const {
  std::int64_t local = unix_ + offset_;
  // Rounds down before 1970 too: local = -1 gives day -1 and second 86399, which is 23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = sprintf("%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                            static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                            static_cast<long long>(secs % 60));
  if (nsec_ != 0) {
    std::string frac = sprintf("%09d", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so the divisions see a positive number: -19800 gives -05:30.
    int o = offset_ < 0 ? -offset_ : offset_;
    out += sprintf("%c%02d:%02d", offset_ < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  }
  return out;
}

}  // namespace qb
