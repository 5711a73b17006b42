#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace qm::testing {
namespace {

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced |= x.substr(0, x.find('=')) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Starts argv with stdin from /dev/null and its output on the given descriptors (/dev/null where -1), so
// that no test child ever holds ctest's own output open. The child leads a process group of its own (so a
// kill reaches what it starts) and is killed when the thread that started it ends: a test process that dies
// leaves no servers behind.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto merged = mergedEnv(env);
  for (auto& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull, 0);
    ::dup2(outFd >= 0 ? outFd : devNull, 1);
    ::dup2(errFd >= 0 ? errFd : devNull, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(devNull);
  if (pid > 0) ::setpgid(pid, pid);  // also from here, so a kill of the group right away finds it
  return pid;
}

// Kills the child's whole process group (what it started too), then the child itself.
void killGroup(int pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit) {
  ProcessResult res;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return res;
  int pid = spawn(argv, env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (pid > 0 && open > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      killGroup(pid);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) res.status = decode(status);
  return res;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : drained_(std::make_shared<Drained>()) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = spawn(argv, env, -1, err[1]);
  ::close(err[1]);
  // Drained all the time, so a chatty child never blocks on a full pipe while the test looks elsewhere.
  drainer_ = std::thread([fd = err[0], drained = drained_] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(drained->mu);
      drained->text.append(buf, static_cast<std::size_t>(n));
      // Bounded: the newest text is what tests look for.
      constexpr std::size_t kLimit = 8u << 20;
      if (drained->text.size() > kLimit) drained->text.erase(0, drained->text.size() - kLimit / 2);
    }
    ::close(fd);
    std::lock_guard lock(drained->mu);
    drained->done = true;
    drained->cv.notify_all();
  });
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    killGroup(pid_);
    int status;
    ::waitpid(pid_, &status, 0);
  } else if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // whatever the child left running in its group
  }
  // The pipe ends when every holder of its write end is gone; a grandchild that left the group could keep it
  // open, so the drainer then finishes on its own (it owns what it touches).
  if (drainer_.joinable()) {
    std::unique_lock lock(drained_->mu);
    const bool done = drained_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return drained_->done; });
    lock.unlock();
    if (done) {
      drainer_.join();
    } else {
      drainer_.detach();
    }
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    int rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      reaped_ = true;
      status_ = decode(status);
      // What the program wrote before it ended may still sit in the pipe: err() after wait() must hold all of
      // it (a crash test compares it with what is on disk). The pipe ends with the program unless something
      // it started still holds it, hence the bound.
      std::unique_lock lock(drained_->mu);
      drained_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return drained_->done; });
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Child::err() {
  std::lock_guard lock(drained_->mu);
  return drained_->text;
}

}  // namespace qm::testing
