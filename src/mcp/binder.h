// Tools as typed handlers: a handler takes its arguments as a record and
// answers with a result record and a short text. The input schema is derived
// from the argument record's fields plus the tool's help rows (description,
// bounds, required), the output schema from the result record's fields (a
// member never left out is required), so neither is written by hand.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "mcp/server.h"

namespace qb::mcp {

// The largest whole number a JSON double holds exactly: the ceiling for any
// integer argument without a smaller one of its own, so that a value the
// schema check lets through always converts without loss.
inline constexpr std::int64_t kMaxJsonInteger = std::int64_t{1} << 53;

// One argument's help row.
struct ArgHelp {
  std::string_view key;
  std::string_view help;
  bool required = false;
  bool nonEmpty = false;  // a string of at least one character; a list of at least one such string
  std::int64_t min = 0;   // integers
  std::int64_t max = kMaxJsonInteger;
};

// The schema of a value of type T as json::encode writes it.
template <class T>
Json schemaOf() {
  using namespace json;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Time> || Text<T>) {
    return Json{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return Json{{"type", "integer"}};
  } else if constexpr (IsOptional<T>::value) {
    Json s = schemaOf<typename T::value_type>();
    s["type"] = Json::array({s["type"], "null"});
    return s;
  } else if constexpr (IsVector<T>::value) {
    return Json{{"type", "array"}, {"items", schemaOf<typename T::value_type>()}};
  } else if constexpr (IsMap<T>::value) {
    return Json{{"type", "object"}, {"additionalProperties", schemaOf<typename T::mapped_type>()}};
  } else if constexpr (std::is_same_v<T, Raw>) {
    return Json::object();  // anything
  } else {
    static_assert(Record<T>, "type has no JSON form");
    Json props = Json::object(), required = Json::array();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            using M = std::remove_cvref_t<decltype(std::declval<T>().*(fd.member))>;
            props[fd.key] = schemaOf<M>();
            if (fd.omit == Omit::Never) required.push_back(fd.key);
          };
          (void)one;
          (one(f), ...);
        },
        T::json_fields());
    Json s{{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
  }
}

namespace detail {
const ArgHelp* findHelp(const std::vector<ArgHelp>& rows, std::string_view key);
// Bounds, non-emptiness and the description (with the default a number
// has) of one argument, added to its type.
void describe(Json& schema, const ArgHelp& row, const json::Value& def);
}  // namespace detail

// The input schema of argument record In: every field an argument, described
// by its help row (a field without one is a fault of the table, caught by
// the tests), no other argument allowed.
template <class In>
Json inputSchema(const std::vector<ArgHelp>& rows) {
  Json props = Json::object(), required = Json::array();
  const json::Value defaults = json::toValue(In{});
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using M = std::remove_cvref_t<decltype(std::declval<In>().*(fd.member))>;
          Json s = schemaOf<M>();
          if (const ArgHelp* row = detail::findHelp(rows, fd.key)) {
            detail::describe(s, *row, defaults.value(fd.key, json::Value()));
            if (row->required) required.push_back(fd.key);
          }
          props[fd.key] = std::move(s);
        };
        (void)one;
        (one(f), ...);
      },
      In::json_fields());
  Json s{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return s;
}

// Checked arguments as their record reads them: a whole number written as a
// float ("3.0", which the schema check lets through) becomes the integer.
Json normalizedArguments(const Json& arguments);

// What a handler answers: the short text and the result record.
template <class Out>
struct Answer {
  std::string text;
  Out value;
};

struct Hints {
  bool readOnly = false, destructive = false, idempotent = false, openWorld = false;
};

struct ToolDecl {
  std::string name;
  std::string title;
  std::string description;
  Hints hints;
  std::vector<ArgHelp> args;
  // A failure shows the service's answer before the error line, as the
  // command does; the wait tools, like their commands, show the error alone.
  bool serviceBodyOnError = true;
};

// What the command prints for the failure: the service's answer (on its
// standard output) when there is one, then the error line.
ToolResult failure(const Error& err, bool withBody = true);

Json annotations(const Hints& h);

template <class In, class Out>
Tool bind(ToolDecl decl, std::function<Result<Answer<Out>>(const CallContext&, const In&)> handler) {
  Tool t{decl.name, decl.title, decl.description, inputSchema<In>(decl.args), schemaOf<Out>(), annotations(decl.hints),
         nullptr};
  t.run = [handler = std::move(handler), withBody = decl.serviceBodyOnError](const CallContext& cc,
                                                                             const Json& arguments) {
    In in{};
    if (auto s = json::decodeValue(normalizedArguments(arguments), in); !s) return failure(s.error(), false);
    auto r = handler(cc, in);
    if (!r) return failure(r.error(), withBody);
    return ToolResult{std::move(r->text), json::toValue(r->value), false};
  };
  return t;
}

// A handler that may answer before its work is done (a payment waiting for
// the person's word, a refusal of the gate): it gets the checked arguments as
// they came too, and answers a ToolResult of its own or its record.
template <class Out>
using Outcome = std::variant<Answer<Out>, ToolResult>;

template <class In, class Out>
Tool bindGated(ToolDecl decl,
               std::function<Result<Outcome<Out>>(const CallContext&, const In&, const Json& arguments)> handler) {
  Tool t{decl.name, decl.title, decl.description, inputSchema<In>(decl.args), schemaOf<Out>(), annotations(decl.hints),
         nullptr};
  t.run = [handler = std::move(handler), withBody = decl.serviceBodyOnError](const CallContext& cc,
                                                                             const Json& arguments) {
    In in{};
    Json normal = normalizedArguments(arguments);
    if (auto s = json::decodeValue(normal, in); !s) return failure(s.error(), false);
    auto r = handler(cc, in, normal);
    if (!r) return failure(r.error(), withBody);
    if (auto* now = std::get_if<ToolResult>(&*r)) return std::move(*now);
    auto& a = std::get<Answer<Out>>(*r);
    return ToolResult{std::move(a.text), json::toValue(a.value), false};
  };
  return t;
}

}  // namespace qb::mcp
