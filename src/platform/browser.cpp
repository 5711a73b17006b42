/*
 * Hands a web address to an external opener program after a purely textual check for an http or
 * https scheme and a host. openInBrowser runs that check first, so a refused address starts no
 * process, and then turns the outcome of the run into a status.
 */
#include "platform/browser.h"

#include "base/text.h"
#include "platform/spawn.h"

namespace qm::platform {

Status checkWebAddress(std::string_view address) {
  for (unsigned char c : address) {
    // The byte is unsigned, so bytes from 0x80 up pass this test.
    if (c <= 0x20 || c == 0x7f) return fail("address contains white space or control characters");
  }
  std::string_view rest;
  if (hasPrefix(toLower(address.substr(0, 8)), "https://")) {
    rest = address.substr(8);
  } else if (hasPrefix(toLower(address.substr(0, 7)), "http://")) {
    rest = address.substr(7);
  } else {
    return fail("unsupported address scheme: only http and https addresses are opened");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host starts after the last @: user@:80 leaves :80, which is refused below.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority[0] == ':') return fail("address has no host");
  return ok();
}

Status openInBrowser(const Context& ctx, std::string_view address, std::string_view opener) {
  if (auto st = checkWebAddress(address); !st) return st;
  SpawnOptions options;
  // The address is an argument of its own, so no shell parses it, and after the check it cannot
  // begin with a dash.
  options.argv = {std::string(opener), std::string(address)};
  options.stdoutLimit = 4096;
  options.stderrLimit = 4096;
  auto result = runProgram(ctx, options);
  if (!result) {
    // The opener may hand over to a browser that runs in its foreground; only the wait for it ran out.
    if (auto reason = ctx.err(); reason && is(*reason, ErrDeadlineExceeded)) return ok();
    return fail(result.error());
  }
  if (!result->success()) {
    std::string detail = trim(result->err);
    if (detail.size() > 200) detail.resize(200);
    if (detail.empty())
      return fail(fmt::format("open address: {} exited with status {}", opener, result->exitCode));
    return fail(fmt::format("open address: {} exited with status {}: {}", opener, result->exitCode, detail));
  }
  return ok();
}

}  // namespace qm::platform
