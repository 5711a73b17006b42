// The secrets a session sent to its network (the NickServ and SASL passwords, as typed and in the forms they
// went out in), cleared from every text of the network's that leaves the session: a log line, the debug
// trace, an error that the job's report and state are made from. Services and servers may echo what they
// were sent ("Password incorrect (you sent: IDENTIFY ...)"); the echo is theirs to make, the leak would be
// ours.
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
  // A secret that is blank after trimming adds nothing. Besides the trimmed secret, its lower-case form
  // (notices are read lower-cased) and its escaped form (errors quote peer text) are cleared.
  void add(std::string_view secret);
  bool empty() const { return forms_.empty(); }

  // The text with every occurrence of a secret replaced by "[redacted]", ignoring ASCII case. A secret
  // that IRC formatting characters split is found too; the text then comes out without them.
  std::string operator()(std::string_view text) const;

  // The error with every text of its chain redacted, a G-line's message and an offered file name among
  // them; sentinels and those payloads stay. The same error when none of it holds a secret.
  Error error(const Error& err) const;

 private:
  bool holdsAsIs(std::string_view text) const;
  bool holds(std::string_view text) const;
  bool holds(const Error& err) const;
  std::string replaced(std::string_view text) const;
  Error rebuilt(const Error& err) const;

  std::vector<std::string> forms_;  // ASCII lower case, longest first
};

// The SASL PLAIN message for user and password: an empty authorisation name, the user and the password, each
// after a NUL byte, in standard Base64.
std::string saslPlainBlob(std::string_view user, std::string_view password);

// The secrets of the network in the options: the NickServ and SASL passwords, and the SASL PLAIN blob that
// goes out for them when SASL is on (user = the SASL user name, or nick when that is blank).
SecretRedactor ircSecrets(const XDCCOptions& options, std::string_view nick);

}  // namespace qm::download
