// The XDCC kill soak's killer (bench/xdcc_kill_soak.sh): runs one agent process, follows what it is doing
// from its log lines and from the file events in its download folder, and kills it with SIGKILL a given
// delay after a chosen moment. A shell loop that polls the folder would miss most of these moments: a
// checkpoint's record file lives for a few milliseconds, and the time between the bot's offer and our resume
// request is shorter still.
//
//   qm_kill_at --dir DOWNLOADS --log FILE --at MOMENT [--nth N] [--delay-ms MS] [--limit-ms MS]
//              [--reports SERVER_LOG] -- CMD ARG...
//
// MOMENT (counted from the start of the process):
//   registration  the session's first line ("IRC job: ..."): connecting and registering follow
//   offer         the request is out and the offer wait begins
//   resume        the bot's offer arrived while a checkpointed partial lies in the folder: the resume record
//   is
//                 checked and DCC RESUME / ACCEPT are exchanged next
//   transfer      the first write into a ".part" file
//   checkpoint    the N-th resume record temp file (".dcc-meta-*") created (N from 1)
//   publish       a finished file renamed to its final name (the completion report follows)
// A publish that comes before the kill is due brings the kill forward (to at most 30 ms after it): the job
// would otherwise end unkilled. Without the moment by --limit-ms the process is killed anyway ("timeout").
//
// With --reports (the test server's request log, one JSON object per line) a completion report the server
// accepted, other than a RETRYABLE_ERROR, ends the run at once if the kill is not yet due: the job is over
// ("result=reported", not a kill that interrupted anything).
//
// Every line of the process (standard output and error) is appended to FILE. One line on standard output
// tells what happened: "result=killed|timeout|reported|exited at=MOMENT phase=PHASE ms=... part_bytes=...
// checkpoints=..." where PHASE is the step the process was in when the signal went out, judged from
// everything it had shown until then (start, registration, offer, resume, transfer, checkpoint, publish).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A partial whose record holds a checkpoint above 0: the next offer of that file is answered with RESUME.
bool checkpointedPartialIn(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!endsWith(name, ".part.meta.json") || name.find(".unverified-") != std::string::npos) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    auto at = s.find("\"checkpoint_bytes\":");
    if (at != std::string::npos && std::atoll(s.c_str() + at + 19) > 0) return true;
  }
  return false;
}

struct Watch {
  std::string dir;
  bool trace = std::getenv("QM_KILL_AT_TRACE") != nullptr;
  bool resumable = false;
  std::string phase = "start";
  std::set<std::string> openRecords;  // ".dcc-meta-*" files not yet renamed or removed
  int recordsCreated = 0;
  bool offered = false, published = false;
  std::string partName;
  // The smallest size each ".part" file had: the resume check cuts a partial back to its checkpoint before
  // anything is received, so only growth beyond that is the transfer.
  std::map<std::string, long long> partFloor;

  long long sizeOf(const std::string& name) const {
    struct stat st {};
    return ::stat((dir + "/" + name).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }

  // Feeds one log line; true when it is the moment asked for.
  bool line(std::string_view l, std::string_view at) {
    if (l.find("IRC job:") != std::string_view::npos) {
      phase = "registration";
      return at == "registration";
    }
    if (l.find("awaiting DCC offer") != std::string_view::npos ||
        l.find("waiting for DCC offer") != std::string_view::npos) {
      if (phase == "registration" || phase == "start") phase = "offer";
      return at == "offer";
    }
    // An offer that reaches the session before its request (a stale one of an earlier run) is not ours.
    if (!offered && phase == "offer" && l.find("DCC SEND") != std::string_view::npos) {
      offered = true;
      if (resumable) phase = "resume";
      return at == "resume" && resumable;
    }
    if (l.find("DCC resume accepted") != std::string_view::npos ||
        l.find("DCC resume not acknowledged") != std::string_view::npos) {
      phase = "transfer";
    }
    return false;
  }

  // Feeds one folder event; the moment it was, if any ("publish" for a publish).
  std::string event(const inotify_event& ev) {
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    if (trace) std::fprintf(stderr, "event %s mask=%x size=%lld\n", name.c_str(), ev.mask, sizeOf(name));
    if (startsWith(name, ".dcc-meta-")) {
      if (ev.mask & IN_CREATE) {
        openRecords.insert(name);
        ++recordsCreated;
        return "checkpoint";
      }
      if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) openRecords.erase(name);
      return "";
    }
    if (name.find(".unverified-") != std::string::npos || endsWith(name, ".meta.json")) return "";
    if (endsWith(name, ".part")) {
      if (ev.mask & IN_CREATE) partFloor[name] = 0;
      if (!(ev.mask & IN_MODIFY) || !partName.empty()) return "";
      const long long size = sizeOf(name);
      auto floor = partFloor.find(name);
      if (floor == partFloor.end() || size < floor->second) {
        partFloor[name] = size;
        return "";
      }
      if (size == floor->second) return "";
      partName = name;
      if (phase != "publish") phase = "transfer";
      return "transfer";
    }
    if (ev.mask & IN_MOVED_TO) {
      published = true;
      phase = "publish";
      return "publish";
    }
    return "";
  }

  std::string current() const { return !openRecords.empty() && phase != "publish" ? "checkpoint" : phase; }

  long long partBytes() const { return partName.empty() ? -1 : sizeOf(partName); }
};

