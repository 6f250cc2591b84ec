// JSON as quillbox writes and reads it.
//
// Writing: record fields in declaration order, map keys in byte order, "<" ">"
// "&" U+2028 U+2029 as \u escapes, invalid UTF-8 as \ufffd, compact or
// re-indented. Reading: member names matched exactly first, then without
// regard to letter case; unknown members ignored; missing members leave the
// field alone; null leaves a value field alone and resets an optional, list
// or map; a member of the wrong type is an error, but the other members are
// still filled and the first such error is reported.
//
// A record declares its fields once, in a static json_fields() function, and
// both directions walk that declaration:
//
//   struct Link {
//     std::string URL;
//     bool Action = false;
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("url", &Link::URL), json::field("action", &Link::Action)};
//     }
//   };
//
// Supported field types: std::string, bool, std::int64_t, std::uint64_t,
// Time, records, std::optional<T> (null when empty), std::vector<T> (always an
// array), std::optional<std::vector<T>> (null when absent, [] when empty),
// std::map<std::string, T> and std::optional of it, and json::Raw.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace qb::json {

// ---------------------------------------------------------------- writing

// Which characters a string literal escapes besides '"', '\\' and controls.
enum class Escape {
  Html,     // also < > & U+2028 U+2029, and invalid UTF-8 as \ufffd
  Minimal,  // nothing else: every other byte verbatim (the NIP-01 id form)
};

// Appends s as a JSON string literal.
void appendString(std::string& out, std::string_view s, Escape escape = Escape::Html);
inline std::string quoteString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// Re-indents compact JSON: one member per line, `indent` per level, ": "
// after keys, empty containers as {} and [].
std::string indent(std::string_view compact, std::string_view indent);

enum class Omit { Never, Empty };

template <class C, class M>
struct Field {
  const char* key;
  M C::*member;
  Omit omit;
};

template <class C, class M>
constexpr Field<C, M> field(const char* key, M C::*member, Omit omit = Omit::Never) {
  return Field<C, M>{key, member, omit};
}

// A member kept as parsed JSON (read) or written back as JSON (write).
struct Raw {
  nlohmann::ordered_json value;  // discarded() when absent
  bool present() const { return !value.is_discarded(); }
  Raw() : value(nlohmann::ordered_json::value_t::discarded) {}
};

template <class T>
concept Record = requires {
  T::json_fields();
};

// A value written as a JSON string through its own format/parse pair, found
// by argument lookup: toText(v) gives the text, fromText(text, v) reads it
// (a type decides itself what a text it does not know becomes).
template <class T>
concept Text = requires(const T& c, T& m, std::string_view s) {
  { toText(c) } -> std::convertible_to<std::string_view>;
  fromText(s, m);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

void writeRaw(std::string& out, const nlohmann::ordered_json& v);

template <class T>
void write(std::string& out, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_integral_v<T>) return v == 0;
  else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    // An optional list or map that holds an empty one is still "empty".
    using Inner = typename T::value_type;
    if constexpr (IsVector<Inner>::value || IsMap<Inner>::value) return v->empty();
    else return false;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Raw>) return !v.present();
  else return false;  // records and times are never empty
}

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    appendString(out, v.format());
  } else if constexpr (Text<T>) {
    appendString(out, std::string(toText(v)));
  } else if constexpr (IsOptional<T>::value) {
    if (v) write(out, *v);
    else out += "null";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      write(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map iterates in byte order
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      write(out, e);
    }
    out += '}';
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.present()) writeRaw(out, v.value);
    else out += "null";
  } else {
    static_assert(Record<T>, "type has no JSON form");
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& member = v.*(fd.member);
            if (fd.omit == Omit::Empty && isEmpty(member)) return;
            if (!first) out += ',';
            first = false;
            appendString(out, fd.key);
            out += ':';
            write(out, member);
          };
          (void)one;  // records without fields
          (one(f), ...);
        },
        T::json_fields());
    out += '}';
  }
}

