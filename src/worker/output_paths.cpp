#include "worker/output_paths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/oserror.h"
#include "base/sha256.h"
#include "base/text.h"
#include "worker/journal_fs.h"

namespace qm::worker {
namespace {

constexpr std::size_t ShortIDBytes = 12;

bool isSlash(char c) {
  return c == '/' || c == '\\';
}

// A drive ("C:") or a share ("\\server\share", "//server/share") at the front of a path.
bool beginsWithVolume(std::string_view p) {
  bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  bool share = p.size() >= 2 && isSlash(p[0]) && isSlash(p[1]);
  return drive || share;
}

// Absolute under the desktop platform's rules needs a volume; under ours a leading slash.
bool isAbsoluteAnywhere(std::string_view p) {
  return beginsWithVolume(p) || (!p.empty() && p[0] == '/');
}

// The path relative to root when it lies strictly inside it.
std::optional<std::string> inside(const std::string& root, const std::string& path) {
  std::string prefix = root == "/" ? root : root + "/";
  if (!hasPrefix(path, prefix) || path.size() == prefix.size()) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

Result<std::string> safeDownloadPath(std::string_view root, std::string_view directory,
                                     std::string_view filename) {
  if (trimSpace(root).empty()) return fail(ErrDownloadRootMissing);

  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos ||
      isAbsoluteAnywhere(filename)) {
    return fail(ErrInvalidDownloadFilename);
  }
  // A single leading "/" is no volume on the desktop platform: the folder is taken as relative to the root,
  // as it is there. Shares and drives are refused.
  if (directory.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos ||
      beginsWithVolume(directory)) {
    return fail(ErrInvalidDownloadDirectory);
  }
  for (const std::string& elem : split(directory, "/")) {
    if (elem == "..") return fail(ErrInvalidDownloadDirectory);
  }

  auto absRoot = absolutePath(root);
  if (!absRoot) return fail(absRoot.error());
  std::string joined =
      cleanAbsolutePath(*absRoot + "/" + std::string(directory) + "/" + std::string(filename));
  auto rel = inside(*absRoot, joined);
  if (!rel) return fail(ErrDownloadPathOutsideRoot);

  std::string prefix = *absRoot;
  for (const std::string& elem : split(*rel, "/")) {
    prefix = joinPath(prefix, elem);
    auto st = fs::lookNoFollow(prefix);
    if (!st) return fail(st.error());
    if (!st->has_value()) break;  // nothing below a missing element exists either
    if (S_ISLNK((*st)->st_mode)) return fail(ErrDownloadPathSymlink);
  }
  return joined;
}

bool availableOutputSlot(const std::string& path) {
  for (const char* suffix : {"", ".part", ".part.meta.json"}) {
    auto st = fs::lookNoFollow(path + suffix);
    if (!st || st->has_value()) return false;
  }
  return true;
}

Result<std::string> shortJobID(std::string_view jobID) {
  std::string id;
  for (char c : jobID) {
    if (c != '-') id.push_back(c);
  }
  if (id.empty()) return fail(ErrDownloadJobIDMissing);
  bool nameSafe = true;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      nameSafe = false;
  }
  // The id is the server's: anything that could name another folder or a hidden trick becomes a plain hash.
  if (!nameSafe) id = sha256Hex(jobID);
  return id.substr(0, ShortIDBytes);
}

Result<std::string> chooseNewJobOutput(std::string_view target, std::string_view jobID) {
  std::string t(target);
  if (availableOutputSlot(t)) return t;

  std::string name = baseName(t);
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos) ext = name.substr(dot);
  std::string lower = toLower(t);
  for (std::string_view compound : {".tar.gz", ".tar.bz2", ".tar.xz", ".7z.001", ".zip.001"}) {
    if (hasSuffix(lower, compound)) {
      ext = t.substr(t.size() - compound.size());
      break;
    }
  }
  std::string base = t.substr(0, t.size() - ext.size());

  auto id = shortJobID(jobID);
  if (!id) return fail(id.error());
  std::string folder = dirName(t);
  for (int n = 0; n < 100; ++n) {
    std::string candidate =
        n == 0 ? fmt::format("{}.{}{}", base, *id, ext) : fmt::format("{}.{}.{}{}", base, *id, n, ext);
    std::string candidateName = baseName(candidate);
    if (dirName(candidate) != folder || candidateName == "." || candidateName == "..") {
      return fail(ErrDownloadPathOutsideRoot);
    }
    if (availableOutputSlot(candidate)) return candidate;
  }
  return fail(ErrDownloadFilenameCollision);
}

}  // namespace qm::worker
