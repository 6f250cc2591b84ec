// Request bodies that are maps on the wire. Their fields are declared in the
// byte order of their keys, so they encode exactly as sorted maps would.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace qb::mail {

struct NameBody {
  std::string name;
  static constexpr auto json_fields() { return std::tuple{json::field("name", &NameBody::name)}; }
};

struct AliasBody {
  std::string allow_from;
  std::string label;
  std::int64_t ttl_hours = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("allow_from", &AliasBody::allow_from), json::field("label", &AliasBody::label),
                      json::field("ttl_hours", &AliasBody::ttl_hours)};
  }
};

struct LightningBody {
  std::string address;
  static constexpr auto json_fields() { return std::tuple{json::field("address", &LightningBody::address)}; }
};

struct StorageBody {
  std::int64_t days = 0;
  std::int64_t months = 0;
  std::string payment_id;
  static constexpr auto json_fields() {
    return std::tuple{json::field("days", &StorageBody::days), json::field("months", &StorageBody::months),
                      json::field("payment_id", &StorageBody::payment_id)};
  }
};

}  // namespace qb::mail
