// The usual wording of operating-system and network failures, which the user-facing texts look for.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// "no such file or directory", "permission denied", "connection refused", "network is unreachable", ...
std::string errnoText(int errnum);
// "<op> <path>: <errno text>", the form of a failed file operation ("open /x/y: permission denied").
Error pathError(std::string_view op, std::string_view path, int errnum);
// "<op>: <errno text>"
Error osError(std::string_view op, int errnum);
// The wording of a libcurl result code (a CURLcode value): "no such host", "connection refused", "i/o
// timeout", ...
std::string curlCodeText(int curlCode);

}  // namespace qm
