// Reads one of the protocol vector files.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace qb::nostr::test {

inline nlohmann::json loadVectors(const std::string& name) {
  std::ifstream in(std::string(QB_VECTORS_DIR) + "/" + name);
  return nlohmann::json::parse(in);
}

}  // namespace qb::nostr::test
