/*
 * Reads, replaces and sweeps files, and works on their paths as text. writeFileAtomic fills a
 * temporary file and renames it over the target; the name ends in 16 random hex digits, by which
 * the two sweeps know a leftover. writerTempPrefix puts the process id and start time into that
 * name, and removeOrphanedTempFiles holds both against /proc to tell whether the writer still
 * runs. The writer and the sweeps share this name format, so it must change in all of them
 * together.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/oserror.h"
#include "base/random.h"
#include "base/text.h"

namespace qm {
namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

// "a/b" gives "a", "/b" gives "/" and "b" gives ".". A trailing slash is not dropped first, so
// "a/b/" gives "a/b".
std::string dirName(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

// Trailing slashes are dropped first, so "a/b/" gives "b"; "/" alone gives an empty name.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  // One slash is kept where both sides bring one: "a/" and "/b" give "a/b".
  out.append(b.front() == '/' ? b.substr(1) : b);
  return out;
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(pathError("sync", dir, err));
  return ok();
}

Status syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(pathError("sync", path, err));
  return ok();
}

Status writeFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  Status st = writeAll(fd, data, path);
  if (st && ::fsync(fd) != 0) st = fail(pathError("sync", path, errno));
  // close runs whatever happened before, but its error counts only when nothing failed earlier, so
  // the first failure is the one reported.
  if (::close(fd) != 0 && st) st = fail(pathError("close", path, errno));
  return st;
}

namespace {

// Exactly the 16 lower-case hex digits of randomHex(8).
bool randomPart(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// prefix followed by the random part alone: a name without its writer.
bool ourTempName(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (name.starts_with(prefix) && randomPart(name.substr(prefix.size()))) return true;
  }
  return false;
}

// Takes a name of ours without a writer that has not changed for more than minAge (counted from now).
auto staleUntagged(std::initializer_list<std::string_view> prefixes, std::chrono::seconds minAge) {
  // Wall-clock time, because file times are kept in it; read once, so one walk measures every file
  // against the same moment.
  struct timespec nowTs {};
  ::clock_gettime(CLOCK_REALTIME, &nowTs);
  // The copied prefixes still point at the caller's array, so the returned function must not
  // outlive the call that supplied them.
  return [prefixes, minAge, now = nowTs.tv_sec](std::string_view name, const timespec& changed) {
    // Whole seconds, strictly more: with a minAge of 60, a file aged 60 stays and one aged 61
    // goes. A time in the future gives a negative age, so that file stays.
    return ourTempName(name, prefixes) && now - changed.tv_sec > minAge.count();
  };
}

// Removes the regular files in dir (never a link or a folder) that take(name, last change) accepts.
template <typename Take>
Result<int> removeTempFilesWhere(const std::string& dir, Take take) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    return fail(pathError("open", dir, errno));
  }
  int removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    // Looks at the entry itself, not at a link's target. An entry that vanished since readdir
    // fails here and is passed over.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!take(std::string_view(e->d_name), st.st_mtim)) continue;
    // A file that cannot be removed is left out of the count and does not stop the walk.
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace

Result<int> removeStaleTempFiles(const std::string& dir, std::initializer_list<std::string_view> prefixes,
                                 std::chrono::seconds minAge) {
  return removeTempFilesWhere(dir, staleUntagged(prefixes, minAge));
}

namespace {

enum class Writer { Gone, Alive };

// The start of process pid in clock ticks since boot (field 22 of /proc/<pid>/stat), Gone when there is no
// such process (a zombie writes nothing either), nullopt when it cannot be told.
std::optional<unsigned long long> processStart(pid_t pid, bool& gone) {
  gone = false;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH proves it gone;
    // a refusal such as EPERM means that it is there.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    return std::nullopt;
  }
  // The command name in parentheses may hold blanks and parentheses itself: fields count from the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  // For "42 (a) b) S 1 ..." the rest is " S 1 ...", so the first field pushed is the state "S".
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // fields[0] is the state (field 3), fields[19] the start time (field 22).
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X") {
    gone = true;
    return std::nullopt;
  }
  unsigned long long ticks = 0;
  auto [end, ec] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), ticks);
  // The whole field must be a number that fits; anything else counts as unknown.
  if (ec != std::errc() || end != fields[19].data() + fields[19].size()) return std::nullopt;
  return ticks;
}

// This process's tag, read again after a fork.
std::string selfTag() {
  static std::mutex mu;
  static pid_t cachedPid = 0;
  static std::string cached;
  const pid_t pid = ::getpid();
  std::lock_guard lock(mu);
  // A forked child inherits the cached tag but has another id, so it builds its own here.
  if (pid != cachedPid) {
    bool gone = false;
    // An unreadable start becomes 0, which writerState takes as unknown.
    cached = fmt::format("{}-{}", pid, processStart(pid, gone).value_or(0));
    cachedPid = pid;
  }
  return cached;
}

// The writer of a file named prefix + "<pid>-<start>-" + 16 hex digits, or nullopt for any other name.
std::optional<std::pair<pid_t, unsigned long long>> taggedWriter(
    std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    // 17 is the dash plus the 16 digits; the name must be longer, which also keeps the subtraction
    // below from wrapping.
    if (name.size() <= prefix.size() + 17 || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!randomPart(rest.substr(rest.size() - 16))) continue;
    rest.remove_suffix(16);
    if (rest.back() != '-') continue;
    rest.remove_suffix(1);
    // With prefix "t-", the name "t-42-9000-0123456789abcdef" is down to "42-9000" here: process
    // 42, start 9000.
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    std::string_view pidText = rest.substr(0, dash), startText = rest.substr(dash + 1);
    if (!allDigits(pidText) || !allDigits(startText)) continue;
    long long pid = 0;
    unsigned long long start = 0;
    // The id is read wide and checked before it is narrowed: 4294967338 would otherwise turn into
    // process 42. Numbers too large for their type are refused too.
    if (std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid).ec != std::errc() ||
        std::from_chars(startText.data(), startText.data() + startText.size(), start).ec != std::errc() ||
        pid <= 0 || pid > INT_MAX) {
      continue;
    }
    return std::pair<pid_t, unsigned long long>{static_cast<pid_t>(pid), start};
  }
  return std::nullopt;
}

// Gone only when that is certain: a writer that cannot be looked at counts as alive.
Writer writerState(pid_t pid, unsigned long long start) {
  // If the name says 42 and 9000 but process 42 now has start 12000, the id was handed out again
  // and the writer is gone.
  bool gone = false;
  auto now = processStart(pid, gone);
  if (gone) return Writer::Gone;
  // A start of 0 is a writer that could not read its own; its id alone then decides.
  if (now && start != 0 && *now != start) return Writer::Gone;
  return Writer::Alive;
}

}  // namespace

std::string writerTempPrefix(std::string_view prefix) {
  // The result is meant as tempPrefix for writeFileAtomic, whose random digits complete the name
  // that taggedWriter parses.
  return fmt::format("{}{}-", prefix, selfTag());
}

Result<int> removeOrphanedTempFiles(const std::string& dir, std::initializer_list<std::string_view> prefixes,
                                    std::chrono::seconds untaggedAge) {
  auto stale = staleUntagged(prefixes, untaggedAge);
  return removeTempFilesWhere(dir, [&](std::string_view name, const timespec& changed) {
    // A tagged name is judged by its writer alone, whatever its age; the age rule is left for
    // names without a tag.
    if (auto writer = taggedWriter(name, prefixes))
      return writerState(writer->first, writer->second) == Writer::Gone;
    return stale(name, changed);
  });
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view tempPrefix, FileFlush flush) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string dir = dirName(path);
  std::string prefix = tempPrefix.empty() ? "." + baseName(path) + ".tmp-" : std::string(tempPrefix);
  std::string tmp;
  int fd = -1;
  // O_EXCL never opens an existing file, so a taken name leads to a new random one, up to 16
  // times; other errors end the call at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = joinPath(dir, prefix + randomHex(8));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(pathError("open", tmp, errno));
  }
  if (fd < 0) return fail(pathError("open", tmp, EEXIST));
  // open reduces the mode by the umask; fchmod sets it exactly.
  Status st = ::fchmod(fd, mode) == 0 ? ok() : fail(pathError("chmod", tmp, errno));
  if (st) st = writeAll(fd, data, tmp);
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (st && flush == FileFlush::Durable && ::fsync(fd) != 0) st = fail(pathError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = fail(pathError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(pathError("rename", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // When syncDir fails, the call reports an error although path already holds the new data.
  return flush == FileFlush::Durable ? syncDir(dir) : ok();
}

// A count below len means the file ended: 100 bytes left and a len of 4096 give 100. After -1, buf
// may hold some bytes, but their number is lost.
ssize_t readFull(int fd, void* buf, std::size_t len) {
  auto* out = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, out + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file (or folder on the way to it) gives nothing; a file that exists but is
    // empty gives an empty string.
    if (errno == ENOENT) return std::nullopt;
    return fail(pathError("open", path, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> readFile(const std::string& path) {
  auto content = readFileIfExists(path);
  if (!content) return fail(content.error());
  // Turns absence back into an ordinary open error, for callers that need the file.
  if (!*content) return fail(pathError("open", path, ENOENT));
  return std::move(**content);
}

std::string cleanAbsolutePath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // "/a/../../b" adds "a", drops it, ignores the second ".." at the root and ends as "/b". Since
  // this works on text alone, ".." after a symbolic link drops the link's name, not a level of its
  // target.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto elem : parts) out.append("/").append(elem);
  return out.empty() ? "/" : out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanAbsolutePath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(osError("getwd", errno));
  // An empty path gives the working directory itself.
  return cleanAbsolutePath(std::string(buf) + "/" + std::string(path));
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return ok();
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // Parents are made first; the recursion stops at a folder that exists, at "." or at "/".
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  // EEXIST is accepted because the folder may have appeared since the stat: for "a/" the recursion
  // has just made "a".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", path, errno));
  return ok();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // A link counts even when its target is missing. Any failure to look, not just absence, gives
  // false.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace qm
