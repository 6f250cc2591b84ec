// Command-line flags for quillbox's commands.
//
// The rules users see: one or two dashes, "-name=value" or "-name value",
// parsing stops at the first positional argument, a lone "-" or after "--",
// errors end the run with status 2 and "-h"/"-help" with status 0. Messages
// and the usage listing never change wording, because scripts and people
// compare them.
//
// The parser never ends the process itself; parse() says whether the caller
// should go on or exit, and with which status:
//
//   FlagSet fs("alias");
//   auto ttl = fs.intFlag("ttl", 24, "hours until the address stops accepting mail");
//   auto from = fs.stringFlag("from", "", "only accept mail from this sender domain (comma-separated)");
//   if (auto status = fs.parse(args, std::cerr)) return *status;
//   createAlias(*ttl, *from, ...);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qb::cli {

// The value of a repeatable flag: one entry per occurrence, never split at
// commas.
using multi = std::vector<std::string>;

// Entries joined with ","; the form a multi default is shown in.
std::string multiText(const multi& m);

enum class FlagKind { String, Int, Uint, Bool, Multi };

// The word shown after the flag name in the usage listing: "string", "int",
// "uint", "value", or "" for a boolean flag.
std::string_view typeWord(FlagKind kind);

// One declared flag, as shell completions and the manual page see it.
struct FlagInfo {
  std::string name;
  FlagKind kind;
  std::string defaultText;  // "24", "false", "a,b", or the string itself
  std::string help;
};

// Read-only view of a flag's current value. It stays valid as long as the
// FlagSet that handed it out (moving the set keeps it valid). Holding a
// handle instead of a copy is the point: a copy taken before parse() would
// silently keep the default.
template <class T>
class FlagRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  friend class FlagSet;
  explicit FlagRef(const T* value) : value_(value) {}
  const T* value_;
};

class FlagSet {
 public:
  // `name` heads the usage listing ("Usage of <name>:"); an empty name gives
  // a bare "Usage:".
  explicit FlagSet(std::string name);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declaring a flag twice, or a name that is empty, begins with "-" or
  // contains "=", is a programming error: it is reported on standard error
  // and the process aborts, since no command line could reach such a flag.
  FlagRef<std::string> stringFlag(std::string name, std::string def, std::string help);
  FlagRef<std::int64_t> intFlag(std::string name, std::int64_t def, std::string help);
  FlagRef<std::uint64_t> uintFlag(std::string name, std::uint64_t def, std::string help);
  FlagRef<bool> boolFlag(std::string name, bool def, std::string help);
  // A number of seconds: listed and parsed as an int flag, and also taking
  // a duration as parseDuration reads it ("90s", "5m", "1h30m", "7d").
  FlagRef<std::int64_t> secondsFlag(std::string name, std::int64_t def, std::string help);
  // Each occurrence appends to the value, starting from `def`.
  FlagRef<multi> multiFlag(std::string name, std::string help, multi def = {});

  // The same for a setting declared elsewhere as {name, def, help}, such as
  // the operations' options, so its words are written once.
  template <class O>
  FlagRef<std::string> stringFlag(const O& o) {
    return stringFlag(std::string(o.name), std::string(o.def), std::string(o.help));
  }
  template <class O>
  FlagRef<std::int64_t> intFlag(const O& o) {
    return intFlag(std::string(o.name), o.def, std::string(o.help));
  }
  template <class O>
  FlagRef<std::uint64_t> uintFlag(const O& o) {
    return uintFlag(std::string(o.name), o.def, std::string(o.help));
  }
  template <class O>
  FlagRef<bool> boolFlag(const O& o) {
    return boolFlag(std::string(o.name), o.def, std::string(o.help));
  }
  template <class O>
  FlagRef<std::int64_t> secondsFlag(const O& o) {
    return secondsFlag(std::string(o.name), o.def, std::string(o.help));
  }
  template <class O>
  FlagRef<multi> multiFlag(const O& o) {
    return multiFlag(std::string(o.name), std::string(o.help));
  }

  // Parses `args` (the arguments after the command word) and keeps what
  // follows the flags as args(). Returns nothing when the caller should go
  // on. Otherwise the run should end with the returned status: 2 after an
  // error (error line and usage written to `err`), 0 after "-h"/"-help"
  // when the set defines no such flag (usage written to `err`). On success
  // nothing is written.
  [[nodiscard]] std::optional<int> parse(std::span<const std::string> args, std::ostream& err);

  // The positional arguments left by the last parse().
  const std::vector<std::string>& args() const { return args_; }

  const std::string& name() const { return name_; }

  // The usage listing: a heading line, then every flag in byte order of its
  // name with its type word, help text and non-zero default.
  std::string usage() const;

  // Every declared flag in byte order of its name.
  std::vector<FlagInfo> flags() const;

 private:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, multi>;
  struct Flag {
    FlagKind kind;
    std::string defaultText;
    std::string help;
    Value value;
    bool durations = false;  // an Int that also takes "90s", "5m"
  };
  Flag& define(std::string name, FlagKind kind, std::string defaultText, std::string help, Value value);
  // The error line and the usage on err; status 2.
  int fail(std::ostream& err, const std::string& line) const;
  // One flag argument ("-n", "--name=value"); `next` indexes the argument
  // after it, which a flag without "=" takes as its value. Gives a status
  // when the run ends here.
  std::optional<int> parseFlag(const std::string& arg, std::span<const std::string> args, std::size_t& next,
                               std::ostream& err);
  std::optional<int> setValue(Flag& flag, std::string_view name, std::string_view value, std::ostream& err);

  std::string name_;
  // unique_ptr keeps every value at one address for the FlagRefs; the map's
  // order is the listing's order.
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace qb::cli
