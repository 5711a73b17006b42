// Copies the process log into the observed state's ring.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "observe/state.h"

namespace qm::observe {

// A byte sink for the process log. Routine IRC, NickServ and retry lines are kept out of the ring unless
// Debug is set; they still reach standard error, which the process log writes on its own.
struct LogWriter {
  std::shared_ptr<qm::observe::State> State;  // none: the writer drops everything
  bool Debug = false;

  // Splits the bytes at every line break and appends each piece that passes the filter. Always takes the
  // whole input; there is no failure.
  std::size_t Write(std::string_view bytes) const;

  // This writer as the process log's extra sink. The sink holds its own reference to the state.
  log::Sink sink() const;
};

// Routes every line of the process log into the writer's state from now on.
void installLogWriter(const LogWriter& writer);
// Stops routing the process log into any state.
void removeLogWriter();

// True for the routine lines the ring keeps only in debug mode (case-insensitive phrase match).
bool isNoisyLogLine(std::string_view line);

}  // namespace qm::observe
