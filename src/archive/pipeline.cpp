#include "archive/pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include "archive/liveness.h"
#include "archive/nested.h"
#include "archive/sevenzip.h"
#include "archive/tree_walk.h"
#include "archive/volumes.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace qm::archive {
namespace {

constexpr std::size_t kMaxMarker = 256;
constexpr std::size_t kRandomHex = 16;

// The temporary folder goes with everything in it on every way out, unless it became the destination.
class TempFolder {
 public:
  TempFolder(std::string path, Context ctx) : path_(std::move(path)), ctx_(std::move(ctx)) {}
  ~TempFolder() {
    if (!path_.empty()) {
      LivenessHold removing(ctx_);
      if (auto s = removeTree(path_); !s) log::printf("archive temporary folder not removed: {}", s.error());
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
  Context ctx_;
};

std::string markerJson(const std::string& digest, const std::string& volumeDigest, const std::string& owner) {
  Json j;
  j["version"] = 1;
  j["sha256"] = digest;
  putOmitEmpty(j, "volume_digest", volumeDigest);
  putOmitEmpty(j, "owner", owner);
  return dumpCompact(j);
}

struct Marker {
  std::string sha256, volumeDigest, owner;
};

// The marker of a folder (not a link) as a regular file of at most kMaxMarker bytes; nothing on any failure.
std::optional<Marker> readMarker(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  UniqueFd fd(::openat(dir.get(), std::string(ExtractMarkerName).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxMarker)) {
    return std::nullopt;
  }
  char buf[kMaxMarker + 1];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) > kMaxMarker) return std::nullopt;
  auto j = parseJson(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!j || !j->is_object()) return std::nullopt;
  JsonReader rd(*j);
  std::int64_t version = 0;
  Marker m;
  rd.i64("version", version);
  rd.str("sha256", m.sha256);
  rd.str("volume_digest", m.volumeDigest);
  rd.str("owner", m.owner);
  if (!rd.status() || version != 1) return std::nullopt;
  return m;
}

// The marker names this digest and volume digest (never an empty digest).
bool namesSource(const std::optional<Marker>& m, std::string_view digest, std::string_view volumeDigest) {
  return !digest.empty() && m && m->sha256 == digest && m->volumeDigest == volumeDigest;
}

// Created exclusively, written and flushed before it counts.
Status writeMarker(const std::string& folder, const std::string& content) {
  std::string path = joinPath(folder, ExtractMarkerName);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(pathError("write", path, errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
  int raw = fd.release();
  if (::close(raw) != 0) return fail(pathError("close", path, errno));
  return ok();
}

// Extracted files are flushed in one go: a file system sync is cheaper than one fsync per file, and the
// marker must never describe files whose data is not on disk yet.
Status syncFileSystem(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(pathError("open", folder, errno));
  if (::syncfs(fd.get()) != 0) return fail(pathError("sync", folder, errno));
  return ok();
}

Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(pathError("lstat", path, errno));
}

// The destination appeared: it is the result only when it is a finished extraction of this very source, and,
// for an extraction with an owner, one that this owner made.
Result<std::string> existingDestination(const std::string& dest, const std::string& digest,
                                        const std::string& signature, const std::string& owner) {
  const auto m = readMarker(dest);
  if (namesSource(m, digest, signature) && (owner.empty() || m->owner == owner)) return dest;
  return fail(ErrDestinationExists);
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a plain rename can only replace an empty folder, never content.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return fail(pathError("rename", to, EEXIST));
    if (::rename(from.c_str(), to.c_str()) == 0) return ok();
    err = errno == ENOTEMPTY ? EEXIST : errno;
  }
  return fail(pathError("rename", to, err));
}

// The folder itself, never what a link in its place points at.
Status openedChmod(const std::string& folder, mode_t mode) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(pathError("open", folder, errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(pathError("chmod", folder, errno));
  return ok();
}

bool hexSuffix(std::string_view s) {
  return s.size() == kRandomHex && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

bool Supported(std::string_view name) {
  std::string base = toLower(baseName(name));
  if (volumeLeader(base)) return true;
  if (volumePart(base)) return false;
  for (std::string_view ext : {".zip", ".tar", ".tar.gz", ".tgz", ".rar", ".7z"}) {
    if (base.ends_with(ext)) return true;
  }
  return false;
}

std::string tempFolderPrefix(const std::string& destination) {
  auto abs = absolutePath(destination);
  return std::string(TempFolderPrefix) + sha256Hex(abs ? *abs : destination).substr(0, 12) + "-";
}

void removeStaleTempFolders(const std::string& destination) {
  removeStaleFolders(dirName(destination), tempFolderPrefix(destination), false);
}

void removeStaleFolders(const std::string& parent, const std::string& prefix, bool withPublishingMarker) {
  UniqueFd dirFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return;
  DIR* d = ::fdopendir(::dup(dirFd.get()));
  if (d == nullptr) return;
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.starts_with(prefix) && hexSuffix(std::string_view(n).substr(prefix.size())))
      candidates.push_back(n);
  }
  ::closedir(d);
  for (const auto& name : candidates) {
    UniqueFd fd(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    // A folder being published carries this marker; whatever its name, it is not an extraction's.
    struct stat marker {};
    if (!withPublishingMarker &&
        ::fstatat(fd.get(), std::string(PublishingMarkerName).c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0)
      continue;
    if (auto s = removeTree(joinPath(parent, name)); !s) {
      log::printf("archive stale extraction folder not removed: {}", s.error());
    }
  }
}

bool finishedDirectory(const std::string& folder, std::string_view digest, std::string_view volumeDigest) {
  return namesSource(readMarker(folder), digest, volumeDigest);
}

bool extractionOwnedBy(const std::string& folder, std::string_view owner) {
  if (owner.empty()) return false;
  auto m = readMarker(folder);
  return m && m->owner == owner;
}

Result<std::string> ExtractVerifiedNestedProgress(const Context& ctx, const std::string& source,
                                                  const std::string& digest, int depth,
                                                  const ProgressFn& progress, const Limits& limits,
                                                  const ExtractOptions& options) {
  if (digest.size() != 64) return fail(ErrDigestMissing);
  if (depth < 0 || depth > MaxNestedDepth) return fail(ErrNestedDepthInvalid);
  return extract(ctx, source, digest, depth, progress, limits, options);
}

namespace {

Result<std::string> extractOnce(const Context& ctx, const std::string& source, const std::string& digest,
                                int depth, const ProgressFn& progress, const Limits& givenLimits,
                                const ExtractOptions& options) {
  auto report = [&](std::string_view phase, std::int64_t bytes, std::int64_t total) {
    if (progress) progress(phase, bytes, total);
  };
  auto checkpoint = [&](std::string_view step) {
    if (options.checkpoint) options.checkpoint(step);
  };
  const Limits limits = givenLimits.withDefaults();
  const bool topLevel = !digest.empty();
  if (!Supported(source)) return fail(ErrFormatUnsupported);

  auto volumes = collectVolumes(source);
  if (!volumes) return fail(volumes.error());
  auto signature = volumeSignature(ctx, *volumes);
  if (!signature) return fail(signature.error());

  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(pathError("lstat", source, errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrSourceNotRegular);

  const std::string dest = source + ".extracted";
  auto there = exists(dest);
  if (!there) return fail(there.error());
  if (*there) return existingDestination(dest, digest, *signature, options.owner);

  report("preflight", 0, 0);
  auto estimate = estimateOutputBytes(ctx, source, limits, options.sourceFilter);
  if (!estimate) return fail(estimate.error());
  const std::string parent = dirName(dest);
  if (auto s = checkExtractionSpace(parent, *estimate, options.freeSpace); !s) return fail(s.error());

  // A killed run of this extraction left its temporary folder; nested runs work inside a fresh folder of
  // their own, where nothing can be stale.
  if (topLevel) removeStaleTempFolders(dest);
  std::string tempPath = joinPath(parent, tempFolderPrefix(dest) + randomHex(kRandomHex / 2));
  if (::mkdir(tempPath.c_str(), 0700) != 0) return fail(pathError("mkdir", tempPath, errno));
  TempFolder temp(tempPath, ctx);
  if (::chmod(tempPath.c_str(), 0700) != 0) return fail(pathError("chmod", tempPath, errno));
  checkpoint("temp-created");

  Extractor ex(tempPath, limits, ctx, progress, *estimate);
  report("extracting", 0, *estimate);
  std::string lower = toLower(source);
  Status read = ok();
  if (lower.ends_with(".zip")) {
    read = ex.extractZIP(source);
  } else if (lower.ends_with(".rar") || lower.ends_with(".7z") || volumeLeader(source)) {
    read = extractSevenZip(ex, source, *volumes);
  } else {
    read = ex.extractTAR(source, lower.ends_with(".gz") || lower.ends_with(".tgz"), options.sourceFilter);
  }
  if (!read) return fail(read.error());
  if (auto e = ctx.err()) return fail(*e);
  checkpoint("extracted");

  if (depth > 0) {
    const std::int64_t outer = ex.bytesWritten();
    report("nested", outer, *estimate);
    // A nested archive's own steps and bytes show as the outer extraction's "nested" phase.
    ProgressFn nested;
    if (progress) {
      nested = [&](std::string_view, std::int64_t bytes, std::int64_t) {
        report("nested", outer + bytes, *estimate);
      };
    }
    if (auto s = expandNested(ctx, tempPath, limits, depth, options.freeSpace, nested); !s)
      return fail(s.error());
  }
  if (!signature->empty()) {
    auto again = volumeSignature(ctx, *volumes);
    if (!again) return fail(again.error());
    if (*again != *signature) return fail(ErrVolumeChanged);
  }
  if (topLevel &&
      (ex.sawPath(std::string(ExtractMarkerName)) || ex.sawPath(std::string(PublishIntentName)))) {
    return fail(ErrReservedPath);
  }
  // Permissions first, then one flush of everything, and only then the marker that vouches for it. The
  // folder itself stays private (0700, which also marks it as ours) until it is the destination.
  if (auto s = prepareReadableTree(ctx, tempPath); !s) return fail(s.error());
  if (::chmod(tempPath.c_str(), 0700) != 0) return fail(pathError("chmod", tempPath, errno));
  if (topLevel) {
    {
      // The flush tells nothing while it runs and no cancellation ends it: it holds the stall watch.
      LivenessHold flushing(ctx);
      if (auto s = options.flush ? options.flush(tempPath) : syncFileSystem(tempPath); !s)
        return fail(s.error());
    }
    checkpoint("synced");
    if (auto s = writeMarker(tempPath, markerJson(digest, *signature, options.owner)); !s)
      return fail(s.error());
    if (auto s = syncDir(tempPath); !s) return fail(s.error());
    checkpoint("marked");
  }

  there = exists(dest);
  if (!there) return fail(there.error());
  if (*there) return existingDestination(dest, digest, *signature, options.owner);

  report("publishing", ex.bytesWritten(), *estimate);
  if (auto s = renameNoReplace(tempPath, dest); !s) {
    if (auto now = exists(dest); now && *now)
      return existingDestination(dest, digest, *signature, options.owner);
    return fail(s.error());
  }
  temp.release();
  if (auto s = openedChmod(dest, 0755); !s) return fail(s.error());
  checkpoint("renamed");
  if (topLevel) {
    if (auto s = syncDir(parent); !s) return fail(s.error());
  }
  return dest;
}

}  // namespace

Result<std::string> extract(const Context& ctx, const std::string& source, const std::string& digest,
                            int depth, const ProgressFn& progress, const Limits& limits,
                            const ExtractOptions& options) {
  // Readers parse what an archive, a listing or a name says; whatever one of them (or a library below it)
  // throws on that fails this archive alone, after the temporary folder went on the way out.
  auto failed = [&](std::string_view what) {
    return fail(Error::withIdentity(ErrExtractionException,
                                    fmt::format("{}: {}", ErrExtractionException.text, printableName(what))));
  };
  try {
    return extractOnce(ctx, source, digest, depth, progress, limits, options);
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown exception");
  }
}

}  // namespace qm::archive
