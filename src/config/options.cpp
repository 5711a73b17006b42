/*
 * Parses command-line options into variables owned by the caller. Options are registered first,
 * each with a pointer to its target, whose current value becomes the listed default unless it is
 * secret. Parsing then walks the arguments and writes values through these pointers as it goes, so
 * an error leaves the earlier ones written. Names that were given are remembered, which lets a
 * caller tell an option set to its default from one left out. The targets must stay in place until
 * parsing is done.
 */
#include "config/options.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace qm::config {
namespace {

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Underscores must sit between digits (a base prefix counts as a digit).
bool underscoresWellPlaced(std::string_view s) {
  // saw holds the kind of the last character: '^' at the start, '0' for a digit or prefix, '_' for
  // an underscore, '!' for anything else. "1_000" and "0x_ff" pass; "_1", "1__0" and "1_" do not.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Matching is exact, so "yes" and "on", which boolEnv accepts, are refused here.
std::optional<bool> parseBoolValue(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// Unlike parseDecimal, a prefix chooses the base: "0x1F" is 31, "0b101" is 5, and a plain leading
// zero means octal, so "010" is 8. outOfRange separates a well-formed number that is too large
// from text that is no number.
std::optional<std::int64_t> parseOptionInt(std::string_view text, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  int base = 10;
  // A lone "0" takes the last branch: its digit is removed, the loop finds nothing to read and the
  // result is 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lowerAscii(s[1]) == 'x')
      base = 16, s.remove_prefix(2);
    else if (s.size() >= 3 && lowerAscii(s[1]) == 'o')
      base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && lowerAscii(s[1]) == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  bool underscores = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // magnitude of the most negative value
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = -1;
    char lc = lowerAscii(c);
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (lc >= 'a' && lc <= 'z')
      d = lc - 'a' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    // Reading goes on after an overflow, so a bad character further on is still reported as a
    // parse error.
    if (overflow) continue;
    // Asks before multiplying whether the new value would pass 2^63, so the unsigned arithmetic
    // cannot wrap.
    if (magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      overflow = true;
    else
      magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (underscores && !underscoresWellPlaced(text)) return std::nullopt;
  // 2^63 itself is in range with a minus sign; without one the largest value is
  // 9223372036854775807.
  if (overflow || (!negative && magnitude == limit)) {
    if (outOfRange) *outOfRange = true;
    return std::nullopt;
  }
  if (negative)
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The current value of a secret is not copied into the shown default, so usage cannot print it.
void OptionSet::text(std::string name, std::string* target, std::string help, bool secret) {
  Option o{std::move(name), Kind::Text, std::move(help), secret ? std::string() : *target, target};
  o.secret = secret;
  options_.push_back(std::move(o));
}

void OptionSet::integer(std::string name, std::int64_t* target, std::string help) {
  Option o{std::move(name), Kind::Integer, std::move(help), std::to_string(*target)};
  o.integer = target;
  options_.push_back(std::move(o));
}

void OptionSet::flag(std::string name, bool* target, std::string help) {
  Option o{std::move(name), Kind::Flag, std::move(help), *target ? "true" : "false"};
  o.flag = target;
  options_.push_back(std::move(o));
}

OptionSet::Option* OptionSet::find(std::string_view name) {
  for (Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Handles one option with its value and moves i past what it consumed. False ends the walk;
// out.outcome then tells an error or a help request from a plain argument or the end of the
// options.
bool OptionSet::parseOne(const std::vector<std::string>& args, std::size_t& i, ParseResult& out) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    out.outcome = Outcome::Error;
    out.error = "bad flag syntax: " + s;
    // "---token=SECRET" still carries the token's value: show the option, never the value.
    const std::size_t bare = s.find_first_not_of('-');
    const std::size_t eq = s.find('=');
    if (bare != std::string::npos && eq != std::string::npos && eq > bare) {
      if (const Option* o = find(std::string_view(s).substr(bare, eq - bare)); o && o->secret)
        out.error = "bad flag syntax: " + s.substr(0, eq + 1) + "***";
    }
    return false;
  }
  ++i;
  std::optional<std::string> value;
  // Splits at the first '=', so "-name=a=b" gives the value "a=b", and "-dir=" sets an empty text.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  Option* o = find(name);
  if (!o) {
    // Help is considered after the registered names, so an option registered as help or h would
    // win.
    if (name == "help" || name == "h") {
      out.outcome = Outcome::Help;
    } else {
      out.outcome = Outcome::Error;
      out.error = "flag provided but not defined: -" + name;
    }
    return false;
  }
  if (o->kind == Kind::Flag) {
    // A flag takes a value just in the -name=value form. In "-webui false" the flag becomes true,
    // and "false" ends the parsing as a plain argument.
    bool v = true;
    if (value) {
      auto b = parseBoolValue(*value);
      if (!b) {
        out.outcome = Outcome::Error;
        out.error = fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name);
        return false;
      }
      v = *b;
    }
    *o->flag = v;
  } else {
    if (!value) {
      // The next argument is the value, even when it begins with a dash.
      if (i >= args.size()) {
        out.outcome = Outcome::Error;
        out.error = "flag needs an argument: -" + name;
        return false;
      }
      value = args[i++];
    }
    if (o->kind == Kind::Text) {
      *o->text = *value;
    } else {
      bool range = false;
      auto n = parseOptionInt(*value, &range);
      if (!n) {
        out.outcome = Outcome::Error;
        out.error = fmt::format("invalid value {} for flag -{}: {}", quote(*value), name,
                                range ? "value out of range" : "parse error");
        return false;
      }
      *o->integer = *n;
    }
  }
  // Reached once the value has been stored, so an option with a refused value does not count as
  // passed.
  passed_.insert(name);
  return true;
}

OptionSet::ParseResult OptionSet::parse(const std::vector<std::string>& args) {
  ParseResult out;
  std::size_t i = 0;
  while (i < args.size() && parseOne(args, i, out)) {
  }
  if (out.outcome == Outcome::Parsed)
    out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string OptionSet::usage() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Option* o : sorted) {
    std::string line = "  -" + o->name;
    if (o->kind == Kind::Text)
      line += " string";
    else if (o->kind == Kind::Integer)
      line += " int";
    // A one-letter flag keeps its help on the same line; everything else gets its own, indented.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = o->help;
    // Six is the length of the replacement, so the search resumes behind the newline just
    // inserted; otherwise it would find that one again without end.
    for (std::size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6)
      help.replace(p, 1, "\n    \t");
    line += help;
    // A default of "", 0 or false is left out of the listing, and so is a secret's, whose shown
    // default is empty.
    bool zero = o->kind == Kind::Text      ? o->shownDefault.empty()
                : o->kind == Kind::Integer ? o->shownDefault == "0"
                                           : o->shownDefault == "false";
    if (!zero) {
      line += o->kind == Kind::Text ? fmt::format(" (default {})", quote(o->shownDefault))
                                    : fmt::format(" (default {})", o->shownDefault);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace qm::config
