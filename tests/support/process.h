// Runs a program for a test: arguments, extra environment, captured output, a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qm::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

// env entries are "NAME=value" added to (or replacing in) the current environment.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// A program running in the background; killed (SIGKILL) and reaped when the object dies.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit; returns the status (128 + signal), or -1 after the time limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Standard error so far (read without blocking).
  std::string err();

 private:
  int pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace qm::testing
