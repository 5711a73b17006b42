/*
 * Splits a text into literal and field pieces and later joins them with values from a map. Parse
 * walks from one "{{" to the next, gathers the text before it in literal, and stores that ahead of
 * the field, so pieces_ keeps the order of the text. Execute only reads the pieces, so one parsed
 * Template can be filled repeatedly with different data.
 */
#include "localization/template.h"

#include <fmt/format.h>

#include "base/text.h"

namespace qm::localization {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9');
}

int lineAt(std::string_view text, std::size_t pos) {
  int line = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

void trimRight(std::string& s) {
  while (!s.empty() && isSpace(s.back())) s.pop_back();
}

}  // namespace

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  t.name_ = std::string(name);
  std::size_t pos = 0;
  // Carries a closing trim marker over to the next round, because the text it trims has not been
  // read yet.
  bool trimNext = false;
  std::string literal;
  auto flushLiteral = [&] {
    // An empty literal adds no piece, as between two adjacent fields. The clear matters after the
    // move, which leaves the string in an unspecified state.
    if (!literal.empty()) t.pieces_.push_back({std::move(literal), false, 0});
    literal.clear();
  };
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    std::string_view chunk =
        text.substr(pos, open == std::string_view::npos ? text.size() - pos : open - pos);
    if (trimNext) {
      while (!chunk.empty() && isSpace(chunk.front())) chunk.remove_prefix(1);
      trimNext = false;
    }
    literal.append(chunk);
    if (open == std::string_view::npos) break;

    const int line = lineAt(text, open);
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return fail(errorf("template: {}:{}: unclosed action", name, line));
    }
    std::string_view action = text.substr(open + 2, close - open - 2);
    // Trim markers need a blank beside the dash ("{{- .X}}"); "{{-3}}" would be a number.
    if (action.size() >= 2 && action[0] == '-' && isSpace(action[1])) {
      // literal was emptied after the previous field, so this trims only the text between the two
      // actions.
      trimRight(literal);
      action.remove_prefix(2);
    }
    if (action.size() >= 2 && action.back() == '-' && isSpace(action[action.size() - 2])) {
      trimNext = true;
      action.remove_suffix(2);
    }
    while (!action.empty() && isSpace(action.front())) action.remove_prefix(1);
    while (!action.empty() && isSpace(action.back())) action.remove_suffix(1);
    if (action.empty()) return fail(errorf("template: {}:{}: missing value for command", name, line));
    if (action[0] != '.' || action.size() < 2 || !isIdentStart(action[1])) {
      return fail(errorf("template: {}:{}: unsupported action {}", name, line, quote(action)));
    }
    std::string_view field = action.substr(1);
    // Only one plain name gets through: ".Count" does, while ".A.B" fails on the second dot and
    // ".A | f" on the blank.
    for (char c : field) {
      if (!isIdentChar(c))
        return fail(errorf("template: {}:{}: unsupported action {}", name, line, quote(action)));
    }
    flushLiteral();
    t.pieces_.push_back({std::string(field), true, line});
    pos = close + 2;
  }
  flushLiteral();
  return t;
}

Result<std::string> Template::Execute(const Data& data) const {
  std::string out;
  for (const auto& p : pieces_) {
    if (!p.field) {
      out += p.text;
      continue;
    }
    auto it = data.find(p.text);
    if (it == data.end()) {
      return fail(errorf("template: {}:{}: executing {} at <.{}>: map has no entry for key {}", name_, p.line,
                         quote(name_), p.text, quote(p.text)));
    }
    // The value goes in as it is and is not parsed again, so a "{{" inside it stays literal.
    out += it->second.text();
  }
  return out;
}

}  // namespace qm::localization
