#include "cli/flags.h"

#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/encoding.h"
#include "ops/duration.h"

namespace qb::cli {
namespace {

// Why a number did not parse; the words are the ones users see after
// "invalid value ... for flag -x: ".
enum class NumError { None, Syntax, Range };

std::string_view numErrorText(NumError e) { return e == NumError::Range ? "value out of range" : "parse error"; }

template <class T>
struct Parsed {
  T value;
  NumError error;
};

// ASCII letters fold to lower case; anything else stays outside 'a'..'z'.
unsigned char lower(unsigned char c) { return c | ('x' - 'X'); }

// Underscores may only separate digits or follow a base prefix, and may not
// end the number: "1_000" and "0x_1f" yes; "_1", "1__0" and "1_" no. The
// caller has already checked that every other character is a digit of the
// base, so only where the underscores sit is left to judge.
bool underscoresPlaced(std::string_view s) {
  bool afterDigit = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    s.remove_prefix(2);
    afterDigit = true;
  }
  for (char c : s) {
    if (c == '_') {
      if (!afterDigit) return false;
      afterDigit = false;
    } else {
      afterDigit = true;
    }
  }
  return afterDigit;
}

// Unsigned 64-bit with the base taken from the prefix: "0x"/"0X" hex,
// "0o"/"0O" or a bare leading "0" octal, "0b"/"0B" binary, else decimal.
// Overflow is reported as soon as it happens, before later characters are
// looked at, so "99999999999999999999x" is out of range rather than malformed.
Parsed<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return {0, NumError::Syntax};
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = max / base + 1;  // smallest n with n*base > max
  bool underscores = false;
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = c - '0';
    } else if ('a' <= lower(c) && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return {0, NumError::Syntax};
    }
    if (d >= base) return {0, NumError::Syntax};
    if (n >= cutoff) return {max, NumError::Range};
    n *= base;
    const std::uint64_t sum = n + d;
    if (sum < n) return {max, NumError::Range};
    n = sum;
  }
  if (underscores && !underscoresPlaced(whole)) return {0, NumError::Syntax};
  return {n, NumError::None};
}

// Signed 64-bit: an optional "+" or "-", then what parseUint accepts.
Parsed<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return {0, NumError::Syntax};
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const Parsed<std::uint64_t> u = parseUint(s);
  if (u.error == NumError::Syntax) return {0, NumError::Syntax};
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (u.error == NumError::Range || (!negative && u.value >= cutoff) || (negative && u.value > cutoff)) {
    return {0, NumError::Range};
  }
  if (negative) return {static_cast<std::int64_t>(0 - u.value), NumError::None};
  return {static_cast<std::int64_t>(u.value), NumError::None};
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// The text a flag of this kind shows when its default is the zero value;
// such defaults are left out of the listing.
std::string_view zeroText(FlagKind kind) {
  switch (kind) {
    case FlagKind::Int:
    case FlagKind::Uint: return "0";
    case FlagKind::Bool: return "false";
    case FlagKind::String:
    case FlagKind::Multi: return "";
  }
  return "";
}

[[noreturn]] void definitionBug(const std::string& set, std::string_view problem, const std::string& flag) {
  std::cerr << "quillbox: flag set " << quote(set) << ": " << problem << ' ' << quote(flag) << std::endl;
  std::abort();
}

}  // namespace

std::string multiText(const multi& m) {
  std::string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i > 0) out += ',';
    out += m[i];
  }
  return out;
}

