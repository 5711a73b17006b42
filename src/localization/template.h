// A small text-template engine for catalog texts: {{.Name}} placeholders filled from a map.
// Parsing and filling are separate steps so that a broken catalog text and a missing field are told apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localization/localizer.h"

namespace qm::localization {

class Template {
 public:
  // Fails on an unclosed "{{", an empty action, or an action other than a field reference.
  // "{{- " and " -}}" trim the white space before and after the action, as usual for such templates.
  static Result<Template> Parse(std::string_view name, std::string_view text);

  // Fills every field from data; a field that data lacks is an error.
  Result<std::string> Execute(const Data& data) const;

 private:
  struct Piece {
    std::string text;  // literal text, or the field name when field is set
    bool field = false;
    int line = 1;  // where the action starts, for error texts
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace qm::localization
