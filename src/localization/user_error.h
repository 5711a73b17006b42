// The rules that turn raw error texts of the other components into catalog keys for the user.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::localization {

// What a matching rule fills into its text.
enum class RuleField { None, Port, Status, Detail };

struct ErrorRule {
  // The rule matches when all phrases of any one group stand in the lower-cased text.
  std::vector<std::vector<std::string_view>> anyOf;
  std::string_view key;
  RuleField field = RuleField::None;
  // For Port and Status: the key when the number cannot be found in the text.
  std::string_view fallbackKey = {};
};

// The rules in the order in which they are tried; the first match wins.
std::span<const ErrorRule> ErrorRules();

// The key and its one field (empty name when none) for a trimmed, non-empty error text.
struct ErrorMessage {
  std::string_view key;
  std::string_view fieldName;
  std::string fieldValue;
};
ErrorMessage MatchErrorRule(std::string_view trimmedText);

}  // namespace qm::localization
