// Runs a program for a test: arguments, extra environment, captured output, a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// A program running in the background; killed (SIGKILL, with its process group) and reaped when the object
// dies. It also dies with the thread that started it (the test's), so nothing outlives a crashed test. Its
// standard output goes to /dev/null, its standard error is collected.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit; returns the status (128 + signal), or -1 after the time limit. Once it has returned
  // the status, err() holds everything the program wrote.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Standard error so far (read without blocking).
  std::string err();

 private:
  struct Drained {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    bool done = false;
  };
  int pid_ = -1;
  std::shared_ptr<Drained> drained_;
  std::thread drainer_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace qm::testing
