#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace qm::testing {

ServerProcess::ServerProcess(const Options& options) {
  if (options.argv.empty()) return;
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string log = options.logFile.empty() ? "/dev/null" : options.logFile;
  const pid_t parent = ::getpid();
  const int stdinFd = options.stdinFd;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    int in = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Nothing else of the test process stays open in the server (ctest's pipes above all).
    ::close_range(3, ~0U, 0);
    if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  if (pid_ <= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t guard = ::fork();
  if (guard == 0) {
    // Only the read end stays open here; end of input without the stop byte means the test has died.
    if (::dup2(fds[0], 0) != 0) ::_exit(127);
    ::close_range(1, ~0U, 0);
    char c = 0;
    ssize_t n;
    while ((n = ::read(0, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n <= 0) ::kill(pid, SIGKILL);
    ::_exit(0);
  }
  ::close(fds[0]);
  if (guard < 0) {
    ::close(fds[1]);
    return;
  }
  guardPid_ = guard;
  guardFd_ = fds[1];
}

ServerProcess::~ServerProcess() {
  stop();
}

// The guard is told to go before the server is reaped, so it can never kill a later process that was given
// the server's number.
void ServerProcess::endGuard() {
  if (guardPid_ <= 0) return;
  const char stop = 'q';
  (void)!::write(guardFd_, &stop, 1);
  ::close(guardFd_);
  int status;
  while (::waitpid(guardPid_, &status, 0) < 0 && errno == EINTR) {
  }
  guardPid_ = -1;
  guardFd_ = -1;
}

bool ServerProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  // Looked at without reaping: the guard goes first (see endGuard).
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_)
    return true;
  endGuard();
  int status;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  return false;
}

void ServerProcess::stop(std::chrono::milliseconds grace) {
  endGuard();
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qm::testing
