// Recognising the replies of NickServ, of channels that demand an identified nick, and of waiting times in
// notices. NickServ is known by the sender's nick alone, and only in a NOTICE or PRIVMSG addressed to our own
// nick: a user in a channel who writes about NickServ, or quotes its phrases, is never taken for it. Only the
// nick NickServ counts: other service-like nicks ("services", "service", "atheme") can be held by any user,
// whose notice is then a user's.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace qm::download {

// A NOTICE or PRIVMSG to nick from NickServ (the sender's nick compared without regard to case).
bool isNickServSource(std::string_view line, std::string_view nick);

// Each is false unless isNickServSource; then nickServText of the line is tested for the classifier's
// phrases.
bool isNickServIdentifySuccess(std::string_view line, std::string_view nick);
bool isNickServIdentifyFailure(std::string_view line, std::string_view nick);
bool isNickServPromptToIdentify(std::string_view line, std::string_view nick);
bool isNickServAlreadyRegistered(std::string_view line, std::string_view nick);
bool isNickServRegisterFailure(std::string_view line, std::string_view nick);
bool isNickServRegisterSuccess(std::string_view line, std::string_view nick);

// The mode change that marks our nick as identified: MODE <nick> with "+r" among the modes set, from the
// server or NickServ (a user's MODE line, or a channel message reading "+r", is not one).
bool isIdentifiedModeLine(std::string_view line, std::string_view nick);

// NickServ asking to wait before registering: the waiting period (30 s when the notice names none or a period
// that is not positive).
struct RegisterWait {
  std::chrono::nanoseconds wait{0};
  bool found = false;
};
RegisterWait nickServRegisterWait(std::string_view line, std::string_view nick);

// A message saying that an identified nick is needed (from any sender).
bool isAuthRequiredMessage(std::string_view text);
// "irc_registered_nick_required: <trimmed line>", carrying ErrRegisteredNickRequired.
Error joinAuthRequiredError(std::string_view line);

// The first "<number> <unit>" pair in the text with a unit of minutes (min, mins, minute, minutes) or seconds
// (sec, secs, second, seconds); fallback without one. Zero and negative numbers are returned as they are;
// huge ones stop at the largest duration instead of wrapping.
std::chrono::nanoseconds parseWaitDuration(std::string_view text, std::chrono::nanoseconds fallback);

}  // namespace qm::download
