/*
 * Turns JSON text into a value tree and writes trees back as text, and supplies the name lookup
 * and error wording that typed reading relies on. Text passes through sanitize first, then
 * nlohmann's tokenizer feeds Builder, which assembles the tree on its own stack and keeps the
 * first error it meets. Each container is closed and handed to its parent, so the finished
 * document ends up in root. Writing goes the other way through writeRaw and appendString, and
 * indent reshapes text that is already JSON. Name folding appears in both foldName and equalFold,
 * and the two must agree for the duplicate check to match what findMember accepts.
 */
#include "base/json.h"

#include <algorithm>
#include <cstdint>

namespace qb::json {

// Bytes that need no escape are not copied one at a time: start marks the beginning of the pending
// run, and flush appends everything from there up to i. Each escape must therefore flush before
// writing and then move start past the input it replaced, or text would be lost or repeated.
void appendString(std::string& out, std::string_view s, Escape escape) {
  const bool html = escape == Escape::Html;
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'))) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      start = ++i;
      continue;
    }
    // Minimal passes bytes from 0x80 up through unchecked, so invalid UTF-8 stays in the output as
    // it came.
    if (!html) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    // The length tells a bad byte from a genuine U+FFFD, which takes three bytes in UTF-8 and is
    // copied like other text.
    if (r.cp == 0xFFFD && r.len == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      flush();
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.len;
      start = i;
      continue;
    }
    i += r.len;
  }
  flush();
  out += '"';
}

// Works on characters without parsing, so the input should already be valid JSON. White space
// outside strings is dropped and laid out anew. With two spaces as ind, {"a":[]} becomes an
// opening brace, a line holding "a": [] indented by two, and a closing brace on its own line.
std::string indent(std::string_view src, std::string_view ind) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    for (int d = 0; d < depth; ++d) out += ind;
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied with it, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < src.size()) out += src[++i];
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[': {
        // Looks past white space for the matching closer, so an empty container stays on one line
        // and leaves depth unchanged.
        std::size_t j = i + 1;
        while (j < src.size() && (src[j] == ' ' || src[j] == '\t' || src[j] == '\n' || src[j] == '\r')) ++j;
        char close = c == '{' ? '}' : ']';
        if (j < src.size() && src[j] == close) {
          out += c;
          out += close;
          i = j;
        } else {
          out += c;
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // Depth drops before the line break so that the closer lines up with the line that opened
        // the container.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

// Recurses once per nesting level. Values from parse are bounded by kMaxDepth; a tree built
// elsewhere has no such limit here.
void writeRaw(std::string& out, const nlohmann::ordered_json& v) {
  using VT = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case VT::null:
    case VT::discarded: out += "null"; break;
    case VT::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case VT::string: appendString(out, v.get_ref<const std::string&>()); break;
    case VT::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeRaw(out, e);
      }
      out += ']';
      break;
    }
    case VT::object: {
      // Keys in byte order, as every map is written.
      std::map<std::string, const nlohmann::ordered_json*> sorted;
      // The map holds pointers into v, so sorting the names copies no member values.
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      out += '{';
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ',';
        first = false;
        appendString(out, k);
        out += ':';
        writeRaw(out, *e);
      }
      out += '}';
      break;
    }
    default: out += v.dump();  // numbers: nlohmann prints the shortest round-tripping form
  }
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits starting at index at, so "00e9" gives 233. Returns -1 when the text ends
// too soon or a character is not a hex digit, a result no valid escape can produce.
int readHex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hexDigit(s[at + k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// nlohmann refuses a whole document for one bad byte or lone surrogate inside
// a string; the decoder must instead read them as U+FFFD. Outside strings the
// text is left alone so syntax errors stay syntax errors.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (c == '"') inString = true;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += '"';
      ++i;
    } else if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'u') {
        int u = readHex4(s, i + 2);
        if (u >= 0xD800 && u <= 0xDBFF) {
          int lo = -1;
          if (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') lo = readHex4(s, i + 8);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
      }
      out += '\\';
      ++i;
      if (i < s.size()) out += s[i++];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      Rune r = decodeRune(s.substr(i));
      if (r.cp == 0xFFFD && r.len == 1) out += "\xEF\xBF\xBD";
      else out.append(s.substr(i, r.len));
      i += r.len;
    }
  }
  return out;
}

Error syntaxError(const std::exception& e) {
  std::string what = e.what();
  // Drop nlohmann's "[json.exception.parse_error.101] " tag.
  if (auto p = what.find("] "); p != std::string::npos && what.rfind("[json.exception", 0) == 0)
    what = what.substr(p + 2);
  return Error("json: " + what);
}

}  // namespace

