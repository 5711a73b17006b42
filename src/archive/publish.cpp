/*
 * Publishes a staged extraction beside its source by hard links, so no file data is copied and
 * both folders must share a file system. The plan is stored in the staging folder before anything
 * appears at the target, and a repeated run follows that stored plan instead of choosing again. A
 * single file is linked directly; a folder first appears with a publishing marker inside, is
 * filled, verified against the staged files, and loses the marker last. Staging therefore has to
 * stay intact until publishing has succeeded.
 */
#include "archive/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>

#include "archive/byte_source.h"
#include "archive/entry_name.h"
#include "archive/errors.h"
#include "archive/nested.h"
#include "archive/pipeline.h"
#include "archive/tree_walk.h"
#include "archive/volumes.h"
#include "base/files.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "filepermissions/completed_file.h"

namespace qm::archive {
namespace {

// Bounds what readOwnFile takes into memory; a longer file is refused as invalid, never cut short.
constexpr std::size_t kMaxPlanBytes = 16384;
constexpr std::string_view kFile = "file";
constexpr std::string_view kDirectory = "directory";

// fresh means nothing stood at the target when the plan was loaded, so the caller creates it.
// Otherwise whatever stands there must prove to be the result of this same plan before it is
// accepted.
struct LoadedPlan {
  PublishPlan plan;
  bool fresh = false;
};

std::string planJson(const PublishPlan& p) {
  Json j;
  j["version"] = p.Version;
  j["kind"] = p.Kind;
  j["target"] = p.Target;
  j["root"] = p.Root;
  return dumpCompact(j);
}

Result<PublishPlan> decodePlan(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return fail(ErrPublishIntentInvalid);
  JsonReader rd(*j);
  PublishPlan p;
  // Zero is not an accepted version, so a text that leaves the field unset fails validPublishPlan
  // instead of passing on a default.
  p.Version = 0;
  rd.i32("version", p.Version);
  rd.str("kind", p.Kind);
  rd.str("target", p.Target);
  rd.str("root", p.Root);
  if (!rd.status()) return fail(ErrPublishIntentInvalid);
  return p;
}

// A small file of ours read without following a link; nothing when it does not exist. The path may lie in a
// folder the archive named, so errors show it escaped.
Result<std::optional<std::string>> readOwnFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name; the regular-file test below
  // then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return fail(pathError("open", printableName(path), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", printableName(path), errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPlanBytes))
    return fail(ErrPublishIntentInvalid);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t got = qm::readFull(fd.get(), out.data(), out.size());
  if (got < 0) return fail(pathError("read", printableName(path), errno));
  // The file may have shrunk since fstat, so only the bytes really read are kept.
  out.resize(static_cast<std::size_t>(got));
  return out;
}

// Created exclusively, written and flushed; the caller closes nothing.
Status writeNewFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  // write may take only part of the data: the loop continues with the rest, retries after a signal
  // and treats zero bytes written as a failure.
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(pathError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
  // Ownership is given up first, so that close runs once and its error can be reported.
  int raw = fd.release();
  if (::close(raw) != 0) return fail(pathError("close", path, errno));
  return ok();
}

// Flushes names rather than contents: links, renames and removals in this folder. It is best
// effort, and callers go on when it fails.
void syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// Most paths looked at here end in names the archive chose: errors show them escaped.
Result<std::optional<struct stat>> lookNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there. Callers
  // see an empty optional for absence and an error only when the lookup itself failed.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return fail(pathError("lstat", printableName(path), errno));
}

bool hex16(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The entries of the staging tree that belong to us, not to the archive: only at its very top.
bool ownTopEntry(const std::string& rel) {
  return rel == ExtractMarkerName || rel == PublishIntentName;
}

// An intent that a kill left under its temporary name never counts as payload.
Status removeTempIntents(const std::string& staging) {
  DIR* d = ::opendir(staging.c_str());
  if (d == nullptr) return fail(pathError("open", staging, errno));
  // Names are gathered first and removed after closedir, so the folder does not change while it is
  // being read.
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(IntentTempPrefix) && hex16(n.substr(IntentTempPrefix.size())))
      leftovers.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : leftovers) {
    std::string path = joinPath(staging, n);
    auto st = lookNoFollow(path);
    if (!st) return fail(st.error());
    // Only regular files are removed; a folder or link that happens to match the pattern stays.
    if (!*st || !S_ISREG((*st)->st_mode)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  }
  return ok();
}

