/*
 * Every nick passes through SanitizeNick, whether it comes from the user, the client name or the
 * random word lists. EnsureDefaultNick stores its choice in the configuration, so a generated nick
 * stays the same on later calls, and EffectiveNick relies on it when a network has no usable nick
 * of its own. NickCandidates derives the alternatives and cleans them again, because a suffix can
 * push a nick over the length limit.
 */
#include "download/irc/rules/nick.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"

namespace qm::irc {
namespace {

constexpr std::array<std::string_view, 16> kAdjectives = {
    "silent", "blue",  "lunar", "pixel",  "crystal", "rapid",  "mellow", "solar",
    "misty",  "brisk", "amber", "cobalt", "frozen",  "gentle", "shadow", "bright",
};
constexpr std::array<std::string_view, 16> kNouns = {
    "Falcon", "Tiger", "Panda",   "Nova",   "River",  "Wolf", "Leaf",  "Stone",
    "Otter",  "Comet", "Sparrow", "Harbor", "Forest", "Echo", "Raven", "Meadow",
};

// A uniform draw from [lo, hi].
std::uint64_t drawBetween(std::uint64_t lo, std::uint64_t hi) {
  // Both ends are included: for 10 and 99 the draw is from 90 values, 0 to 89, shifted up by 10.
  // The range must not span all 64-bit values, or the count wraps to 0.
  return lo + randomBelow(hi - lo + 1);
}

}  // namespace

bool AllowedNickChar(char c) {
  // Spelled-out ranges keep the answer independent of the locale.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '[':
    case ']':
    case '\\':
    case '{':
    case '}':
    case '|':
      return true;
    default:
      return false;
  }
}

std::string SanitizeNick(std::string_view nick) {
  std::string_view trimmed = trimSpace(nick);
  std::string out;
  out.reserve(trimmed.size() + 1);
  // Bytes of multi-byte characters are never allowed, so whole non-ASCII characters drop out.
  for (char c : trimmed) {
    if (AllowedNickChar(c)) out.push_back(c);
  }
  // Looks at the filtered text, so ".7up" becomes "u7up". The "u" goes in before the cut and
  // counts towards the limit: 30 digits end as "u" and the first 29.
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), 'u');
  if (out.size() > kMaxNickLength) out.resize(kMaxNickLength);
  return out;
}

std::string GenerateDefaultNick() {
  std::string_view adjective = kAdjectives[randomBelow(kAdjectives.size())];
  std::string_view noun = kNouns[randomBelow(kNouns.size())];
  return SanitizeNick(fmt::format("{}{}{}", adjective, noun, randomBelow(100)));
}

bool EnsureDefaultNick(config::Config* cfg) {
  if (cfg == nullptr) return false;
  std::string nick = SanitizeNick(cfg->IRC.DefaultNick);
  if (nick.empty()) {
    nick = SanitizeNick(trimSpace(cfg->ClientName));
    if (nick.empty() || equalFold(nick, "quillmoss")) nick = GenerateDefaultNick();
    cfg->IRC.DefaultNick = std::move(nick);
    return true;
  }
  // Compared with the stored text as it stands, so " Bob " is rewritten to "Bob" and reported
  // once; the next call returns false.
  if (nick == cfg->IRC.DefaultNick) return false;
  cfg->IRC.DefaultNick = std::move(nick);
  return true;
}

std::string EffectiveNick(config::Config* cfg, const config::IRCNetwork* network) {
  // May write to the configuration, even when the network's own nick is then used, so the lock
  // EnsureDefaultNick asks for is needed here too.
  if (cfg != nullptr) EnsureDefaultNick(cfg);
  if (network != nullptr) {
    std::string own = SanitizeNick(network->Nick);
    if (!own.empty()) return own;
  }
  if (cfg != nullptr) return SanitizeNick(cfg->IRC.DefaultNick);
  return "";
}

std::vector<std::string> NickCandidates(std::string_view nick) {
  std::string base = SanitizeNick(nick);
  if (base.empty()) base = "guest";
  std::uint64_t suffix = drawBetween(10, 99);
  // Starts at 3 so that this form cannot repeat the fixed "|2".
  std::uint64_t bar = drawBetween(3, 11);
  const std::string forms[] = {
      base, base + "_", fmt::format("{}_{}", base, suffix), base + "|2", fmt::format("{}|{}", base, bar),
  };
  std::vector<std::string> out;
  for (const std::string& form : forms) {
    // The cut can make forms equal: a base of 30 bytes leaves one candidate, a base of 29 leaves
    // three (bare, with "_" and with "|").
    std::string candidate = SanitizeNick(form);
    if (candidate.empty() || std::find(out.begin(), out.end(), candidate) != out.end()) continue;
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace qm::irc
