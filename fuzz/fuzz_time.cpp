// RFC 3339 time parsing: a time that parses prints as a text that parses
// back to the same time, zone offset included.
#include <cstddef>
#include <cstdint>

#include "base/time.h"
#include "fuzz/fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = Time::parse(text);
  if (!t) return 0;
  std::string printed = t->format();
  auto back = Time::parse(printed);
  if (!back) fuzz::broken("printed time does not parse", printed);
  if (!(*back == *t)) fuzz::broken("time changed in a round trip", printed);
  if (back->format() != printed) fuzz::broken("printing is not stable", printed);
  return 0;
}
