// Any server or bot line through the XDCC session's own rules: the ban reading and the offer wait's notices.
// A user's line never bans, the retry hint is never negative, and a notice only ever moves the offer deadline
// later, whatever base time-out it meets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/irc/irc_line.h"
#include "download/irc/irc_session.h"
#include "download/irc/xdcc_request.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::download;
  if (size < 1) return 0;
  // The first byte picks the method and the size of the base time-out.
  const std::uint8_t mode = data[0];
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

  IRCLine p = parseIRCLine(line);
  if (auto g = parseIRCGLine(line)) {
    QM_FUZZ_CHECK(p.prefix.find('!') == std::string::npos);
    QM_FUZZ_CHECK(g->RetryAfter.count() >= 0);
    QM_FUZZ_CHECK(g->Message.find_first_of("\x02\x03\x0f\x16\x1d\x1f") == std::string::npos);
  }

  XDCCOptions o;
  o.Bot = "xbot";
  o.Package = 5;
  o.Filename = "movie.mkv";
  if (mode & 1) o.DownloadMethod = "irc_command";
  const std::chrono::nanoseconds base =
      (mode & 2) ? std::chrono::nanoseconds::max() : std::chrono::seconds(mode >> 2);
  IRCOfferWait wait(base);
  for (int i = 0; i < 3; ++i) {
    auto before = wait.deadline();
    std::string_view changed = wait.observe(line, "alice", o);
    QM_FUZZ_CHECK(wait.deadline() >= before);
    QM_FUZZ_CHECK(wait.deadline() >= wait.start());
    QM_FUZZ_CHECK(changed.empty() || changed == wait.state());
    // A second reading of the same notice changes nothing.
    if (i > 0) QM_FUZZ_CHECK(changed.empty());
  }
  return 0;
}
