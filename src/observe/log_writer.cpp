/*
 * Filters process log bytes line by line and feeds them to the observed state. installLogWriter
 * hands the log a sink that calls Write, which drops routine lines unless Debug is set;
 * removeLogWriter puts an empty sink in its place.
 */
#include "observe/log_writer.h"

#include <array>

#include "base/text.h"

namespace qm::observe {
namespace {

// Must be lower case, because they are searched for in a lower-cased line.
constexpr std::array<std::string_view, 15> kNoisyPhrases = {
    "irc job:",
    "joining channel:",
    "attempting nickserv",
    "initial nickserv identify succeeded",
    "nickserv identify acknowledged",
    "nickserv marked nick as",
    "nickserv register acknowledged",
    "nickserv register succeeded",
    "retrying nickserv",
    "retrying xdcc request after successful identification",
    "complete retry",
    "runtime config refresh failed",
    "persist selected irc nick failed",
    "persist irc network config failed",
    "persist irc registration credentials failed",
};

}  // namespace

bool isNoisyLogLine(std::string_view line) {
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) return false;
  std::string lower = toLower(trimmed);
  for (std::string_view phrase : kNoisyPhrases) {
    if (contains(lower, phrase)) return true;
  }
  return false;
}

std::size_t LogWriter::Write(std::string_view bytes) const {
  if (!State) return bytes.size();
  std::string_view rest = bytes;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    // "a\nb\n" gives the pieces a, b and an empty one; the last passes the filter, but AppendLog
    // ignores blank lines.
    if (Debug || !isNoisyLogLine(piece)) State->AppendLog(piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return bytes.size();
}

log::Sink LogWriter::sink() const {
  // The closure captures a copy, so the sink still works after this writer is gone.
  LogWriter self = *this;
  return [self](std::string_view line) { self.Write(line); };
}

void installLogWriter(const LogWriter& writer) {
  log::setSink(writer.sink());
}

void removeLogWriter() {
  log::setSink({});
}

}  // namespace qm::observe
