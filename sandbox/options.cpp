/*
 * Matches command-line arguments against a table of options and hands each value to that option's
 * setter, which validates and stores it. The setter factories capture their target by reference,
 * so the target must outlive the table. Setters run while parsing proceeds, so a failure leaves
 * the values of earlier arguments already stored.
 */
#include "options.h"

#include <charconv>

namespace sandbox {

void OptionTable::add(std::string name, std::string value_name, std::string help, Setter set) {
  options_.push_back({std::move(name), std::move(value_name), std::move(help), std::move(set)});
}

bool OptionTable::parse(const std::vector<std::string>& args, std::string& error) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (!arg.starts_with("--")) {
      error = "unexpected argument \"" + arg + "\"";
      return false;
    }
    std::string name = arg.substr(2), value;
    bool inline_value = false;
    // Splits at the first '=', so "--a=b=c" gives the value "b=c", and "--a=" gives an empty value
    // without taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    const Option* opt = nullptr;
    for (const auto& o : options_) {
      // No break here: if a name was added twice, the later entry wins.
      if (o.name == name) opt = &o;
    }
    if (!opt) {
      error = "unknown option --" + name;
      return false;
    }
    if (!opt->value_name.empty() && !inline_value) {
      if (i + 1 >= args.size()) {
        error = "option --" + name + " needs a value";
        return false;
      }
      // The next argument is taken as it is, even if it starts with a dash, so negative numbers
      // work.
      value = args[++i];
    }
    std::string why;
    if (!opt->set(value, why)) {
      error = "--" + name + ": " + why;
      return false;
    }
  }
  return true;
}

std::string OptionTable::usage(std::string_view program) const {
  std::string out = "usage: " + std::string(program) + " [options]\n";
  for (const auto& o : options_) {
    std::string left = "  --" + o.name + (o.value_name.empty() ? "" : " " + o.value_name);
    // Pads short entries to align the help texts; longer ones keep just one space.
    if (left.size() < 32) left.resize(32, ' ');
    out += left + " " + o.help + "\n";
  }
  return out;
}

// The limits must fit an int, or the cast below would change the value.
OptionTable::Setter OptionTable::integer(int& target, long long min, long long max) {
  return [&target, min, max](std::string_view v, std::string& error) {
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Requiring the parse to end at the last character refuses "12x"; empty or overflowing text
    // sets ec.
    if (ec != std::errc() || p != v.data() + v.size() || n < min || n > max) {
      error = "expected an integer from " + std::to_string(min) + " to " + std::to_string(max);
      return false;
    }
    target = static_cast<int>(n);
    return true;
  };
}

OptionTable::Setter OptionTable::unsignedInteger(std::uint64_t& target) {
  return [&target](std::string_view v, std::string& error) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
      error = "expected an unsigned integer";
      return false;
    }
    target = n;
    return true;
  };
}

OptionTable::Setter OptionTable::text(std::string& target) {
  return [&target](std::string_view v, std::string& error) {
    if (v.empty()) {
      error = "must not be empty";
      return false;
    }
    target = std::string(v);
    return true;
  };
}

}  // namespace sandbox