// Compact JSON text of v.
template <class T>
std::string encode(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// Indented JSON text of v, no trailing newline.
template <class T>
std::string encodeIndent(const T& v, std::string_view ind) {
  return indent(encode(v), ind);
}

// ---------------------------------------------------------------- reading

using Value = nlohmann::ordered_json;

// Every document read is refused past this many nested arrays and objects,
// while it is parsed: deeper than any real answer, and shallow enough that
// copying or writing a parsed value never exhausts the stack.
inline constexpr int kMaxDepth = 512;

struct ParseOptions {
  // Parse the first value and ignore whatever follows it.
  bool firstOnly = false;
  // Refuse an object that gives a member twice, in any letter case. The
  // reader matches names without regard to case, so such a document has two
  // readings; a file quillbox wrote itself never has one.
  bool uniqueMembers = false;
};

// Parses one whole document. Invalid UTF-8 and lone surrogate escapes inside
// strings become U+FFFD; anything but white space after the value is an error.
// Time and memory are linear in the size of the text. A member given twice
// (same bytes) keeps its first place and its last value.
Result<Value> parse(std::string_view text, const ParseOptions& opts = {});
// Parses the first value and ignores whatever follows it.
inline Result<Value> parseFirst(std::string_view text) { return parse(text, ParseOptions{.firstOnly = true}); }

// Collects the first wrong-type error while the rest of a document is read.
struct Reader {
  std::optional<Error> first;
  void typeError(const Value& got, std::string_view path, std::string_view want);
};

const Value* findMember(const Value& obj, std::string_view key);
// What a value is, in words: "text", "the number 3.5", "a list", ...
std::string describeValue(const Value& v);
std::string childPath(std::string_view parent, std::string_view key);

template <class T>
void read(Reader& r, const Value& v, T& out, std::string_view path);

template <class T>
constexpr std::string_view wantName() {
  if constexpr (std::is_same_v<T, std::string> || Text<T>) return "text";
  else if constexpr (std::is_same_v<T, bool>) return "true or false";
  else if constexpr (std::is_unsigned_v<T>) return "a whole number of 0 or more";
  else if constexpr (std::is_integral_v<T>) return "a whole number in range";
  else if constexpr (std::is_same_v<T, Time>) return "a time";
  else if constexpr (IsVector<T>::value) return "a list";
  else return "an object";
}

template <class T>
void read(Reader& r, const Value& v, T& out, std::string_view path) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    read(r, v, *out, path);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.value = v;
  } else if (v.is_null()) {
    // null leaves a value alone, and empties lists and maps (null is how a
    // peer writes an empty one).
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    return;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return r.typeError(v, path, wantName<T>());
    out = v.template get_ref<const std::string&>();
  } else if constexpr (Text<T>) {
    if (!v.is_string()) return r.typeError(v, path, wantName<T>());
    fromText(v.template get_ref<const std::string&>(), out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return r.typeError(v, path, wantName<T>());
    out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return r.typeError(v, path, wantName<T>());
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto s = v.template get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return r.typeError(v, path, wantName<T>());
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return r.typeError(v, path, wantName<T>());
      }
      out = static_cast<T>(s);
    } else {
      return r.typeError(v, path, wantName<T>());
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) return r.typeError(v, path, wantName<T>());
    auto t = Time::parse(v.template get_ref<const std::string&>());
    if (!t) {
      if (!r.first) r.first = t.error();
      return;
    }
    out = *t;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return r.typeError(v, path, wantName<T>());
    out.clear();
    out.resize(v.size());
    std::size_t i = 0;
    for (const auto& e : v) read(r, e, out[i++], path);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return r.typeError(v, path, wantName<T>());
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) read(r, it.value(), out[it.key()], path);
  } else {
    static_assert(Record<T>, "type has no JSON form");
    if (!v.is_object()) return r.typeError(v, path, wantName<T>());
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (const Value* m = findMember(v, fd.key)) read(r, *m, out.*(fd.member), childPath(path, fd.key));
          };
          (void)one;  // records without fields
          (one(f), ...);
        },
        T::json_fields());
  }
}

// Fills out from a parsed value; returns the first wrong-type error.
template <class T>
Status decodeValue(const Value& v, T& out) {
  Reader r;
  read(r, v, out, "");
  if (r.first) return std::unexpected(*r.first);
  return {};
}

// Parses text and fills out. A syntax error leaves out untouched.
template <class T>
Status decode(std::string_view text, T& out, const ParseOptions& opts = {}) {
  auto v = parse(text, opts);
  if (!v) return std::unexpected(v.error());
  return decodeValue(*v, out);
}

// Like decode, but reads only the first JSON value of the text.
template <class T>
Status decodeFirst(std::string_view text, T& out) {
  auto v = parseFirst(text);
  if (!v) return std::unexpected(v.error());
  return decodeValue(*v, out);
}

}  // namespace qb::json
