// How the client names itself on IRC networks: cleaning nicks, the default nick and alternatives to a taken
// one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::irc {

inline constexpr std::size_t kMaxNickLength = 30;  // bytes

// ASCII letters, digits and -_[]\{}|: the characters a nick may hold.
bool AllowedNickChar(char c);

// Keeps only ASCII letters, digits and -_[]\{}| of the trimmed text, puts "u" before a leading digit and
// cuts the result to 30 bytes.
std::string SanitizeNick(std::string_view nick);

// An adjective, a noun and a number from 0 to 99 ("silentFalcon42").
std::string GenerateDefaultNick();

// Gives the record a clean default nick: the stored one cleaned, else the cleaned client name, else a
// generated one (also in place of the bare product name). True when the stored value changed.
// Called with the configuration lock held.
bool EnsureDefaultNick(config::Config* cfg);

// The nick to use on a network: its own cleaned nick, else the record's default nick (made sure of first),
// else empty text. Either argument may be absent.
std::string EffectiveNick(config::Config* cfg, const config::IRCNetwork* network);

// Nicks to try, in order, when the network refuses the given one; cleaned, without empties or repeats.
std::vector<std::string> NickCandidates(std::string_view nick);

}  // namespace qm::irc