// Twelve hex digits of the hash tie temporary folders to one target, so cleaning up for it leaves
// those of its neighbours alone. If the absolute path cannot be found, the path as given is
// hashed.
std::string publishFolderPrefix(const std::string& target) {
  auto abs = absolutePath(target);
  return std::string(PublishFolderPrefix) + sha256Hex(abs ? *abs : target).substr(0, 12) + "-";
}

// Applied both to a plan just made and to one read back from disk, since the paths built from it
// decide what gets linked where. Target must be one plain name that validName returns unchanged,
// and not a reserved one.
Status validPublishPlan(const PublishPlan& p, const std::string& staging) {
  auto bad = [] { return fail(ErrPublishIntentInvalid); };
  if (p.Version != 2 || (p.Kind != kFile && p.Kind != kDirectory) || p.Target.empty() || p.Root.empty()) {
    return bad();
  }
  auto t = validName(p.Target);
  if (!t || *t != p.Target || p.Target.find_first_of("/\\") != std::string::npos) return bad();
  if (reservedPublishName(p.Target)) return bad();
  // "." stands for the whole staging folder, which can only be published as a directory.
  if (p.Root == ".") {
    if (p.Kind != kDirectory) return bad();
  } else {
    // validName sees the backslashes as separators, so "a\b" is checked as the path "a/b". The
    // copy serves the check only; Root itself is used as stored.
    std::string slashed = p.Root;
    for (auto& c : slashed)
      if (c == '\\') c = '/';
    auto r = validName(slashed);
    if (!r || *r != slashed) return bad();
  }
  // The plan must also fit what is staged now: Root has to exist and be of the planned kind, and a
  // link is neither.
  auto st = lookNoFollow(p.Root == "." ? staging : joinPath(staging, p.Root));
  if (!st || !*st) return bad();
  if (p.Kind == kFile ? !S_ISREG((*st)->st_mode) : !S_ISDIR((*st)->st_mode)) return bad();
  return ok();
}

