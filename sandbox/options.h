// Command-line options, contributed by each part of the sandbox: the program
// collects the table from every service, then parses once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

class OptionTable {
 public:
  using Setter = std::function<bool(std::string_view value, std::string& error)>;

  // `value_name` empty: a flag without a value (the setter gets "").
  void add(std::string name, std::string value_name, std::string help, Setter set);
  // Accepts "--name value" and "--name=value". Fails on unknown options,
  // missing values and values the setter refuses.
  bool parse(const std::vector<std::string>& args, std::string& error) const;
  std::string usage(std::string_view program) const;

  static Setter integer(int& target, long long min, long long max);
  static Setter unsignedInteger(std::uint64_t& target);
  static Setter text(std::string& target);

 private:
  struct Option {
    std::string name, value_name, help;
    Setter set;
  };
  std::vector<Option> options_;
};

}  // namespace sandbox
