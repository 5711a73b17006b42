// Running an external program: an argument vector (never a shell), an empty standard input, standard output
// and standard error captured into bounded buffers or streamed to a callback, a kill when the context ends,
// and the child always reaped before the call returns.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::platform {

struct SpawnOptions {
  // argv[0] is looked up on the search path unless it contains a slash.
  std::vector<std::string> argv;
  // "NAME=value" entries added to (or replacing in) the current environment.
  std::vector<std::string> env;
  // The child's working directory; empty keeps ours.
  std::string workDir;
  // Captured bytes beyond these limits are read and dropped (the child never blocks on a full pipe).
  std::size_t stdoutLimit = 1 << 20;
  std::size_t stderrLimit = 1 << 20;
  // When set, standard output is handed here as it arrives instead of being captured; returning false
  // kills the child (the result then carries ErrSpawnAborted).
  std::function<bool(std::string_view chunk)> onStdout;
  // Put the child into a process group of its own and kill the whole group on cancellation, so helpers it
  // started go too. Off for launchers whose children must outlive them (a browser).
  bool ownProcessGroup = false;
};

struct SpawnResult {
  int exitCode = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;     // the signal that ended the child, 0 when it exited
  std::string out;    // empty when onStdout was given
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;

  bool success() const { return exitCode == 0; }
};

// The callback of SpawnOptions::onStdout asked to stop.
inline constexpr Sentinel ErrSpawnAborted{"process output consumer stopped"};

// Runs the program to its end. Errors: the program cannot be started ("exec: \"name\": executable file not
// found in $PATH", or the system's text); the context ended (the child is killed and reaped, and the error
// wraps the context's reason); the consumer stopped (ErrSpawnAborted). A program that ran and exited with a
// non-zero status is not an error here: look at the result.
Result<SpawnResult> runProgram(const Context& ctx, const SpawnOptions& options);

// True when name resolves to an executable file on the search path (or is an executable path itself).
bool findProgram(std::string_view name);

}  // namespace qm::platform
