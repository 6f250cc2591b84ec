/*
 * Finishes the input schemas when tools are bound and, on each call, turns float arguments into
 * integers before decoding and shapes an error into a tool result, all without keeping state.
 */
#include "mcp/binder.h"

#include "mail/client.h"

namespace qb::mcp {

namespace detail {

const ArgHelp* findHelp(const std::vector<ArgHelp>& rows, std::string_view key) {
  for (const auto& r : rows)
    if (r.key == key) return &r;
  return nullptr;
}

void describe(Json& schema, const ArgHelp& row, const json::Value& def) {
  const std::string type = schema.value("type", "");
  if (type == "integer") {
    schema["minimum"] = row.min;
    schema["maximum"] = row.max;
  }
  if (row.nonEmpty && type == "string") schema["minLength"] = 1;
  if (row.nonEmpty && type == "array") {
    schema["items"]["minLength"] = 1;
    schema["minItems"] = 1;
  }
  std::string text(row.help);
  // A default of zero is left out of the text, while a default of 20 adds " (default 20)".
  if (def.is_number_integer() && def.get<std::int64_t>() != 0) text += " (default " + def.dump() + ")";
  schema["description"] = std::move(text);
}

}  // namespace detail

Json normalizedArguments(const Json& arguments) {
  Json a = arguments;
  // Only top-level members are converted, so 3.0 becomes 3; the finite check comes first because
  // casting an infinity or NaN to an integer is undefined.
  for (auto& [k, v] : a.items())
    if (v.is_number_float() && std::isfinite(v.get<double>())) v = static_cast<std::int64_t>(v.get<double>());
  return a;
}

ToolResult failure(const Error& err, bool withBody) {
  std::string text;
  if (const auto* api = err.find<mail::APIError>(); withBody && api != nullptr) text = api->Body + "\n";
  text += "quillbox: " + err.text();
  return ToolResult{std::move(text), std::nullopt, true};
}

Json annotations(const Hints& h) {
  return Json{{"readOnlyHint", h.readOnly},
              {"destructiveHint", h.destructive},
              {"idempotentHint", h.idempotent},
              {"openWorldHint", h.openWorld}};
}

}  // namespace qb::mcp
