// The command-line option set: options written with one or two dashes, "=value" or the value as the next
// argument (flags never take the next argument), parsing that stops at the first argument that is no option,
// and an alphabetical listing with help texts and defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::config {

// A whole number as options accept it: optional sign, then decimal, 0x hex, 0o or leading-0 octal, or 0b
// binary, with "_" between digits; within 64 bits. Sets *outOfRange when the digits were fine but too many.
std::optional<std::int64_t> parseOptionInt(std::string_view text, bool* outOfRange = nullptr);

class OptionSet {
 public:
  enum class Outcome { Parsed, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Parsed;
    std::string error;              // the complaint about a bad option (Outcome::Error)
    std::vector<std::string> rest;  // arguments after the last option
  };

  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Each definition takes the target's current value as the default that the listing shows. A secret option
  // shows an empty default, whatever the target holds.
  void text(std::string name, std::string* target, std::string help, bool secret = false);
  void integer(std::string name, std::int64_t* target, std::string help);
  void flag(std::string name, bool* target, std::string help);

  ParseResult parse(const std::vector<std::string>& args);
  // Whether the option was set on the command line, with any value.
  bool passed(std::string_view name) const { return passed_.contains(std::string(name)); }
  // "Usage of <program>:" and one entry per option in alphabetical order.
  std::string usage() const;

 private:
  enum class Kind { Text, Integer, Flag };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string shownDefault;
    std::string* text = nullptr;
    std::int64_t* integer = nullptr;
    bool* flag = nullptr;
    bool secret = false;  // neither its default nor a given value is ever shown
  };
  Option* find(std::string_view name);
  // Parses one option at args[i]; advances i. Returns false at the end of the options.
  bool parseOne(const std::vector<std::string>& args, std::size_t& i, ParseResult& out);

  std::string program_;
  std::vector<Option> options_;
  std::set<std::string> passed_;
};

}  // namespace qm::config
