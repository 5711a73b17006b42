/*
 * Measures an extracted tree, expands the archives inside it and sets the final permissions,
 * working through callbacks given to walkTree. expandNested hands each archive it finds to
 * extract, which may call expandNested again with a smaller depth, so the recursion is bounded.
 * stageUsage measures the tree around each of those steps, so that all nested output is held to
 * the limits of the outer extraction.
 */
#include "archive/nested.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "archive/byte_source.h"
#include "archive/pipeline.h"
#include "archive/tree_walk.h"
#include "base/files.h"
#include "base/oserror.h"

namespace qm::archive {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// Compares the path relative to the root, not the bare name, so a file of the same name deeper in
// the tree is not a marker.
bool topMarker(const WalkEntry& e) {
  return e.rel == ExtractMarkerName || e.rel == PublishIntentName || e.rel == PublishingMarkerName;
}

// The regular file e made owner read-write and world-readable, through a descriptor of exactly that inode.
Status makeReadable(const WalkEntry& e, const std::string& shown) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the walk.
  UniqueFd fd(::openat(e.dirFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  bool viaPath = false;
  if (!fd.valid() && errno == EACCES) {
    // An unreadable file: a path descriptor still names the inode, and /proc changes it without a lookup.
    fd.reset(::openat(e.dirFd, e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    viaPath = true;
  }
  if (!fd.valid()) return fail(pathError("open", shown, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", shown, errno));
  // Inode and device must match what the walk saw; a file swapped in since then is refused rather
  // than changed.
  if (!S_ISREG(st.st_mode) || st.st_ino != e.st.st_ino || st.st_dev != e.st.st_dev) {
    return fail("completed_file_not_regular: " + shown);
  }
  int rc = viaPath ? ::chmod(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), kFileMode)
                   : ::fchmod(fd.get(), kFileMode);
  if (rc != 0) return fail(pathError("chmod", shown, errno));
  return ok();
}

}  // namespace

Result<StageUsage> stageUsage(const Context& ctx, const std::string& root, const Limits& given) {
  Limits limits = given.withDefaults();
  StageUsage u;
  Status walked = walkTree(ctx, root, [&](const WalkEntry& e) -> Status {
    if (++u.entries > limits.MaxEntries) return fail(ErrTooManyEntries);
    if (S_ISLNK(e.st.st_mode)) return fail(ErrSpecialEntry);
    if (S_ISDIR(e.st.st_mode)) return ok();
    if (!S_ISREG(e.st.st_mode)) return fail(ErrSpecialEntry);
    // u.bytes never exceeds the limit, so the subtraction cannot go negative, and a total exactly
    // at the limit passes.
    if (e.st.st_size > limits.MaxTotalBytes - u.bytes) return fail(ErrUncompressedLimit);
    u.bytes += e.st.st_size;
    return ok();
  });
  if (!walked) return fail(walked.error());
  return u;
}

// depth counts the levels still to open. With 2, archives found here are extracted with depth 1,
// those inside them with 0, and anything deeper stays packed.
Status expandNested(const Context& ctx, const std::string& root, const Limits& limits, int depth,
                    const FreeSpaceFn& freeSpace, const ProgressFn& progress) {
  if (depth <= 0) return ok();
  // Collected before anything is extracted, so the folders that extract adds beside the archives
  // are not searched again by this call.
  std::vector<std::string> nested;
  Status walked = walkTree(ctx, root, [&](const WalkEntry& e) -> Status {
    if (S_ISLNK(e.st.st_mode)) return fail(ErrSpecialEntry);
    if (S_ISDIR(e.st.st_mode)) return ok();
    if (!S_ISREG(e.st.st_mode)) return fail(ErrSpecialEntry);
    if (Supported(e.rel)) nested.push_back(e.rel);
    return ok();
  });
  if (!walked) return walked;
  if (nested.size() > MaxNestedArchives) return fail(ErrNestedCountLimit);
  for (const auto& rel : nested) {
    auto used = stageUsage(ctx, root, limits);
    if (!used) return fail(used.error());
    // Both budgets need something left, so the two remainders below are at least 1. With 1000
    // bytes allowed and 400 in use, the nested archive gets 600.
    if (used->bytes >= limits.MaxTotalBytes || used->entries >= limits.MaxEntries) {
      return fail(ErrUncompressedLimit);
    }
    Limits rest{limits.MaxEntries - used->entries, limits.MaxFileBytes, limits.MaxTotalBytes - used->bytes,
                limits.MaxCompressionRatio};
    ExtractOptions opts;
    opts.freeSpace = freeSpace;
    auto r = extract(ctx, joinPath(root, rel), "", depth - 1, progress, rest, opts);
    if (!r) return fail(Error::wrap(r.error(), "archive_nested_failed: " + printableName(rel) + ": %w"));
    // Counted again because Extractor counts archive entries only: a/b/c.txt is one entry there,
    // but two folders and a file here, plus the folder that holds the result.
    if (auto again = stageUsage(ctx, root, limits); !again) return fail(again.error());
  }
  return ok();
}

Status prepareReadableTree(const Context& ctx, const std::string& root) {
  return walkTree(
      ctx, root,
      [&](const WalkEntry& e) -> Status {
        if (S_ISLNK(e.st.st_mode)) return fail(ErrSpecialEntry);
        if (S_ISDIR(e.st.st_mode)) return ok();
        if (!S_ISREG(e.st.st_mode)) return fail(ErrSpecialEntry);
        if (topMarker(e)) return ok();
        return makeReadable(e, printableName(joinPath(root, e.rel)));
      },
      [&](int fd, const std::string& rel) -> Status {
        if (auto e = ctx.err()) return fail(*e);
        if (::fchmod(fd, kDirMode) != 0)
          return fail(pathError("chmod", printableName(joinPath(root, rel)), errno));
        return ok();
      });
}

Status preparePublishedDirectories(const Context& ctx, const std::string& stagedRoot,
                                   const std::string& targetRoot) {
  UniqueFd target(::open(targetRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(ErrPublishedDirectoryChanged);
    return fail(pathError("open", targetRoot, errno));
  }
  // The empty path stands for the target root. It comes first here and so is changed last in the
  // reverse loop.
  std::vector<std::string> folders{""};
  Status walked = walkTree(ctx, stagedRoot, [&](const WalkEntry& e) -> Status {
    if (S_ISDIR(e.st.st_mode)) folders.push_back(e.rel);
    return ok();
  });
  if (!walked) return walked;
  // Each published folder is reached component by component without following links, so a link the
  // user put in the published tree is refused instead of followed. All are checked before any changes.
  auto openPublished = [&](const std::string& rel) -> Result<UniqueFd> {
    int err = 0;
    auto fd = openDirBeneath(target.get(), rel, &err);
    if (!fd) {
      if (err == ELOOP || err == ENOTDIR) return fail(ErrPublishedDirectoryChanged);
      return fail(fd.error());
    }
    return UniqueFd(*fd);
  };
  // Each descriptor is closed again at once, so a large tree does not use them up; the second pass
  // opens every folder anew with the same refusal of links.
  for (const auto& rel : folders) {
    if (auto fd = openPublished(rel); !fd) return fail(fd.error());
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto e = ctx.err()) return fail(*e);
    auto fd = openPublished(*it);
    if (!fd) return fail(fd.error());
    if (::fchmod(fd->get(), kDirMode) != 0)
      return fail(pathError("chmod", printableName(joinPath(targetRoot, *it)), errno));
  }
  return ok();
}

}  // namespace qm::archive
