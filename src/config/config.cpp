/*
 * Works out where the configuration files live and turns raw configuration values into usable
 * ones. Loading normalises the IRC part several times, after decoding, after merging secrets and
 * at the end, so that step must change nothing when repeated on its own result. Sums and products
 * that could overflow are capped at the limits of their type. Nothing here reads or writes a file.
 */
#include "config/config.h"

#include <limits>

#include "base/files.h"
#include "base/text.h"
#include "platform/config_dir.h"

namespace qm::config {
namespace {

std::string pathInConfigFolder(const char* name) {
  std::string base = platform::userConfigDir();
  if (base.empty()) return std::string("./") + name;
  return joinPath(joinPath(base, "quillmoss"), name);
}

}  // namespace

IRCConfig IRCConfig::WithDefaults() const {
  IRCConfig out = *this;
  out.DefaultNick = trim(out.DefaultNick);
  out.RegistrationEmail = trim(out.RegistrationEmail);
  if (out.ReverseDCCPortMin <= 0) out.ReverseDCCPortMin = kDefaultReverseDCCPortMin;
  // With both ports unset the range is 36080 to 36090; with a minimum of 2147483640 the sum would
  // overflow, so the maximum becomes 2147483647.
  if (out.ReverseDCCPortMax <= 0) {
    // Ports are not bounded above, but the default span must not overflow.
    out.ReverseDCCPortMax = out.ReverseDCCPortMin > std::numeric_limits<int>::max() - kReverseDCCPortSpan
                                ? std::numeric_limits<int>::max()
                                : out.ReverseDCCPortMin + kReverseDCCPortSpan;
  }
  // Needs both defaults in place first; a stored pair of 40000 and 39000 comes out as 39000 to
  // 40000.
  if (out.ReverseDCCPortMax < out.ReverseDCCPortMin) std::swap(out.ReverseDCCPortMin, out.ReverseDCCPortMax);
  for (IRCNetwork& n : out.Networks) {
    n.Name = trim(n.Name);
    n.Host = trim(n.Host);
    n.Nick = trim(n.Nick);
    n.RegistrationEmail = trim(n.RegistrationEmail);
    n.Username = trim(n.Username);
    n.Realname = trim(n.Realname);
    n.NickServ.Password = trim(n.NickServ.Password);
    n.SASL.Username = trim(n.SASL.Username);
    n.SASL.Password = trim(n.SASL.Password);
    if (n.Port <= 0) n.Port = n.TLS ? 6697 : 6667;
    if (n.NickServ.Command.empty()) n.NickServ.Command = "IDENTIFY";
  }
  return out;
}

// A default-constructed value fails, because its empty Layout matches neither word.
Status ArchiveOptions::Validate() const {
  if (Layout != "separate" && Layout != "same") return fail("invalid archive layout");
  if (NestedDepth < 0 || NestedDepth > 3) return fail("invalid archive nested depth");
  return ok();
}

std::string defaultConfigPath() {
  return pathInConfigFolder("client.json");
}
std::string defaultClientsConfigPath() {
  return pathInConfigFolder("clients.json");
}

std::string secretsPath(const std::string& configPath) {
  std::string base = trim(configPath).empty() ? defaultConfigPath() : configPath;
  return joinPath(dirName(base), "irc-secrets.json");
}

// The limits are divided before the input is multiplied, so the test itself cannot overflow:
// 9223372036 seconds still convert, 9223372037 give the largest duration.
std::chrono::nanoseconds secondsToDuration(std::int64_t seconds) {
  constexpr std::int64_t perSecond = 1'000'000'000;
  constexpr std::int64_t maxNs = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t minNs = std::numeric_limits<std::int64_t>::min();
  if (seconds > maxNs / perSecond) return std::chrono::nanoseconds(maxNs);
  if (seconds < minNs / perSecond) return std::chrono::nanoseconds(minNs);
  return std::chrono::nanoseconds(seconds * perSecond);
}

}  // namespace qm::config
