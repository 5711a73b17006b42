// A real server started by a test: its output goes to a log file (never to the test runner's pipes, which it
// would otherwise hold open after a crash), it dies with the task that started it (PR_SET_PDEATHSIG), and it
// is stopped and reaped when the object dies.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/ports.h"  // waitForTCPPort, which its users need

namespace qm::testing {

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    std::string logFile;            // standard output and error; /dev/null when empty
    std::string workDir;            // the child's working folder; the test's when empty
    int stdinFd = -1;               // the child's standard input (a pipe end the caller keeps open for
                                    // programs that end at end of input); /dev/null when -1
  };
  explicit ServerProcess(const Options& options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Still running (not exited, not reaped).
  bool running();
  // SIGTERM, then SIGKILL after the grace time; reaps it.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// The file's text, or empty text.
std::string readTextFile(const std::string& path);

}  // namespace qm::testing
