// Where a job's file lands: a path kept below the download folder, and a name that collides with nothing on
// disk.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::worker {

inline constexpr Sentinel ErrDownloadRootMissing{"download_root_missing"};
inline constexpr Sentinel ErrInvalidDownloadFilename{"invalid_download_filename"};
inline constexpr Sentinel ErrInvalidDownloadDirectory{"invalid_download_directory"};
inline constexpr Sentinel ErrDownloadPathOutsideRoot{"download_path_outside_root"};
inline constexpr Sentinel ErrDownloadPathSymlink{"download_path_symlink"};
inline constexpr Sentinel ErrDownloadJobIDMissing{"download_job_id_missing"};
inline constexpr Sentinel ErrDownloadFilenameCollision{"download_filename_collision"};

// The absolute target for an instruction's output folder and file name, below root and through no symbolic
// link. The names are judged by the rules of the desktop platform (both slashes separate, drive letters and
// shares begin a volume), so a name is refused or accepted the same on every platform.
Result<std::string> safeDownloadPath(std::string_view root, std::string_view directory,
                                     std::string_view filename);

// The target itself when free, else "<base>.<short id><ext>" and "<base>.<short id>.<n><ext>" for n = 1..99.
// The short id comes from the server: only letters, digits and "_" are used as they are; any other id is
// replaced by a hash of it, and every candidate must stay in the target's folder.
Result<std::string> chooseNewJobOutput(std::string_view target, std::string_view jobID);

// Free when neither the path, nor its ".part", nor its ".part.meta.json" exists.
bool availableOutputSlot(const std::string& path);

// The name-safe short form of a job id used in output names (12 characters at most).
Result<std::string> shortJobID(std::string_view jobID);

}  // namespace qm::worker