// A stored intent wins over a new decision, which keeps a resumed run on the target it started
// with. Without one, the plan is determined, checked and written before the caller touches the
// target.
Result<LoadedPlan> loadOrCreatePublishPlan(const std::string& source, const std::string& staging,
                                           const PublishCheckpoint& checkpoint) {
  const std::string intentPath = joinPath(staging, PublishIntentName);
  auto text = readOwnFile(intentPath);
  if (!text) return fail(text.error());
  const std::string folder = dirName(source);
  if (*text) {
    auto plan = decodePlan(**text);
    if (!plan) return fail(plan.error());
    if (auto s = validPublishPlan(*plan, staging); !s) return fail(s.error());
    auto there = lookNoFollow(joinPath(folder, plan->Target));
    if (!there) return fail(there.error());
    // An existing target is no error here, because an earlier run with this intent may have made
    // it; the caller decides by its contents.
    return LoadedPlan{*plan, !*there};
  }
  if (auto s = removeTempIntents(staging); !s) return fail(s.error());
  auto plan = determinePublishPlan(source, staging);
  if (!plan) return fail(plan.error());
  if (auto s = validPublishPlan(*plan, staging); !s) return fail(s.error());
  auto there = lookNoFollow(joinPath(folder, plan->Target));
  if (!there) return fail(there.error());
  // With no intent stored, no earlier run can be shown to have made this target, so it is refused
  // before an intent is written. Otherwise the next run would take it for a resumable one.
  if (*there) return fail(ErrDestinationExists);
  // Written whole under a temporary name and only then linked into place, so the intent a later run finds
  // is never a torn one.
  std::string temp = joinPath(staging, std::string(IntentTempPrefix) + randomHex(8));
  if (auto s = writeNewFile(temp, planJson(*plan)); !s) {
    ::unlink(temp.c_str());
    return fail(s.error());
  }
  // link fails if the intent name is taken, where rename would silently replace it.
  if (::link(temp.c_str(), intentPath.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(pathError("link", intentPath, err));
  }
  if (::unlink(temp.c_str()) != 0) return fail(pathError("remove", temp, errno));
  // The intent's name is flushed before the target is created, so that after a crash a target is
  // not left without the plan that explains it.
  syncDirectory(staging);
  if (checkpoint) checkpoint("intent-written");
  return LoadedPlan{*plan, true};
}

// Compares identity, not contents: a published file is right when its device and inode are those
// of the staged one, which holds for a hard link and fails for a copy with equal bytes. For
// folders it is enough that both sides are folders.
Status verifyPublishPlan(const Context& ctx, const std::string& stagedRoot, const std::string& target,
                         const PublishPlan& plan) {
  if (auto e = ctx.err()) return fail(*e);
  if (plan.Kind == kFile) {
    auto a = lookNoFollow(stagedRoot);
    auto b = lookNoFollow(target);
    if (!a || !b || !*a || !*b || !S_ISREG((*a)->st_mode) || !S_ISREG((*b)->st_mode) ||
        (*a)->st_dev != (*b)->st_dev || (*a)->st_ino != (*b)->st_ino) {
      return fail(ErrPublishedFileChanged);
    }
    return ok();
  }
  const bool wholeTree = plan.Root == ".";
  return walkTree(ctx, stagedRoot, [&](const WalkEntry& e) -> Status {
    if (wholeTree && ownTopEntry(e.rel)) return ok();
    if (e.rel == ".." || e.rel.starts_with("../")) return fail(ErrUnsafePath);
    auto t = lookNoFollow(joinPath(target, e.rel));
    if (!t || !*t || S_ISLNK(e.st.st_mode) || S_ISLNK((*t)->st_mode)) return fail(ErrPublishedFileMissing);
    if (S_ISREG(e.st.st_mode)) {
      if (!S_ISREG((*t)->st_mode) || (*t)->st_dev != e.st.st_dev || (*t)->st_ino != e.st.st_ino) {
        return fail(ErrPublishedFileChanged);
      }
      return ok();
    }
    if (S_ISDIR(e.st.st_mode) && S_ISDIR((*t)->st_mode)) return ok();
    return fail(ErrPublishedFileChanged);
  });
}

// Every staged file linked below the target, every staged folder made there; what an earlier run made is
// accepted when it is the same.
Status copyLinkedTree(const Context& ctx, const std::string& stagedRoot, const std::string& target,
                      bool wholeTree, const PublishCheckpoint& checkpoint) {
  return walkTree(ctx, stagedRoot, [&](const WalkEntry& e) -> Status {
    // With Root "." the marker and the intent lie among the payload and must not be published.
    // Under a named root, e.rel is relative to that root, so the same names there are ordinary
    // files.
    if (wholeTree && ownTopEntry(e.rel)) return ok();
    if (S_ISLNK(e.st.st_mode)) return fail(ErrSpecialEntry);
    std::string dest = joinPath(target, e.rel);
    if (S_ISDIR(e.st.st_mode)) {
      // Relies on the walk reaching a folder before its contents, as the links below need their
      // parent to exist.
      if (::mkdir(dest.c_str(), 0700) == 0) return ok();
      if (errno != EEXIST) return fail(pathError("mkdir", printableName(dest), errno));
      auto st = lookNoFollow(dest);
      if (!st) return fail(st.error());
      if (!*st || !S_ISDIR((*st)->st_mode)) return fail(ErrDestinationExists);
      return ok();
    }
    if (!S_ISREG(e.st.st_mode)) return fail(ErrSpecialEntry);
    // The source is named relative to the walk's open folder, so its path is not resolved again;
    // flag 0 means that a symbolic link would not be followed.
    if (::linkat(e.dirFd, e.name.c_str(), AT_FDCWD, dest.c_str(), 0) == 0) {
      if (checkpoint) checkpoint("linked");
      return ok();
    }
    if (errno != EEXIST) return fail(pathError("link", printableName(dest), errno));
    auto st = lookNoFollow(dest);
    if (!st) return fail(st.error());
    // The name is taken: the same inode means that an earlier run already made this link, and
    // anything else is a foreign file that is left untouched.
    if (!*st || !S_ISREG((*st)->st_mode) || (*st)->st_dev != e.st.st_dev || (*st)->st_ino != e.st.st_ino) {
      return fail(ErrDestinationExists);
    }
    return ok();
  });
}

// The target folder appears with its publishing marker already inside: made under a temporary name of ours,
// then renamed into place without replacing anything.
Status createTargetFolder(const std::string& target, const PublishPlan& plan) {
  const std::string folder = dirName(target);
  const std::string prefix = publishFolderPrefix(target);
  // Leftovers of this prefix are removed even with a publishing marker inside, because here the
  // marker is written before the rename and a killed run can leave both.
  removeStaleFolders(folder, prefix, true);
  std::string temp = joinPath(folder, prefix + randomHex(8));
  if (::mkdir(temp.c_str(), 0700) != 0)
    return fail(Error::wrap(Error(pathError("mkdir", temp, errno)), "archive_destination_exists: %w"));
  auto cleanup = [&] { (void)removeTree(temp); };
  // The umask can take bits from the mkdir mode, and removeStaleFolders recognises only folders of
  // exactly 0700.
  if (::chmod(temp.c_str(), 0700) != 0) {
    int err = errno;
    cleanup();
    return fail(pathError("chmod", temp, err));
  }
  if (auto s = writeNewFile(joinPath(temp, PublishingMarkerName), planJson(plan)); !s) {
    cleanup();
    return fail(s.error());
  }
  syncDirectory(temp);
  // Something may have appeared at the target since the plan was loaded. A plain rename would
  // replace an empty folder there; this one fails.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    cleanup();
    // ENOTEMPTY also means that the target is occupied, so both cases report the same error.
    return fail(Error::wrap(pathError("rename", printableName(target), err == ENOTEMPTY ? EEXIST : err),
                            "archive_destination_exists: %w"));
  }
  syncDirectory(folder);
  return ok();
}

}  // namespace

