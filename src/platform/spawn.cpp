#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/oserror.h"
#include "base/text.h"

extern char** environ;

namespace qm::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (!byName.contains(name)) order.push_back(name);
    byName[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& entry : extra) put(entry);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(byName[name]);
  return out;
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Reads what is available; false at end of file or on a hard error.
bool drainOnce(int fd, std::string& sink, std::size_t limit, bool& truncated,
               const std::function<bool(std::string_view)>* consumer, bool& aborted) {
  char buf[32 * 1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  if (consumer && *consumer) {
    if (!aborted && !(*consumer)(std::string_view(buf, static_cast<std::size_t>(n)))) aborted = true;
    return true;
  }
  std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
  std::size_t take = std::min(room, static_cast<std::size_t>(n));
  sink.append(buf, take);
  if (take < static_cast<std::size_t>(n)) truncated = true;
  return true;
}

}  // namespace

bool findProgram(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return isExecutable(std::string(name));
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (isExecutable(candidate)) return true;
  }
  return false;
}

Result<SpawnResult> runProgram(const Context& ctx, const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("exec: no program given");
  const std::string& program = options.argv[0];
  if (auto e = ctx.err()) return fail(*e);
  if (!findProgram(program)) {
    return fail(errorf("exec: {}: executable file not found in $PATH", quote(program)));
  }

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(osError("pipe", errno));
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(osError("pipe", errno));
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // Descriptors of ours without close-on-exec (sockets of other components) must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (options.ownProcessGroup) posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env = mergedEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errorf("exec: {}: {}", quote(program), errnoText(rc)));
  outWrite.reset();
  errWrite.reset();
  for (int fd : {outRead.get(), errRead.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  CancelRegistration onCancel = ctx.on_cancel([fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  Fd pidFd(openPidFd(pid));

  SpawnResult result;
  bool aborted = false;
  bool killed = false;
  bool outOpen = true, errOpen = true;
  int status = 0;
  bool reaped = false;
  auto killChild = [&] {
    if (killed) return;
    killed = true;
    if (options.ownProcessGroup) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  auto tryReap = [&](int waitFlags) {
    pid_t r;
    do {
      r = ::waitpid(pid, &status, waitFlags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) reaped = true;
  };

  while (!reaped) {
    pollfd fds[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, wakeIdx = -1, pidIdx = -1;
    if (outOpen) fds[outIdx = n++] = {outRead.get(), POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {errRead.get(), POLLIN, 0};
    if (!killed && wake.get() >= 0) fds[wakeIdx = n++] = {wake.get(), POLLIN, 0};
    if (pidFd.get() >= 0) fds[pidIdx = n++] = {pidFd.get(), POLLIN, 0};
    // Without a process descriptor the exit is noticed by a short poll once the pipes have closed.
    int timeout = pidFd.get() >= 0 ? -1 : ((outOpen || errOpen) && !killed ? 200 : 20);
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) {
      killChild();
      tryReap(0);
      break;
    }
    if (outIdx >= 0 && fds[outIdx].revents) {
      outOpen = drainOnce(outRead.get(), result.out, options.stdoutLimit, result.outTruncated,
                          &options.onStdout, aborted);
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      errOpen =
          drainOnce(errRead.get(), result.err, options.stderrLimit, result.errTruncated, nullptr, aborted);
    }
    if (aborted || (wakeIdx >= 0 && fds[wakeIdx].revents) || ctx.canceled()) killChild();
    if (pidIdx < 0 || fds[pidIdx].revents) tryReap(WNOHANG);
  }

  // The child is gone; take what it left in the pipes without waiting for helpers that may still hold them.
  while (outOpen && drainOnce(outRead.get(), result.out, options.stdoutLimit, result.outTruncated,
                              &options.onStdout, aborted)) {
    pollfd p{outRead.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  while (errOpen &&
         drainOnce(errRead.get(), result.err, options.stderrLimit, result.errTruncated, nullptr, aborted)) {
    pollfd p{errRead.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }

  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (killed) {
    if (aborted) return fail(Error::wrap(Error(ErrSpawnAborted), fmt::format("{}: %w", program)));
    return fail(Error::wrap(ctx.errOrCanceled(), fmt::format("{}: %w", program)));
  }
  return result;
}

}  // namespace qm::platform