std::string_view typeWord(FlagKind kind) {
  switch (kind) {
    case FlagKind::String: return "string";
    case FlagKind::Int: return "int";
    case FlagKind::Uint: return "uint";
    case FlagKind::Bool: return "";
    case FlagKind::Multi: return "value";
  }
  return "";
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(std::string name, FlagKind kind, std::string defaultText, std::string help,
                               Value value) {
  if (name.empty()) definitionBug(name_, "empty flag name", name);
  if (name[0] == '-') definitionBug(name_, "flag name begins with -:", name);
  if (name.find('=') != std::string::npos) definitionBug(name_, "flag name contains =:", name);
  if (flags_.contains(name)) definitionBug(name_, "flag redefined:", name);
  auto flag = std::make_unique<Flag>(Flag{kind, std::move(defaultText), std::move(help), std::move(value)});
  Flag& ref = *flag;
  flags_.emplace(std::move(name), std::move(flag));
  return ref;
}

FlagRef<std::string> FlagSet::stringFlag(std::string name, std::string def, std::string help) {
  std::string text = def;
  Flag& f = define(std::move(name), FlagKind::String, std::move(text), std::move(help),
                   Value(std::in_place_type<std::string>, std::move(def)));
  return FlagRef<std::string>(&std::get<std::string>(f.value));
}

FlagRef<std::int64_t> FlagSet::intFlag(std::string name, std::int64_t def, std::string help) {
  Flag& f = define(std::move(name), FlagKind::Int, std::to_string(def), std::move(help),
                   Value(std::in_place_type<std::int64_t>, def));
  return FlagRef<std::int64_t>(&std::get<std::int64_t>(f.value));
}

FlagRef<std::int64_t> FlagSet::secondsFlag(std::string name, std::int64_t def, std::string help) {
  Flag& f = define(std::move(name), FlagKind::Int, std::to_string(def), std::move(help),
                   Value(std::in_place_type<std::int64_t>, def));
  f.durations = true;
  return FlagRef<std::int64_t>(&std::get<std::int64_t>(f.value));
}

FlagRef<std::uint64_t> FlagSet::uintFlag(std::string name, std::uint64_t def, std::string help) {
  Flag& f = define(std::move(name), FlagKind::Uint, std::to_string(def), std::move(help),
                   Value(std::in_place_type<std::uint64_t>, def));
  return FlagRef<std::uint64_t>(&std::get<std::uint64_t>(f.value));
}

FlagRef<bool> FlagSet::boolFlag(std::string name, bool def, std::string help) {
  Flag& f = define(std::move(name), FlagKind::Bool, def ? "true" : "false", std::move(help),
                   Value(std::in_place_type<bool>, def));
  return FlagRef<bool>(&std::get<bool>(f.value));
}

FlagRef<multi> FlagSet::multiFlag(std::string name, std::string help, multi def) {
  std::string text = multiText(def);
  Flag& f = define(std::move(name), FlagKind::Multi, std::move(text), std::move(help),
                   Value(std::in_place_type<multi>, std::move(def)));
  return FlagRef<multi>(&std::get<multi>(f.value));
}

std::optional<int> FlagSet::parse(std::span<const std::string> args, std::ostream& err) {
  args_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // positional, or a lone "-"
    ++i;
    if (arg == "--") break;  // ends the flags and is dropped
    if (auto end = parseFlag(arg, args, i, err)) return end;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

int FlagSet::fail(std::ostream& err, const std::string& line) const {
  err << line << '\n' << usage();
  err.flush();
  return 2;
}

std::optional<int> FlagSet::parseFlag(const std::string& arg, std::span<const std::string> args, std::size_t& next,
                                      std::ostream& err) {
  std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(err, "bad flag syntax: " + arg);
  bool hasValue = false;
  std::string_view value;
  if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name != "help" && name != "h") return fail(err, "flag provided but not defined: -" + std::string(name));
    err << usage();
    err.flush();
    return 0;
  }
  Flag& flag = *it->second;
  if (!hasValue) {
    // A boolean never takes the next argument: "-html false" leaves "false"
    // as the first positional argument.
    if (flag.kind == FlagKind::Bool) {
      std::get<bool>(flag.value) = true;
      return std::nullopt;
    }
    // Any other flag takes it whatever it looks like ("--text -5").
    if (next == args.size()) return fail(err, "flag needs an argument: -" + std::string(name));
    value = args[next++];
  }
  return setValue(flag, name, value, err);
}

std::optional<int> FlagSet::setValue(Flag& flag, std::string_view name, std::string_view value, std::ostream& err) {
  NumError problem = NumError::None;
  switch (flag.kind) {
    case FlagKind::String: std::get<std::string>(flag.value) = std::string(value); break;
    case FlagKind::Multi: std::get<multi>(flag.value).emplace_back(value); break;
    case FlagKind::Bool: {
      std::optional<bool> b = parseBool(value);
      if (!b) {
        return fail(err, "invalid boolean value " + quote(value) + " for -" + std::string(name) + ": " +
                             std::string(numErrorText(NumError::Syntax)));
      }
      std::get<bool>(flag.value) = *b;
      break;
    }
    case FlagKind::Int: {
      Parsed<std::int64_t> n = parseInt(value);
      // A number keeps its meaning (seconds, in any base, "090" refused as
      // octal); only a value with a unit is tried as a duration.
      if (n.error == NumError::Syntax && flag.durations && value.find_first_of("dhms") != std::string_view::npos) {
        if (auto d = ops::parseDuration(value)) n = {d->count(), NumError::None};
      }
      problem = n.error;
      if (problem == NumError::None) std::get<std::int64_t>(flag.value) = n.value;
      break;
    }
    case FlagKind::Uint: {
      Parsed<std::uint64_t> n = parseUint(value);
      problem = n.error;
      if (problem == NumError::None) std::get<std::uint64_t>(flag.value) = n.value;
      break;
    }
  }
  if (problem == NumError::None) return std::nullopt;
  return fail(err, "invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                       std::string(numErrorText(problem)));
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (std::string_view word = typeWord(flag->kind); !word.empty()) {
      entry += ' ';
      entry += word;
    }
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->help) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    if (flag->defaultText != zeroText(flag->kind)) {
      entry += " (default ";
      entry += flag->kind == FlagKind::String ? quote(flag->defaultText) : flag->defaultText;
      entry += ')';
    }
    out += entry;
    out += '\n';
  }
  return out;
}

std::vector<FlagInfo> FlagSet::flags() const {
  std::vector<FlagInfo> out;
  out.reserve(flags_.size());
  for (const auto& [name, flag] : flags_) {
    out.push_back(FlagInfo{name, flag->kind, flag->defaultText, flag->help});
  }
  return out;
}

}  // namespace qb::cli
