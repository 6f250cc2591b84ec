// The JSON reader on arbitrary text: every parse mode, and the round trip
// write(read(x)) reading back to the same text.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "fuzz/fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = json::parse(text);
  auto unique = json::parse(text, {.uniqueMembers = true});
  auto first = json::parseFirst(text);
  // A document that parses with unique members parses without the check.
  if (unique && !lenient) fuzz::broken("unique parse accepted what the lenient parse refused");
  if (lenient && !first) fuzz::broken("whole document parses, its first value does not");
  if (!lenient) return 0;

  std::string once;
  json::writeRaw(once, *lenient);
  auto again = json::parse(once);
  if (!again) fuzz::broken("written document does not read back", again.error().text());
  std::string twice;
  json::writeRaw(twice, *again);
  if (once != twice) fuzz::broken("round trip changed the document", once);
  auto indented = json::parse(json::indent(once, "  "));
  if (!indented || *indented != *again) fuzz::broken("indented document reads differently", once);
  return 0;
}
