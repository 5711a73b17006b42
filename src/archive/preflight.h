// Before anything is written: the bytes an extraction will write, from the archive's directory only and
// under the same name, type and size rules, and whether the receiving volume has room for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/errors.h"
#include "archive/liveness.h"
#include "base/context.h"
#include "platform/disk_space.h"

namespace qm::archive {

using FreeSpaceFn = std::function<Result<platform::FreeSpace>(const std::string& path)>;

// A filter stands between a TAR's bytes and the reader (a seam for tests).
Result<std::int64_t> estimateOutputBytes(const Context& ctx, const std::string& source, const Limits& limits,
                                         const SourceFilter& filter = {});
// Passes when free >= estimate and free - estimate >= margin, the margin being estimate / 20 held between
// 64 MiB and 512 MiB; an unknown free space passes.
Status checkExtractionSpace(const std::string& folder, std::int64_t estimate,
                            const FreeSpaceFn& freeSpace = platform::freeDiskBytes);

}  // namespace qm::archive
