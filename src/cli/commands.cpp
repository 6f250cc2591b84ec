#include "cli/commands.h"

#include <iostream>
#include <sstream>

#include "cli/output.h"

namespace qb::cli {

const Command* findCommand(std::span<const Command> table, std::string_view word) {
  for (const auto& c : table)
    if (c.word == word) return &c;
  return nullptr;
}

std::vector<std::string> parseFlags(FlagSet& fs, Args args) {
  std::ostringstream err;
  auto end = fs.parse(args, err);
  writeErr(err.str());
  if (end) exitWith(*end);
  return fs.args();
}

}  // namespace qb::cli
