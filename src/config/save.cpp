/*
 * Reads configuration files and replaces them without discarding an old one that cannot be used.
 * saveConfigFile reads what is at the path and hands it to the caller's decodes check; if either
 * step fails, moveAside renames the old file before the new text is written. The temporary names
 * used for that write are the ones removeStaleSaveTemps later looks for.
 */
#include "config/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/oserror.h"
#include "config/config.h"

namespace qm::config {
namespace {

std::string compactUTC(Time at) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds(at));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

Result<int> removeStaleSaveTemps(const std::string& configPath) {
  // The prefixes are those saveConfigFile gives writeFileAtomic.
  const std::string own = baseName(configPath) + ".tmp-";
  const std::string secrets = baseName(secretsPath(configPath)) + ".tmp-";
  return removeStaleTempFiles(dirName(configPath), {own, secrets});
}

Result<std::optional<std::string>> readConfigFile(const std::string& path) {
  auto text = readFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone is reported as an error and not as
  // a missing file.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  return fail(text.error());
}

Result<std::string> moveAside(const std::string& path, Time at) {
  std::string base = path + ".corrupt-" + compactUTC(at);
  for (int n = 1; n < 100; ++n) {
    std::string target = n == 1 ? base : fmt::format("{}-{}", base, n);
    // RENAME_NOREPLACE makes the check and the rename one step, so an earlier kept copy is not
    // overwritten. A taken name gives EEXIST and the loop tries the next, from "-2" up to "-99".
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (::chmod(target.c_str(), 0600) != 0) return fail(pathError("chmod", target, errno));
      if (auto st = syncDir(dirName(path)); !st) return fail(st.error());
      return target;
    }
    if (errno != EEXIST) return fail(pathError("rename", path, errno));
  }
  return fail(pathError("rename", path, EEXIST));
}

Status saveConfigFile(const std::string& path, std::string_view text,
                      const std::function<Status(std::string_view existing)>& decodes) {
  auto existing = readConfigFile(path);
  // Stays empty when there is no file, so a first save goes straight to the write.
  std::optional<Error> unreadable;
  if (!existing)
    unreadable = existing.error();
  else if (*existing) {
    if (auto st = decodes(**existing); !st) unreadable = st.error();
  }
  if (unreadable) {
    auto moved = moveAside(path, now());
    if (!moved) return fail(Error::wrap(moved.error(), fmt::format("keep unreadable {}: %w", path)));
    log::printf("configuration file {} could not be read ({}); kept it as {}", path, *unreadable, *moved);
  }
  return writeFileAtomic(path, text, 0600, baseName(path) + ".tmp-");
}

}  // namespace qm::config
