// File-system helpers for state files and finished downloads.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// Writes a state file crash-safely: a temporary file in the same folder (mode 0600 unless given), the data,
// fsync, close, rename over path, fsync of the folder. On failure no temporary file is left behind.
// tempPrefix names the temporary file ("<tempPrefix><random>"); empty uses "." + the file name + ".tmp-".
// FileFlush::None leaves out both fsyncs, for a file that must outlive the process but not the machine: it
// is still replaced whole or not at all.
enum class FileFlush { Durable, None };
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                       std::string_view tempPrefix = {}, FileFlush flush = FileFlush::Durable);
// Removes our own temporary files that a crash left in dir: regular files (never a link or a folder) named
// exactly one of the prefixes followed by the 16 lower-case hex digits that writeFileAtomic adds, last
// changed more than minAge ago (a younger one may still be on its way to its rename). Returns how many went;
// a missing folder has none.
Result<int> removeStaleTempFiles(const std::string& dir, std::initializer_list<std::string_view> prefixes,
                                 std::chrono::seconds minAge = std::chrono::minutes(1));
// A temporary-file prefix that names its writer: prefix + "<pid>-<start>-", start being the process's start
// as the kernel counts it (clock ticks since boot; 0 where it cannot be read), so that a process id the
// system hands out again does not pass for the writer. Another process on the same folder may sweep at any
// moment (a second program on one configuration); the name is what lets it tell a live writer's file, in
// the middle of a slow flush, from one that a killed writer left.
std::string writerTempPrefix(std::string_view prefix);
// Removes, in one walk of dir, the temporary files that no live writer will rename: the regular files named
// writerTempPrefix(one of prefixes) + 16 lower-case hex digits whose writer has ended (no process with that
// id, or one that started at another time), and those an older program named without its writer (as
// removeStaleTempFiles does) once unchanged for more than untaggedAge. A file whose writer may still be alive
// stays, however old; so does every file this process is writing. Returns how many went.
Result<int> removeOrphanedTempFiles(const std::string& dir, std::initializer_list<std::string_view> prefixes,
                                    std::chrono::seconds untaggedAge);
// Writes path in place: create or truncate with mode, write, fsync. A symbolic link at path is refused, never
// written through.
Status writeFileSynced(const std::string& path, std::string_view data, mode_t mode = 0600);
// fsync of a folder, so that a rename in it survives a crash.
Status syncDir(const std::string& dir);
Status syncFile(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Reads into buf until len bytes or the end of the file, retrying interrupted reads: the count read, or -1
// with errno set by the failed read.
ssize_t readFull(int fd, void* buf, std::size_t len);
// The whole file, or nothing when it does not exist (every other failure is an error).
Result<std::optional<std::string>> readFileIfExists(const std::string& path);
// mkdir -p with the mode for every folder it creates.
Status makeDirs(const std::string& path, mode_t mode = 0755);
bool fileExists(const std::string& path);

// The folder part and the last element of a slash-separated path.
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
// Lexical cleaning of an absolute slash-separated path: no empty or "." elements, ".." resolved (never above
// the root). "/a//b/./c/../d" gives "/a/b/d".
std::string cleanAbsolutePath(std::string_view path);
// path made absolute against the working directory, then cleaned lexically.
Result<std::string> absolutePath(std::string_view path);

}  // namespace qm
