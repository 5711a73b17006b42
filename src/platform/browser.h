// Opening a web address in the user's browser through the desktop's opener (xdg-open), started with an
// argument vector. Only absolute http and https addresses are handed on: an address from a server must never
// make the opener run a local file, a custom handler or an option.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qm::platform {

// Nil when address is an absolute http or https address with a host and no white space or control
// characters; otherwise the reason ("unsupported address scheme", "address has no host", ...).
Status checkWebAddress(std::string_view address);

// Runs `opener address` and waits for it within the context. The opener's own failure (not found, non-zero
// exit) is an error; an opener still running when the context ends is left to the browser it started and
// counts as opened. Default opener: "xdg-open".
Status openInBrowser(const Context& ctx, std::string_view address, std::string_view opener = "xdg-open");

}  // namespace qm::platform
