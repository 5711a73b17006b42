// The name rule every archive entry passes before anything is written for it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::archive {

// The cleaned relative, slash-separated path of an entry name; empty for a name that denotes the archive's
// root ("./", "."). Anything that could leave the extraction folder or that a Windows file system would
// treat specially fails with ErrUnsafePath.
Result<std::string> validName(std::string_view name);

}  // namespace qm::archive
