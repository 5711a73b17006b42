// Reading configuration values from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::config {

// A decimal whole number: an optional sign and digits, nothing around them, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The variable as a decimal whole number; def when it is unset, empty or anything else.
std::int64_t atoiEnv(const char* name, std::int64_t def);
// The variable, trimmed and lower-cased: 1/on/yes/true and 0/no/off/false; def for anything else.
bool boolEnv(const char* name, bool def);
// The variable's value; empty when unset.
std::string getEnv(const char* name);

}  // namespace qm::config
