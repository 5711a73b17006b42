// The process log: "YYYY/MM/DD HH:MM:SS message" lines in local time, to standard error and to any extra
// sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qm::log {

// Receives each whole line, date prefix and final line break included.
using Sink = std::function<void(std::string_view line)>;

// Adds a sink beside standard error (the observed state's log ring); an empty function removes it.
void setSink(Sink sink);
// Replaces standard error as the primary output (tests); an empty function restores standard error.
void setOutput(Sink out);

void line(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process with status 1 at once.
[[noreturn]] void fatal(std::string_view message);

// The prefix for a given moment, for tests and for sinks that split lines.
std::string prefixNow();

}  // namespace qm::log
