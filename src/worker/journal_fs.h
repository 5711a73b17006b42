// File-system look-ups shared by the journal, its history view, the output paths and the sweep: each tells an
// absent file apart from every other failure, which those rules treat differently.
#pragma once

#include <sys/stat.h>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::worker::fs {

// lstat (link not followed) / stat (link followed); nothing when the path does not exist.
Result<std::optional<struct stat>> lookNoFollow(const std::string& path);
Result<std::optional<struct stat>> lookFollow(const std::string& path);

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> readIfExists(const std::string& path);

struct DirEntry {
  std::string name;
  bool dir = false;   // the entry's type as the listing gives it (looked up without following links when the
  bool link = false;  // file system does not say); a failed look-up leaves both false
};
// The entries of a folder in listing order, "." and ".." left out; nothing when the folder does not exist.
Result<std::optional<std::vector<DirEntry>>> listDir(const std::string& dir);

// unlink; a file that is already gone counts as removed.
Status removeFile(const std::string& path);

}  // namespace qm::worker::fs
