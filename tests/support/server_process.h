// A real server started by a test: its output goes to a log file (never to the test runner's pipes, which it
// would otherwise hold open after a crash), it dies with the test process, and it is stopped and reaped when
// the object dies. PR_SET_PDEATHSIG alone does not hold for servers that change their user (ngircd, iroffer):
// the kernel clears it then. So a small guard process waits on a pipe that only the test holds open and
// kills the server when the pipe ends without a word.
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
  void endGuard();

  int pid_ = -1;
  bool reaped_ = false;
  int guardPid_ = -1;
  int guardFd_ = -1;  // the pipe's write end
};

// The file's text, or empty text.
std::string readTextFile(const std::string& path);

}  // namespace qm::testing