// Keeps published names apart from our own working files and from names that would read as archive
// volumes.
bool reservedPublishName(std::string_view name) {
  std::string lower = toLower(name);
  if (lower.starts_with(".quillmoss-") || lower.ends_with(".extracted")) return true;
  if (volumePart(lower)) return true;
  // A classic continuation volume (".r00" ... ".r999") belongs to the ".rar" of the same stem.
  std::size_t dot = lower.rfind('.');
  if (dot != std::string::npos) {
    std::string_view ext = std::string_view(lower).substr(dot + 1);
    // "x.r00" and "x.r999" are caught; "x.r5" is too short, and "x.rar" passes this test because
    // "ar" are not digits.
    if (ext.size() >= 3 && ext.size() <= 4 && ext[0] == 'r' &&
        ext.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Positions are found in the lower-cased name but cut from the original, which keeps its case:
// "Show.Part1.rar" gives "Show". The result can be empty, as for ".zip", and determinePublishPlan
// refuses that.
std::string archiveBaseName(std::string_view source) {
  std::string base = baseName(source);
  std::string lower = toLower(base);
  if (volumeLeader(base)) {
    if (lower.ends_with(".rar")) {
      std::size_t part = lower.rfind(".part");
      return base.substr(0, part);
    }
    // Two cuts for a numbered set: "x.7z.001" loses its number, then the three characters of
    // ".7z", leaving "x".
    std::size_t last = lower.rfind('.');
    std::string stem = base.substr(0, last);  // "x.7z"
    return stem.substr(0, stem.size() - 3);
  }
  for (std::string_view ext : {".tar.gz", ".tgz", ".tar", ".zip", ".rar", ".7z"}) {
    if (lower.ends_with(ext)) return base.substr(0, base.size() - ext.size());
  }
  return base;
}

Result<PublishPlan> determinePublishPlan(const std::string& source, const std::string& staging) {
  std::int64_t files = 0;
  std::string lastFile;
  std::vector<std::pair<std::string, bool>> top;  // name, is folder
  Status walked = walkTree(Context(), staging, [&](const WalkEntry& e) -> Status {
    if (ownTopEntry(e.rel)) return ok();
    if (S_ISLNK(e.st.st_mode)) return fail(ErrSpecialEntry);
    // Refused at any depth, since a payload file of this name could be taken for the marker of an
    // unfinished publication once its folder is the target.
    if (e.name == PublishingMarkerName) return fail(ErrReservedPath);
    if (e.rel.find('/') == std::string::npos) top.emplace_back(e.rel, S_ISDIR(e.st.st_mode));
    if (S_ISDIR(e.st.st_mode)) return ok();
    if (!S_ISREG(e.st.st_mode)) return fail(ErrSpecialEntry);
    ++files;
    lastFile = e.rel;
    return ok();
  });
  if (!walked) return fail(walked.error());
  // An archive that holds only folders has nothing to publish.
  if (files == 0) return fail(ErrNoPayloadFiles);
  PublishPlan p;
  // One file drops its folders: "a/b/song.txt" is published as "song.txt". Several files under a
  // single top folder "Album" keep that folder. Anything else, such as two files at the top of
  // "Mix.zip", goes into a new folder "Mix".
  if (files == 1) {
    std::string name = baseName(lastFile);
    auto v = validName(name);
    if (!v) return fail(v.error());
    p.Kind = kFile;
    p.Target = name;
    p.Root = lastFile;
  } else if (top.size() == 1 && top.front().second) {
    p.Kind = kDirectory;
    p.Target = top.front().first;
    p.Root = top.front().first;
  } else {
    std::string name = archiveBaseName(source);
    if (name.empty()) return fail(ErrInvalidDestination);
    auto v = validName(name);
    if (!v) return fail(v.error());
    p.Kind = kDirectory;
    p.Target = name;
    p.Root = ".";
  }
  if (reservedPublishName(p.Target)) return fail(ErrReservedPath);
  return p;
}

// Can be repeated after an interruption at any checkpoint: existing links and folders are accepted
// when they match, and the rest is added. Returns the path of the published file or folder.
Result<std::string> PublishSameDirectory(const Context& ctx, const std::string& source,
                                         const std::string& staging, const PublishCheckpoint& checkpoint) {
  auto st = lookNoFollow(staging);
  if (!st || !*st || !S_ISDIR((*st)->st_mode)) return fail(ErrStagingInvalid);
  auto loaded = loadOrCreatePublishPlan(source, staging, checkpoint);
  if (!loaded) return fail(loaded.error());
  const PublishPlan& plan = loaded->plan;
  const std::string target = joinPath(dirName(source), plan.Target);
  const std::string stagedRoot = plan.Root == "." ? staging : joinPath(staging, plan.Root);

  if (plan.Kind == kFile) {
    // Runs before the link because both names share one inode: what is set on the staged file
    // already holds when the target name appears.
    if (auto s = filepermissions::PrepareCompletedFile(stagedRoot); !s) {
      // Its text holds the staged path, which the archive named.
      return fail(Error::wrapText(s.error(), printableName(s.error().text())));
    }
    if (auto e = ctx.err()) return fail(*e);
    if (::link(stagedRoot.c_str(), target.c_str()) != 0) {
      int err = errno;
      // An occupied name is tolerated only on a resumed plan, and verifyPublishPlan below still
      // has to find the same inode there.
      if (!(err == EEXIST && !loaded->fresh)) {
        return fail(
            Error::wrap(pathError("link", printableName(target), err), "archive_destination_exists: %w"));
      }
    } else if (checkpoint) {
      checkpoint("linked");
    }
  } else {
    if (auto s = prepareReadableTree(ctx, staging); !s) return fail(s.error());
    const std::string markerPath = joinPath(target, PublishingMarkerName);
    if (loaded->fresh) {
      if (auto s = createTargetFolder(target, plan); !s) return fail(s.error());
      if (checkpoint) checkpoint("target-created");
    } else {
      auto marker = readOwnFile(markerPath);
      if (!marker) return fail(marker.error());
      if (!*marker) {
        // Finished before, or not ours: it counts only when it holds exactly what this plan publishes.
        if (!verifyPublishPlan(ctx, stagedRoot, target, plan)) return fail(ErrDestinationExists);
        if (auto s = preparePublishedDirectories(ctx, stagedRoot, target); !s) return fail(s.error());
        return target;
      }
      auto stored = decodePlan(**marker);
      // A marker with another plan belongs to a different publication, so its folder is not filled
      // from this one.
      if (!stored || *stored != plan) return fail(ErrDestinationExists);
    }
    if (auto s = copyLinkedTree(ctx, stagedRoot, target, plan.Root == ".", checkpoint); !s)
      return fail(s.error());
  }
  // Checks the links just made as well as those accepted from an earlier run, before the marker
  // that allows resuming is removed.
  if (auto s = verifyPublishPlan(ctx, stagedRoot, target, plan); !s) return fail(s.error());
  if (checkpoint) checkpoint("verified");
  if (plan.Kind == kDirectory) {
    if (auto s = preparePublishedDirectories(ctx, stagedRoot, target); !s) return fail(s.error());
    const std::string markerPath = joinPath(target, PublishingMarkerName);
    // Removed last, since a target without a marker is treated as finished and no longer filled.
    // An absent marker is fine.
    if (::unlink(markerPath.c_str()) != 0 && errno != ENOENT)
      return fail(pathError("remove", printableName(markerPath), errno));
  }
  syncDirectory(dirName(target));
  return target;
}

// Changes nothing at the target, but succeeds only while the staging folder still holds the
// intent: without it, an existing target is refused and an absent one fails the comparison.
Status VerifyPublishedSameDirectory(const Context& ctx, const std::string& source,
                                    const std::string& staging) {
  auto st = lookNoFollow(staging);
  if (!st || !*st || !S_ISDIR((*st)->st_mode)) return fail(ErrStagingInvalid);
  auto loaded = loadOrCreatePublishPlan(source, staging, {});
  if (!loaded) return fail(loaded.error());
  const PublishPlan& plan = loaded->plan;
  const std::string stagedRoot = plan.Root == "." ? staging : joinPath(staging, plan.Root);
  return verifyPublishPlan(ctx, stagedRoot, joinPath(dirName(source), plan.Target), plan);
}

}  // namespace qm::archive
