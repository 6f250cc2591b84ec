// What the mint's source files (mint_service.cpp, mint_routes.cpp,
// mint_control.cpp) share beyond the class: reading members of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server.h"

namespace sandbox {

// The member as a string; null when absent or of another type.
inline const std::string* stringMember(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The member as an unsigned integer; nullopt when absent or of another type.
inline std::optional<std::uint64_t> unsignedMember(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace sandbox
