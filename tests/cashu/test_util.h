// Shared bits of the ecash tests: vector files and hex literals.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace qb::cashu::testing {

inline nlohmann::json loadVectors(const std::string& name) {
  std::ifstream f(std::string(QB_VECTORS_DIR) + "/" + name);
  if (!f) {
    ADD_FAILURE() << "cannot open vector file " << name;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(f);
}

// Hex that the test itself writes; a typo is a test bug, so fail loudly.
inline Bytes unhex(std::string_view h) {
  auto b = hexDecode(h);
  if (!b) {
    ADD_FAILURE() << "bad hex in test: " << h;
    return {};
  }
  return *b;
}

inline std::string bytesToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace qb::cashu::testing
