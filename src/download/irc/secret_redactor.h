// The secrets a session sent to its network (the NickServ and SASL passwords, as typed and in the forms they
// went out in), cleared from the network's text where that text enters a log line, the debug trace or an
// error. Services and servers may echo what they were sent ("Password incorrect (you sent: IDENTIFY ...)");
// the echo is theirs to make, the leak would be ours. Only the peer's text is cleared, never a finished
// error: our own codes, prefixes and numbers must reach the failure classification as we wrote them, even
// when a password happens to be one of their words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "download/irc/xdcc_options.h"

namespace qm::download {

inline constexpr std::string_view kRedacted = "[redacted]";

class SecretRedactor {
 public:
  // A secret that is blank after trimming adds nothing. Besides the trimmed secret, its escaped form (as a
  // quoted text shows it) is cleared.
  void add(std::string_view secret);
  bool empty() const { return forms_.empty(); }

  // The text with every occurrence of a secret replaced by "[redacted]". Case is compared by Unicode case
  // folding; a secret that formatting codes split (bold, colour with its numbers, hex colour, and the rest)
  // is found too, and the codes inside it go with it. Everything else of the text stays as it was.
  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::u32string> forms_;  // case-folded, longest first
};

// The SASL PLAIN message for user and password: an empty authorisation name, the user and the password, each
// after a NUL byte, in standard Base64.
std::string saslPlainBlob(std::string_view user, std::string_view password);

// The secrets of the network in the options: the NickServ and SASL passwords, and the SASL PLAIN blob that
// goes out for them when SASL is on (user = the SASL user name, or nick when that is blank).
SecretRedactor ircSecrets(const XDCCOptions& options, std::string_view nick);

}  // namespace qm::download
