// Gives every file handed to the user the same permissions and refuses anything that is not a plain file.
#pragma once

#include <string>

#include "base/error.h"

namespace qm::filepermissions {

// Makes a finished file owner read-write and world-readable (0644). Never follows a symbolic link: a link,
// a folder, a device, a named pipe or a socket fails with "completed_file_not_regular: <path>". A file that
// cannot be inspected (a missing one too) fails with the operating system's wording
// ("lstat <path>: no such file or directory").
Status PrepareCompletedFile(const std::string& path);

// Prepares the source as above and renames it to the destination, replacing a file of that name. Nothing is
// moved when the source is refused.
Status PublishCompletedFile(const std::string& source, const std::string& destination);

}  // namespace qm::filepermissions
