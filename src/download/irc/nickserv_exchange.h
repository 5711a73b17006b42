// The manual NickServ exchange behind the NickServ dialog: a short TLS connection of its own to the network,
// registration with the server under the nick, one NickServ command (REGISTER, CONFIRM or IDENTIFY), and
// NickServ's answers followed until the nick is identified, the outcome is pending (an e-mail confirmation),
// or it failed. Every step goes to a progress callback; NickServ's notices reach it only redacted. Nothing is
// logged here, so no secret can reach the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qm::download {

struct NickServProgress {
  std::string Kind;              // connecting, connected, ready, sent, notice, waiting, retry, identified
  std::string Message;           // the redacted notice, for "notice" only
  std::int64_t WaitSeconds = 0;  // for "waiting" only
};

struct NickServRequest {
  std::string Host;
  std::int64_t Port = 0;  // a TLS port
  std::string Nick;
  std::string Password;  // the new one for a registration
  std::string Email;
  std::string Code;    // for "confirm"
  std::string Action;  // "register", "confirm" or "verify"
  std::function<void(const NickServProgress&)> OnProgress;

  void report(NickServProgress p) const {
    if (OnProgress) OnProgress(p);
  }
};

// identified, or pending, or failed with err. A failure after NickServ accepted a registration or
// confirmation comes with pending set, so the caller keeps the credentials it saved.
struct NickServOutcome {
  bool identified = false;
  bool pending = false;
  std::optional<Error> err;
};

NickServOutcome ManualNickServ(const Context& ctx, const NickServRequest& req);

// 18 characters drawn uniformly from a 64-character set without the look-alikes l, I, O, 0 and 1.
inline constexpr std::string_view kNickServPasswordAlphabet =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%_-";
inline constexpr std::size_t kNickServPasswordLength = 18;
qm::Result<std::string> NewNickServPassword();
// The generator over a given random source (fills the buffer or fails), for tests of a failing source.
qm::Result<std::string> generateRegistrationPassword(
    const std::function<Status(unsigned char*, std::size_t)>& random);

// 1 to 128 bytes, one word by the rule of every NickServ command word (config::serviceWordFault: no white
// space, no control character) and no colon: safe as one word of a NickServ command.
inline constexpr std::size_t kMaxIRCAtomBytes = 128;
bool validIRCAtom(std::string_view s);

// What the user may see of a NickServ notice (its text as sent): the request's password, e-mail and code
// replaced wherever they stand, in any letter case and split by formatting codes (SecretRedactor), then the
// formatting codes removed and the text lower-cased, then links, e-mail addresses and anything announced as
// a code, token, password or key; cut to 240 characters with control characters blanked.
std::string redactedNickServNotice(std::string_view text, std::string_view password, std::string_view email,
                                   std::string_view code);

// How long one exchange may take.
inline constexpr std::chrono::seconds kNickServRegisterLimit{80};
inline constexpr std::chrono::seconds kNickServOtherLimit{22};
// A registration session does not wait for NickServ longer than this.
inline constexpr std::chrono::seconds kNickServMaxRegisterWait{65};

}  // namespace qm::download