int usage() {
  std::fprintf(stderr,
               "usage: qm_kill_at --dir DIR --log FILE --at "
               "registration|offer|resume|transfer|checkpoint|publish [--nth N] [--delay-ms MS] "
               "[--limit-ms MS] -- CMD [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, logPath, at, reportsPath;
  int nth = 1;
  long delayMs = 0, limitMs = 60000;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--dir")
      dir = v;
    else if (a == "--log")
      logPath = v;
    else if (a == "--at")
      at = v;
    else if (a == "--nth")
      nth = std::max(1, std::atoi(v));
    else if (a == "--delay-ms")
      delayMs = std::atol(v);
    else if (a == "--limit-ms")
      limitMs = std::atol(v);
    else if (a == "--reports")
      reportsPath = v;
    else
      return usage();
  }
  static const std::set<std::string> moments = {"registration", "offer",      "resume",
                                                "transfer",     "checkpoint", "publish"};
  if (dir.empty() || logPath.empty() || !moments.count(at) || i >= argc) return usage();
  ::mkdir(dir.c_str(), 0700);

  FILE* log = std::fopen(logPath.c_str(), "ae");
  if (log == nullptr) {
    std::perror(logPath.c_str());
    return 2;
  }
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0 || ::inotify_add_watch(ino, dir.c_str(),
                                     IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    std::perror("inotify");
    return 2;
  }
  int reportsWatch = -1;
  std::ifstream reports;
  if (!reportsPath.empty()) {
    reports.open(reportsPath);
    reportsWatch = ::inotify_add_watch(ino, reportsPath.c_str(), IN_MODIFY);
    if (!reports || reportsWatch < 0) {
      std::perror(reportsPath.c_str());
      return 2;
    }
    reports.seekg(0, std::ios::end);
  }
  Watch w;
  w.dir = dir;
  w.resumable = checkpointedPartialIn(dir);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (endsWith(name, ".part")) w.partFloor[name] = w.sizeOf(name);
  }

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 2;
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvp(argv[i], argv + i);
    std::perror(argv[i]);
    ::_exit(127);
  }
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);

  std::string pending;     // an unfinished line
  std::string reportText;  // what the request log got since the last whole line
  bool reported = false;
  std::optional<Clock::time_point> killAt;
  const auto limit = started + std::chrono::milliseconds(limitMs);
  auto moment = [&](const std::string& what) {
    const auto now = Clock::now();
    if (what == "publish" && at != "publish") {
      // The job is about to report: a later kill would find nothing left to interrupt.
      const auto soon = now + std::chrono::milliseconds(std::min(delayMs, 30L));
      killAt = killAt ? std::min(*killAt, soon) : soon;
      return;
    }
    if (killAt) return;
    if (what == at && (at != "checkpoint" || w.recordsCreated >= nth))
      killAt = now + std::chrono::milliseconds(delayMs);
  };
  // Reads what is there without waiting; false once the process closed its output.
  auto drainOutput = [&]() {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n != 0;
      std::fwrite(buf, 1, static_cast<std::size_t>(n), log);
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        if (w.line(std::string_view(pending).substr(0, nl), at)) moment(at);
        pending.erase(0, nl + 1);
      }
    }
  };
  auto readReports = [&]() {
    char buf[8192];
    reports.clear();
    while (reports.read(buf, sizeof buf) || reports.gcount() > 0) {
      reportText.append(buf, static_cast<std::size_t>(reports.gcount()));
      if (reports.eof()) break;
    }
    for (std::size_t nl; (nl = reportText.find('\n')) != std::string::npos;) {
      std::string_view l = std::string_view(reportText).substr(0, nl);
      if (l.find("/complete\"") != std::string_view::npos &&
          l.find("\"status\":200") != std::string_view::npos &&
          l.find("RETRYABLE_ERROR") == std::string_view::npos)
        reported = true;
      reportText.erase(0, nl + 1);
    }
  };
  auto drainEvents = [&]() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(ino, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->wd == reportsWatch) {
          readReports();
        } else if (std::string what = w.event(*ev); !what.empty()) {
          moment(what);
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
  };

  std::string result = "exited";
  bool outputOpen = true;
  int status = 0;
  for (;;) {
    const auto now = Clock::now();
    const auto due = killAt ? std::min(*killAt, limit) : limit;
    if (reported && !(killAt && *killAt <= now)) {
      result = "reported";
      ::kill(child, SIGKILL);
      break;
    }
    if (now >= due) {
      // What had happened by now decides the phase the kill is counted in.
      drainEvents();
      if (outputOpen) outputOpen = drainOutput();
      result = killAt && *killAt <= now ? "killed" : "timeout";
      ::kill(child, SIGKILL);
      break;
    }
    if (::waitpid(child, &status, WNOHANG) == child) {
      drainEvents();
      if (outputOpen) drainOutput();
      w.phase = "exited";
      break;
    }
    pollfd fds[2] = {{ino, POLLIN, 0}, {outputOpen ? out[0] : -1, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    // The output may end before the process does; the wait is then short so that its exit is seen soon.
    ::poll(fds, 2, static_cast<int>(std::min<long long>(wait + 1, outputOpen ? 1000 : 20)));
    if (fds[0].revents & POLLIN) drainEvents();
    if (outputOpen && (fds[1].revents & (POLLIN | POLLHUP))) outputOpen = drainOutput();
  }
  const std::string phase = w.current();
  const long long part = w.partBytes();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (result != "exited") ::waitpid(child, &status, 0);
  std::fflush(log);
  std::printf("result=%s at=%s phase=%s ms=%lld part_bytes=%lld checkpoints=%d\n", result.c_str(), at.c_str(),
              phase.c_str(), static_cast<long long>(ms), part, w.recordsCreated);
  return 0;
}
