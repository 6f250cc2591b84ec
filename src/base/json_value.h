// Records as parsed JSON values, for layers that build their messages as
// values (the protocol server's answers) rather than as text.
#pragma once

#include "base/json.h"

namespace qb::json {

// ---------------------------------------------------------------- values

// v as a parsed value holding what encode(v) writes (same keys, order and
// left-out members), for layers that build their messages as values.
template <class T>
Value toValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return Value(v.format());
  } else if constexpr (Text<T>) {
    return Value(std::string(toText(v)));
  } else if constexpr (IsOptional<T>::value) {
    return v ? toValue(*v) : Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(toValue(e));
    return out;
  } else if constexpr (IsMap<T>::value) {
    Value out = Value::object();
    for (const auto& [k, e] : v) out[k] = toValue(e);
    return out;
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.present() ? v.value : Value(nullptr);
  } else {
    static_assert(Record<T>, "type has no JSON form");
    Value out = Value::object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& member = v.*(fd.member);
            if (fd.omit == Omit::Empty && isEmpty(member)) return;
            out[fd.key] = toValue(member);
          };
          (void)one;  // records without fields
          (one(f), ...);
        },
        T::json_fields());
    return out;
  }
}

}  // namespace qb::json