namespace {

// Folds a member name for the duplicate check: ASCII letters directly, other
// names through their Unicode lower-case form, as findMember compares them.
std::string foldName(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return toLowerUnicode(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Builds the document from the tokenizer's events with an explicit stack, so
// neither nesting nor member count can make it recurse or go quadratic. The
// library's own builder inserts each object member with a linear search and
// grows the member vector by copying (its element's key is const, so it
// cannot move), which copies every deep member recursively.
class Builder {
 public:
  using Members = std::vector<std::pair<std::string, Value>>;

  // The tokenizer calls the methods below in document order; returning false from one of them
  // stops the parse.
  explicit Builder(bool uniqueMembers) : unique_(uniqueMembers) {}

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(Value::number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return add(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return add(Value(v)); }
  bool string(Value::string_t& s) { return add(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return fail("json: binary value"); }

  bool start_object(std::size_t) { return open(true); }
  bool key(Value::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  // The frame is popped before the object is added, so add sees the enclosing container, or an
  // empty stack for the outermost value.
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!dedupe(f.members)) return false;
    Value obj(Value::value_t::object);
    // nlohmann's ordered object derives from this vector. Appending through the base skips its
    // search for an existing name, which is sound only because dedupe has already settled repeated
    // names. The reserve below prevents regrowth, which would copy members.
    auto& vec = static_cast<std::vector<std::pair<const std::string, Value>>&>(obj.get_ref<Value::object_t&>());
    vec.reserve(f.members.size());
    for (auto& [k, v] : f.members)
      if (!v.is_discarded()) vec.emplace_back(std::move(k), std::move(v));
    return add(std::move(obj));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(f.array));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // An earlier error is kept, since the first one describes where reading went wrong.
    if (!error_) error_ = syntaxError(e);
    return false;
  }

  std::optional<Error> error_;
  Value root;

 private:
  // One container still open. Only members or array is used, depending on object; key holds the
  // name from key() until the member's value is complete, however deeply that value nests.
  struct Frame {
    bool object = false;
    Members members;
    std::string key;
    Value array = Value(Value::value_t::array);
  };

  bool fail(std::string text) {
    if (!error_) error_ = Error(std::move(text));
    return false;
  }

  bool open(bool object) {
    // Tested before the push, so 512 open containers are accepted and the 513th is refused.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth))
      return fail(sprintf("json: nesting deeper than %d levels", kMaxDepth));
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }

  // Places a finished value in the innermost open container, or makes it the root when none is
  // open.
  bool add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.object) f.members.emplace_back(std::move(f.key), std::move(v));
    else f.array.get_ref<Value::array_t&>().push_back(std::move(v));
    return true;
  }

  // A name given twice keeps its first place and takes its last value (the
  // library's own reading); with unique_, a name given twice in any letter
  // case refuses the document. Sorting keeps this O(n log n) whatever the
  // names are, where a hash table could be flooded.
  bool dedupe(Members& m) {
    if (m.size() < 2) return true;
    // Indices are sorted instead of members, so m keeps its document order.
    std::vector<std::uint32_t> order(m.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (unique_) {
      std::vector<std::string> folded;
      folded.reserve(m.size());
      for (const auto& [k, v] : m) folded.push_back(foldName(k));
      // Ties broken by position: the order a stable sort gives, without
      // the temporary buffer clang warns about.
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return folded[a] < folded[b] || (folded[a] == folded[b] && a < b);
      });
      // Sorting puts equal folded names side by side, so comparing neighbours finds any repeat.
      for (std::size_t i = 1; i < order.size(); ++i)
        if (folded[order[i]] == folded[order[i - 1]])
          return fail("json: member " + quote(m[order[i]].first) + " appears more than once in one object");
      return true;
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return m[a].first < m[b].first || (m[a].first == m[b].first && a < b);
    });
    // Each pass handles one run of equal names, i to j. For {"a":1,"b":2,"a":3} the order is 0, 2,
    // 1: the first run moves 3 into member 0 and marks member 2 discarded. end_object then skips
    // it, leaving {"a":3,"b":2}.
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && m[order[j]].first == m[order[i]].first) ++j;
      if (j - i > 1) {
        m[order[i]].second = std::move(m[order[j - 1]].second);
        for (std::size_t k = i + 1; k < j; ++k) m[order[k]].second = Value(Value::value_t::discarded);
      }
      i = j;
    }
    return true;
  }

  bool unique_;
  std::vector<Frame> stack_;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& opts) {
  Builder b(opts.uniqueMembers);
  try {
    std::string clean = sanitize(text);
    // The last argument is the tokenizer's strict flag: when false, it does not require the input
    // to end after the first value.
    if (Value::sax_parse(clean, &b, nlohmann::json::input_format_t::json, !opts.firstOnly)) return std::move(b.root);
  } catch (const std::exception& e) {
    return fail(syntaxError(e));
  }
  // A refusal by Builder, such as excess depth or a repeated name, also makes sax_parse return
  // false, and its stored text is more precise than the fallback below.
  if (b.error_) return fail(*b.error_);
  return fail("json: syntax error");
}

std::string describeValue(const Value& v) {
  if (v.is_string()) return "text";
  if (v.is_boolean() || v.is_null()) return v.dump();
  if (v.is_number()) return "the number " + v.dump();
  if (v.is_array()) return "a list";
  return "an object";
}

// Later mismatches are ignored so that reading can go on while the first is reported, for example
// "json: field user.name holds a list, not text".
void Reader::typeError(const Value& got, std::string_view path, std::string_view want) {
  if (first) return;
  const std::string where = path.empty() ? "the value" : "field " + std::string(path);
  first = Error(sprintf("json: %s holds %s, not %.*s", where.c_str(), describeValue(got).c_str(),
                        static_cast<int>(want.size()), want.data()));
}

// An empty parent means the top level, where the key stands alone without a leading dot.
std::string childPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

static bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    bool same = true;
    for (std::size_t i = 0; i < a.size() && same; ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x += 32;
      if (y >= 'A' && y <= 'Z') y += 32;
      same = x == y;
    }
    if (same) return true;
  }
  // Non-ASCII member names: compare their Unicode lower-case forms.
  bool ascii = true;
  // For an ASCII first name the byte comparison above is final. Other names go on even when
  // lengths differ, because lower-casing can change how many bytes a character takes.
  for (char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return false;
  return toLowerUnicode(a) == toLowerUnicode(b);
}

// Returns a pointer into obj, or null when nothing matches, so obj must outlive its use. The scan
// does not stop at an exact match: looking up "url" in {"url":1,"URL":2} gives 2.
const Value* findMember(const Value& obj, std::string_view key) {
  // Members are applied in document order, so the last one that matches wins.
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key || equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

}  // namespace qb::json
