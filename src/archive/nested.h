// Archives inside an extracted tree, expanded within what is left of the top-level limits, and the
// permissions every extracted or published tree receives: files 0644, folders 0755.
#pragma once

#include <cstdint>
#include <string>

#include "archive/errors.h"
#include "archive/extractor.h"
#include "archive/preflight.h"
#include "base/context.h"

namespace qm::archive {

inline constexpr int MaxNestedArchives = 128;

// limits must have their defaults applied. progress receives each nested extraction's reports as they come.
Status expandNested(const Context& ctx, const std::string& root, const Limits& limits, int depth,
                    const FreeSpaceFn& freeSpace = platform::freeDiskBytes, const ProgressFn& progress = {});

struct StageUsage {
  std::int64_t bytes = 0;
  std::int64_t entries = 0;
};
Result<StageUsage> stageUsage(const Context& ctx, const std::string& root, const Limits& limits);

// Files get 0644 (the three marker files at the top keep theirs), folders 0755, the root last. Every file
// and folder is changed through a descriptor opened without following links.
Status prepareReadableTree(const Context& ctx, const std::string& root);

// Every folder of the staged tree, found again below the target root, gets 0755.
Status preparePublishedDirectories(const Context& ctx, const std::string& stagedRoot,
                                   const std::string& targetRoot);

}  // namespace qm::archive
