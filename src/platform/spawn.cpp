/*
 * Runs a child program with its standard output and error on pipes, bounded by a context and by
 * output limits. ChildProcess::start spawns it; after that State::pump does all the waiting, in
 * one poll over both pipes, a wake descriptor for cancellation and a process descriptor for the
 * exit. Callers read standard output to its end and then call wait, which closes that pipe, reaps
 * the child and builds the result. runProgram does this whole sequence for callers that want the
 * output in memory or in a callback. The first reason for stopping the child is kept in State and
 * returned by later calls.
 */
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/oserror.h"
#include "base/text.h"

extern char** environ;

namespace qm::platform {
namespace {

// Sole owner of a descriptor; -1 means none. Moving empties the source, so each descriptor is
// closed once.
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

// A later entry replaces an earlier one of the same name but keeps its place: A=1, B=2 with the
// extra A=3 gives A=3, B=2.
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

// The descriptor becomes readable when the process exits, so poll can wait for the exit together
// with the pipes. On -1 pump falls back to a timed poll.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

constexpr std::size_t kDrainChunk = 32 * 1024;

}  // namespace

std::string SpawnResult::describe() const {
  if (signal != 0) {
    // Gives "signal: killed" for signal 9; a number without a description is printed as it is.
    const char* name = ::sigdescr_np(signal);
    return fmt::format("signal: {}", name ? toLower(name) : std::to_string(signal));
  }
  return fmt::format("exit status {}", exitCode);
}

std::optional<std::string> lookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and not searched for.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutable(path)) return path;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    // Empty and relative entries are skipped, so the working directory is not searched through
    // PATH.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

bool findProgram(std::string_view name) {
  return lookPath(name).has_value();
}

struct ChildProcess::State {
  Context ctx;
  std::string program;
  std::size_t stderrLimit = 0;
  bool failOnOverflow = false;
  bool ownGroup = false;
  pid_t pid = -1;
  // These are the read ends of the two pipes, the eventfd written on cancellation, and the process
  // descriptor, which may be -1.
  Fd out, err, wake, pidFd;
  // Declared after wake and therefore destroyed before it, while the descriptor its callback
  // writes to is still open.
  CancelRegistration onCancel;
  bool outOpen = true, errOpen = true;
  bool killed = false, reaped = false;
  int status = 0;
  SpawnResult result;
  // Why the child was killed by us: the context ended, an output limit, a consumer that stopped.
  std::optional<Error> stop;

