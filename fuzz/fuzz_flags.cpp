// The flag parser over any argument list (arguments separated by NUL bytes),
// with one flag of every kind: it either hands back the positional arguments,
// which are then a tail of the list, or says how the run ends.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "fuzz/fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) args.clear();

  cli::FlagSet fs("fuzz");
  auto s = fs.stringFlag("from", "", "sender");
  auto i = fs.intFlag("ttl", 24, "hours");
  auto u = fs.uintFlag("per-day", 0, "sats");
  auto b = fs.boolFlag("html", false, "html body");
  auto m = fs.multiFlag("to", "recipient");
  std::ostringstream err;
  auto status = fs.parse(args, err);
  if (status) {
    if (*status != 0 && *status != 2) fuzz::broken("unexpected exit status");
    if (err.str().empty()) fuzz::broken("run ends without a word");
    return 0;
  }
  if (!err.str().empty()) fuzz::broken("success wrote to standard error", err.str());
  const auto& rest = fs.args();
  if (rest.size() > args.size()) fuzz::broken("more positional arguments than arguments");
  for (std::size_t k = 0; k < rest.size(); ++k)
    if (rest[k] != args[args.size() - rest.size() + k]) fuzz::broken("positional arguments are not a tail");
  (void)s->size();
  (void)*i;
  (void)*u;
  (void)*b;
  (void)m->size();
  (void)fs.usage();
  return 0;
}
