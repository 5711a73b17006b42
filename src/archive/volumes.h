// Multi-volume sets: the first part is recognised by its name, the whole set is collected from the source's
// folder in volume order, and a signature over the parts' sizes and bytes tells whether the set changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_source.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::archive {

inline constexpr int MaxVolumes = 128;

// The base name is a first part: "<stem>.partN.rar" or "<stem>.7z.N" with N any zeros followed by 1.
bool volumeLeader(std::string_view path);
// The base name is any part of such a set (the first one included).
bool volumePart(std::string_view path);

// The set's paths in volume order, the source first; a single archive is a list of one.
Result<std::vector<std::string>> collectVolumes(const std::string& source);
Result<std::vector<std::string>> collectClassicRARVolumes(const std::string& source);

// Empty for a single file; else the lower-case hex SHA-256 over "volume:<i>:size:<n>\0" and the bytes of
// every volume.
Result<std::string> volumeSignature(const Context& ctx, const std::vector<std::string>& volumes);

}  // namespace qm::archive