  void killChild() {
    // After reaping, the system may give the pid to another process, so no signal may be sent
    // then.
    if (killed || reaped) return;
    killed = true;
    // A negative pid addresses the whole process group, which includes helpers the child started
    // and that stayed in it.
    if (ownGroup) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  void stopWith(Error why) {
    // Only the first reason is kept; a later one would often be a mere result of the kill.
    if (!stop) stop = Error::wrap(why, fmt::format("{}: %w", program));
    killChild();
  }
  // With WNOHANG, waitpid returns 0 while the child still runs and reaped stays false. With flags
  // 0 it blocks until the exit.
  void reap(int flags) {
    if (reaped) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) reaped = true;
  }
  // One read of standard error into the bounded buffer; false at its end.
  bool drainErr() {
    char buf[kDrainChunk];
    ssize_t n = ::read(err.get(), buf, sizeof buf);
    // An interrupted or empty read is not the end of the stream, so the pipe stays open.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    // With a limit of 4096, 4000 bytes held and 200 read, room is 96: those are kept and
    // errTruncated is set. Without failOnOverflow reading goes on and the rest is dropped, so the
    // child does not block on a full pipe.
    std::size_t room = result.err.size() < stderrLimit ? stderrLimit - result.err.size() : 0;
    auto got = static_cast<std::size_t>(n);
    if (got > room) {
      result.errTruncated = true;
      if (failOnOverflow) {
        stopWith(Error(ErrSpawnOutputLimit));
        return true;
      }
    }
    result.err.append(buf, std::min(room, got));
    return true;
  }
  // Waits for the next piece of standard output (wantOut) or for the child's end. Returns the bytes read
  // into buf, 0 when standard output ended (or, without wantOut, when the child was reaped).
  Result<std::size_t> pump(char* buf, std::size_t n, bool wantOut) {
    while (true) {
      if (stop) return fail(*stop);
      if (wantOut && !outOpen) return 0;
      if (reaped) {
        // The child is gone: take what it left in the pipes without waiting for helpers that may still
        // hold them.
        while (errOpen) {
          // Timeout 0 only asks what is there now. A helper that inherited the pipe can keep it
          // open long after the child has gone.
          pollfd p{err.get(), POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0 || !drainErr()) break;
        }
        if (stop) return fail(*stop);
        if (!wantOut) return 0;
        ssize_t r = ::read(out.get(), buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) return static_cast<std::size_t>(r);
        // Reached at the end of the stream and also when the pipe is merely empty, as the read end
        // is non-blocking.
        outOpen = false;
        return 0;
      }
      pollfd fds[4];
      int count = 0;
      int outIdx = -1, errIdx = -1, wakeIdx = -1, pidIdx = -1;
      if (wantOut && outOpen) fds[outIdx = count++] = {out.get(), POLLIN, 0};
      if (errOpen) fds[errIdx = count++] = {err.get(), POLLIN, 0};
      // After a kill the wake descriptor is left out: it stays readable once written and would
      // make poll return at once in every round.
      if (!killed) fds[wakeIdx = count++] = {wake.get(), POLLIN, 0};
      if (pidFd.get() >= 0) fds[pidIdx = count++] = {pidFd.get(), POLLIN, 0};
      // Without a process descriptor the exit is noticed by a short poll.
      int timeout = pidFd.get() >= 0 ? -1 : ((outOpen || errOpen) && !killed ? 200 : 20);
      int pr = ::poll(fds, static_cast<nfds_t>(count), timeout);
      if (pr < 0 && errno != EINTR) {
        int e = errno;
        stopWith(osError("poll", e));
        continue;
      }
      if (pr < 0) continue;
      // Cancellation comes before output, so a child that writes without pause cannot hold it off.
      if ((wakeIdx >= 0 && fds[wakeIdx].revents) || (!killed && ctx.canceled())) {
        stopWith(ctx.errOrCanceled());
        continue;
      }
      // Standard error is drained while the caller waits for standard output; otherwise a child
      // blocked on a full error pipe would never finish its output.
      if (errIdx >= 0 && fds[errIdx].revents) errOpen = drainErr();
      if (stop) continue;
      if (outIdx >= 0 && fds[outIdx].revents) {
        ssize_t r = ::read(out.get(), buf, n);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          outOpen = false;
          return 0;
        }
      }
      // With a process descriptor, reap runs only after an exit event; without one, each round
      // that gets here has to ask.
      if (pidIdx < 0 || fds[pidIdx].revents) reap(WNOHANG);
    }
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Dropping the object without wait kills the child and blocks until it is reaped, so no zombie
// stays behind.
ChildProcess::~ChildProcess() {
  if (!s_->reaped) {
    s_->killChild();
    s_->reap(0);
  }
}

pid_t ChildProcess::pid() const {
  return s_->pid;
}

void ChildProcess::kill() {
  s_->killChild();
}

Result<std::size_t> ChildProcess::read(char* buf, std::size_t n) {
  // A zero-length request returns 0 as the end of output does, so a caller must not take it for
  // the end.
  if (n == 0) return 0;
  return s_->pump(buf, n, true);
}

Result<SpawnResult> ChildProcess::wait() {
  State& s = *s_;
  // Output not yet read is lost here, and a child that still writes gets SIGPIPE or a write error.
  // Read to the end first if the output matters.
  s.out.reset();
  s.outOpen = false;
  while (!s.reaped) {
    auto r = s.pump(nullptr, 0, false);
    // An error from pump means the child was told to stop; the blocking reap then collects it and
    // ends the loop.
    if (!r && !s.reaped) {
      s.killChild();
      s.reap(0);
    }
  }
  // Collects leftover standard error when the child was already reaped during an earlier read, in
  // which case the loop above did not run.
  if (s.errOpen) (void)s.pump(nullptr, 0, false);
  if (WIFEXITED(s.status)) {
    s.result.exitCode = WEXITSTATUS(s.status);
  } else if (WIFSIGNALED(s.status)) {
    s.result.signal = WTERMSIG(s.status);
  }
  // A stop reason outranks the exit status, which would only show our own kill.
  if (s.stop) return fail(*s.stop);
  return s.result;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Context& ctx, const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("exec: no program given");
  const std::string& program = options.argv[0];
  if (auto e = ctx.err()) return fail(*e);
  auto resolved = lookPath(program);
  if (!resolved) return fail(errorf("exec: {}: executable file not found in $PATH", quote(program)));

  auto s = std::make_unique<State>();
  s->ctx = ctx;
  s->program = program;
  s->stderrLimit = options.stderrLimit;
  s->failOnOverflow = options.failOnOverflow;
  s->ownGroup = options.ownProcessGroup;

  // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile; the
  // dup2 copies at 1 and 2 do not carry the flag.
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(osError("pipe", errno));
  s->out.reset(outPipe[0]);
  Fd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(osError("pipe", errno));
  s->err.reset(errPipe[0]);
  Fd errWrite(errPipe[1]);
  // Fewer, larger reads for programs that stream much data; the system may refuse, which costs nothing.
  (void)::fcntl(s->out.get(), F_SETPIPE_SZ, 1 << 20);
  s->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (s->wake.get() < 0) return fail(osError("eventfd", errno));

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
  // A blocked signal mask and ignored signals survive exec, so the child gets an empty mask and
  // default handling for the signals listed below.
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
  // Group 0 makes the child leader of a new group whose id is its pid, which killChild relies on
  // when it signals -pid.
  if (options.ownProcessGroup) posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env = mergedEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  // The program that was found is the program that runs: no second search of the path.
  int rc = ::posix_spawn(&s->pid, resolved->c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number and need not set errno.
  if (rc != 0) return fail(errorf("exec: {}: {}", quote(program), errnoText(rc)));
  // The parent must drop its write ends, or the pipes would never report their end.
  outWrite.reset();
  errWrite.reset();
  // Set on the read ends only, so the child's own writes still block normally. pump needs it to
  // take leftovers without waiting.
  for (int fd : {s->out.get(), s->err.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The callback only writes to the eventfd; the kill happens in pump, on the thread that reads or
  // waits.
  s->onCancel = ctx.on_cancel([fd = s->wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  s->pidFd.reset(openPidFd(s->pid));
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(s)));
}

// A non-zero exit is a result, not an error; errors are a failed start, cancellation, an exceeded
// limit or a callback that declined.
Result<SpawnResult> runProgram(const Context& ctx, const SpawnOptions& options) {
  auto child = ChildProcess::start(ctx, options);
  if (!child) return fail(child.error());
  std::string out;
  bool truncated = false;
  std::optional<Error> stop;
  char buf[kDrainChunk];
  while (!stop) {
    auto r = (*child)->read(buf, sizeof buf);
    // A failed read and the end of output both leave the loop; wait reports the failure from the
    // stored stop reason.
    if (!r || *r == 0) break;
    std::string_view chunk(buf, *r);
    if (options.onStdout) {
      // The chunk points into buf and is overwritten by the next read. With a callback,
      // stdoutLimit is not applied and out stays empty.
      if (!options.onStdout(chunk)) stop = Error(ErrSpawnAborted);
      continue;
    }
    std::size_t room = out.size() < options.stdoutLimit ? options.stdoutLimit - out.size() : 0;
    if (chunk.size() > room) {
      truncated = true;
      if (options.failOnOverflow) stop = Error(ErrSpawnOutputLimit);
    }
    out.append(chunk.substr(0, room));
  }
  // The kill must come before wait, which would otherwise sit until the child ends by itself.
  if (stop) (*child)->kill();
  auto result = (*child)->wait();
  if (!result) return result;
  // kill() stores no stop reason in State, so wait can succeed here and the local reason has to be
  // returned instead.
  if (stop) return fail(Error::wrap(*stop, fmt::format("{}: %w", options.argv[0])));
  result->out = std::move(out);
  result->outTruncated = truncated;
  return result;
}

}  // namespace qm::platform
