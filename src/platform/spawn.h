// Running an external program: an argument vector (never a shell), an empty standard input, standard output
// and standard error captured into bounded buffers or streamed, a kill when the context ends, and the child
// always reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
  // Captured bytes beyond these limits are read and dropped (the child never blocks on a full pipe), unless
  // failOnOverflow is set.
  std::size_t stdoutLimit = 1 << 20;
  std::size_t stderrLimit = 1 << 20;
  // Output beyond a limit kills the child and fails the run with ErrSpawnOutputLimit instead of being
  // dropped: for programs whose whole output matters, or that must not flood us.
  bool failOnOverflow = false;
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
  std::string out;    // empty when onStdout was given or the output was streamed
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;

  bool success() const { return exitCode == 0; }
  // "exit status 2", "signal: killed": the way the run ended, for error texts.
  std::string describe() const;
};

// The callback of SpawnOptions::onStdout asked to stop.
inline constexpr Sentinel ErrSpawnAborted{"process output consumer stopped"};
// The program wrote more than a limit allowed and failOnOverflow was set.
inline constexpr Sentinel ErrSpawnOutputLimit{"process output beyond its limit"};

// Runs the program to its end. Errors: the program cannot be started ("exec: \"name\": executable file not
// found in $PATH", or the system's text); the context ended (the child is killed and reaped, and the error
// wraps the context's reason, so qm::is(err, ErrCanceled) holds); the consumer stopped (ErrSpawnAborted);
// an output limit with failOnOverflow (ErrSpawnOutputLimit). A program that ran and exited with a non-zero
// status is not an error here: look at the result.
Result<SpawnResult> runProgram(const Context& ctx, const SpawnOptions& options);

// A running child whose standard output the caller reads as a stream. While the caller waits for output,
// standard error is drained into its bounded buffer and the context is watched; the child is killed when
// the context ends, and killed and reaped by the destructor when nobody waited for it.
class ChildProcess {
 public:
  // onStdout and stdoutLimit of the options are not used.
  static Result<std::unique_ptr<ChildProcess>> start(const Context& ctx, const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Up to n bytes of standard output; 0 at its end. Once the child was killed (context, output limit),
  // every read returns that error.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Ends the child at once (its process group too when it has one).
  void kill();
  // Stops reading standard output, waits for the child's end and reaps it. The errors of runProgram apply;
  // a child ended by kill() is no error here (its result shows the signal).
  Result<SpawnResult> wait();
  pid_t pid() const;

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The executable file found for name: name itself when it holds a slash, else the first match in an
// absolute entry of the search path (relative and empty entries are skipped, so the working
// directory never supplies a program).
std::optional<std::string> lookPath(std::string_view name);
// True when lookPath finds the program.
bool findProgram(std::string_view name);

}  // namespace qm::platform
