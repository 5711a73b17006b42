/*
 * Typed form text passes the problem checks, is written into a working network by
 * storeNetworkForm, and reaches the stored list through mergeNetworkEdits, which compares the
 * opened and edited copies field by field. The checks return catalog keys instead of sentences, an
 * empty string meaning acceptable. A changed nick clears the NickServ identity twice: in the
 * working copy when the form is stored, and in the stored network when the edits are merged. No
 * function keeps state between calls; those that change something change only the network or line
 * list handed to them.
 */
#include "desktop/irc_settings_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "config/irc_word.h"
#include "download/irc/rules/nick.h"

namespace qm::desktop {

using config::IRCNetwork;

int clampNetworkSelection(int index, std::size_t count) {
  if (count == 0) return -1;
  // The negative test comes first, so the cast to an unsigned type never sees a negative index.
  // With three networks, -1 and 3 both give 0, while 2 stays 2.
  if (index < 0 || static_cast<std::size_t>(index) >= count) return 0;
  return index;
}

std::string networkTitle(const Texts& t, std::size_t index, const IRCNetwork& n) {
  if (std::string host = trim(n.Host); !host.empty()) return host;
  if (std::string name = trim(n.Name); !name.empty()) return name;
  return fmt::format("{} {}", t.T("irc.network"), index + 1);
}

std::string channelSummary(const Texts& t, const IRCNetwork& n) {
  if (n.Channels.empty()) return t.T("irc.no_channels");
  if (n.Channels.size() == 1) return n.Channels[0];
  // The count leaves out the channel already shown: three channels beginning with #a read "#a +2".
  return fmt::format("{} +{}", n.Channels[0], n.Channels.size() - 1);
}

namespace {

bool present(std::string_view secret, std::string_view kept) {
  return !trimSpace(secret).empty() || !trimSpace(kept).empty();
}

}  // namespace

bool hasNickServPassword(const IRCNetwork& n) {
  // A password stored protected under another key is still a saved password: it is written back as it stood.
  return present(n.NickServ.Password, n.NickServ.KeptPassword);
}

std::string buildIRCSecretStatus(const Texts& t, const std::vector<IRCNetwork>& networks) {
  std::vector<std::string> lines;
  for (const IRCNetwork& n : networks) {
    std::string label = trim(n.Host);
    if (label.empty()) label = trim(n.Name);
    // Without host and name there is nothing to head the line, so the network is left out of the
    // summary.
    if (label.empty()) continue;
    std::vector<std::string> items;
    if (hasNickServPassword(n)) items.push_back(t.T("irc.nickserv_saved"));
    // A SASL username alone already counts as saved access, with or without a password.
    if (!trimSpace(n.SASL.Username).empty() || present(n.SASL.Password, n.SASL.KeptPassword))
      items.push_back(t.T("irc.sasl_saved"));
    if (!items.empty()) lines.push_back(fmt::format("{}: {}", label, fmt::join(items, ", ")));
  }
  if (lines.empty()) return t.T("irc.no_credentials");
  // The separator goes only between lines, so a dash before the first one has to come from the
  // catalog text around Lines.
  return t.T("irc.saved_credentials", {{"Lines", fmt::format("{}", fmt::join(lines, "\n- "))}});
}

std::string networkCredentialLine(const Texts& t, const IRCNetwork& n) {
  // This condition must match the tests in buildIRCSecretStatus. If it were narrower, a network
  // with a secret would be reported as having none.
  if (hasNickServPassword(n) || !trimSpace(n.SASL.Username).empty() ||
      present(n.SASL.Password, n.SASL.KeptPassword))
    return buildIRCSecretStatus(t, {n});
  return t.T("irc.no_credentials_for_network");
}

std::optional<int> parsePort(std::string_view text) {
  text = trimSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Saturates well above the largest port, so a long run of digits cannot wrap into range.
  long value = 0;
  bool digits = false;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    digits = true;
    value = std::min(value * 10 + (c - '0'), 1'000'000L);
  }
  // Text without a leading number, such as "abc" or a bare "+", leaves digits false. "6697x" stops
  // at the x and gives 6697; "-6697" is refused for its sign and 70000 for its range.
  if (!digits || negative || value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

std::string portProblem(std::string_view text) {
  text = trimSpace(text);
  // parsePort reads a number off the front of any text; a port to save is that number and nothing else.
  const bool whole =
      !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
  // "+80" and "80x" fail as not whole although parsePort accepts them; "70000" is whole and fails
  // in parsePort. The five-character limit also refuses "000080".
  return whole && parsePort(text) ? "" : "irc.error.port_range";
}

std::string nickProblem(std::string_view text, bool emptyAllowed) {
  text = trimSpace(text);
  if (text.empty()) return emptyAllowed ? "" : "irc.error.nick_missing";
  // The first broken rule decides the message: characters, then the leading digit, then the
  // length. "9a b" is therefore reported for its space, not for its digit.
  if (!std::all_of(text.begin(), text.end(), irc::AllowedNickChar)) return "irc.error.nick_characters";
  if (text[0] >= '0' && text[0] <= '9') return "irc.error.nick_leading_digit";
  if (text.size() > irc::kMaxNickLength) return "irc.error.nick_too_long";
  return "";
}

std::string nickServPasswordProblem(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return "";
  switch (config::nickServPasswordFault(text)) {
    case config::WordFault::None:
    case config::WordFault::Empty:
      return "";
    case config::WordFault::WhiteSpace:
      return "irc.error.nickserv_password_space";
    case config::WordFault::Control:
      return "irc.error.nickserv_password_control";
    case config::WordFault::TooLong:
      return "irc.error.nickserv_password_too_long";
  }
  return "";
}

std::string savedNickServPasswordProblem(const IRCNetwork& n) {
  // Only a truly empty password is passed over. Nothing is trimmed here, unlike for a typed one,
  // so the stored text is judged exactly as it stands.
  if (n.NickServ.Password.empty()) return "";
  return config::nickServPasswordFault(n.NickServ.Password) == config::WordFault::None
             ? ""
             : "irc.error.nickserv_password_saved_unusable";
}

void dropNickServIdentity(IRCNetwork& n) {
  n.NickServ.Password.clear();
  n.NickServ.KeptPassword.clear();
  n.NickServ.Enabled = false;
  n.NickServ.RegistrationPending = false;
  // With the password gone and the other flags off, this flag makes nickServButtons offer both
  // Register and Skip for the new nick.
  n.NickServ.RequiresRegistration = true;
}

bool storeNetworkForm(IRCNetwork& n, const NetworkForm& f) {
  n.Name = trim(f.name);
  n.Host = trim(f.host);
  if (auto port = parsePort(f.port)) n.Port = *port;
  n.TLS = f.tls;
  bool dropped = false;
  std::string nick = trim(f.nick);
  // The comparison needs the old nick, so it must run before n.Nick is overwritten. A change of
  // case alone, Foo to foo, keeps the identity.
  if (!equalFold(nick, trimSpace(n.Nick))) {
    dropNickServIdentity(n);
    dropped = true;
  }
  n.Nick = std::move(nick);
  n.RegistrationEmail = trim(f.email);
  n.Username = trim(f.username);
  n.Realname = trim(f.realname);
  n.NickServ.Enabled = f.nickServ && !dropped;
  n.NickServ.Command = trim(f.nickServCommand);
  // This follows the drop on purpose: a password typed together with a new nick belongs to that
  // nick and must survive. Typing one also ends a pending registration and lifts the need for one.
  if (std::string pw = trim(f.nickServPassword); !pw.empty()) {
    n.NickServ.Password = std::move(pw);
    n.NickServ.KeptPassword.clear();
    n.NickServ.RegistrationPending = false;
    n.NickServ.RequiresRegistration = false;
  }
  n.SASL.Enabled = f.sasl;
  // A blank username or password means no change, so emptying these entries cannot remove stored
  // SASL credentials.
  if (std::string user = trim(f.saslUsername); !user.empty()) n.SASL.Username = std::move(user);
  if (std::string pw = trim(f.saslPassword); !pw.empty()) {
    n.SASL.Password = std::move(pw);
    n.SASL.KeptPassword.clear();
  }
  return dropped;
}

namespace {

int effectivePort(const IRCNetwork& n) {
  return n.Port > 0 ? n.Port : (n.TLS ? 6697 : 6667);
}

bool sameEndpoint(const IRCNetwork& stored, const IRCNetwork& opened) {
  // The stored entry may have no port yet, so its default is filled in, while the opened port is
  // compared as it stands. A stored port 0 with TLS on matches an opened 6697.
  return equalFold(trimSpace(stored.Host), trimSpace(opened.Host)) && effectivePort(stored) == opened.Port;
}

template <class T>
void applyIfEdited(T& target, const T& opened, const T& edited) {
  // An untouched field keeps what is stored now: opened "A", edited "A" and stored "B" leaves "B".
  if (!(opened == edited)) target = edited;
}

void applyEdits(IRCNetwork& s, const IRCNetwork& o, const IRCNetwork& e) {
  applyIfEdited(s.Name, o.Name, e.Name);
  applyIfEdited(s.Host, o.Host, e.Host);
  applyIfEdited(s.Port, o.Port, e.Port);
  applyIfEdited(s.TLS, o.TLS, e.TLS);
  // Whatever NickServ identity is stored now belongs to the old nick, also one saved after the dialog opened.
  if (!equalFold(trimSpace(o.Nick), trimSpace(e.Nick))) dropNickServIdentity(s);
  applyIfEdited(s.Nick, o.Nick, e.Nick);
  applyIfEdited(s.Username, o.Username, e.Username);
  applyIfEdited(s.Realname, o.Realname, e.Realname);
  applyIfEdited(s.RegistrationEmail, o.RegistrationEmail, e.RegistrationEmail);
  applyIfEdited(s.NickServ.RegistrationPending, o.NickServ.RegistrationPending,
                e.NickServ.RegistrationPending);
  applyIfEdited(s.NickServ.RequiresRegistration, o.NickServ.RequiresRegistration,
                e.NickServ.RequiresRegistration);
  applyIfEdited(s.NickServ.Enabled, o.NickServ.Enabled, e.NickServ.Enabled);
  applyIfEdited(s.NickServ.Command, o.NickServ.Command, e.NickServ.Command);
  // A secret and its kept stored form go together: a new or deleted one replaces both.
  if (o.NickServ.Password != e.NickServ.Password || o.NickServ.KeptPassword != e.NickServ.KeptPassword) {
    s.NickServ.Password = e.NickServ.Password;
    s.NickServ.KeptPassword = e.NickServ.KeptPassword;
  }
  applyIfEdited(s.SASL.Enabled, o.SASL.Enabled, e.SASL.Enabled);
  applyIfEdited(s.SASL.Username, o.SASL.Username, e.SASL.Username);
  // The SASL pair is copied only when one of its halves was edited. A changed nick does not touch
  // it, unlike the NickServ pair.
  if (o.SASL.Password != e.SASL.Password || o.SASL.KeptPassword != e.SASL.KeptPassword) {
    s.SASL.Password = e.SASL.Password;
    s.SASL.KeptPassword = e.SASL.KeptPassword;
  }
}

}  // namespace

std::vector<IRCNetwork> mergeNetworkEdits(const std::vector<IRCNetwork>& stored,
                                          const std::vector<IRCNetwork>& opened,
                                          const std::vector<IRCNetwork>& edited) {
  std::vector<IRCNetwork> out = stored;
  std::vector<bool> taken(out.size(), false);
  const std::size_t count = std::min(opened.size(), edited.size());
  std::vector<int> match(count, -1);
  // Several networks may share a host and port with a nick of their own: the nick decides first.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < count; ++i) {
      if (match[i] >= 0) continue;
      for (std::size_t j = 0; j < out.size(); ++j) {
        // A taken entry is skipped, so two edited networks can never write into the same stored
        // one.
        if (taken[j] || !sameEndpoint(out[j], opened[i])) continue;
        // Example: a and b were opened on one endpoint and b has since been stored as c. Pass 0
        // pairs a with a; pass 1 then gives b the entry left over, c.
        if (pass == 0 && !equalFold(trimSpace(out[j].Nick), trimSpace(opened[i].Nick))) continue;
        match[i] = static_cast<int>(j);
        taken[j] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (match[i] >= 0) {
      applyEdits(out[static_cast<std::size_t>(match[i])], opened[i], edited[i]);
    } else {
      // Additions wait until matching is over, so out and taken keep the same length during the
      // passes. Appending leaves the indexes in match valid.
      out.push_back(edited[i]);
    }
  }
  return out;
}

NickServButtons nickServButtons(const IRCNetwork* identity, bool busy) {
  using Bottom = NickServButtons::Bottom;
  NickServButtons b;
  if (!identity) {
    b.statusKey = "irc.desktop.identity_changed";
    return b;
  }
  const auto& ns = identity->NickServ;
  // As the flow reads it: a password that does not open here cannot identify or verify.
  const bool saved = !trimSpace(ns.Password).empty();
  const bool pending = ns.RegistrationPending;
  const bool open = !pending && !saved && !ns.Enabled;
  if (pending) {
    b.statusKey = saved ? "irc.desktop.status_pending" : "irc.desktop.pending_no_password";
    b.bottom = saved ? Bottom::Verify : Bottom::Reset;
  } else {
    b.statusKey = ns.Enabled && saved ? "irc.desktop.status_identified" : "irc.desktop.status_not_registered";
    if (open) b.bottom = Bottom::Register;
  }
  // Status and bottom button are settled before this return, so a busy dialog keeps its layout and
  // only its buttons go dead.
  if (busy) return b;
  if (pending) {
    b.resetTroubleOn = true;
    // Pending with a password enables Verify, Retry and the trouble reset; pending without one
    // leaves just the two resets.
    b.resetBottomOn = !saved;
    b.retryOn = b.verifyOn = saved;
  } else if (open) {
    b.registerOn = true;
    b.skipOn = ns.RequiresRegistration;
  }
  return b;
}

std::optional<IRCNetwork> findNickServIdentity(const config::IRCConfig& irc, std::string_view host,
                                               std::string_view nick) {
  // The defaults are applied to a local config, so the match is returned as a copy that outlives
  // it.
  const config::IRCConfig d = irc.WithDefaults();
  for (const IRCNetwork& n : d.Networks) {
    if (equalFold(trimSpace(n.Host), trimSpace(host)) && equalFold(trimSpace(n.Nick), trimSpace(nick)))
      return n;
  }
  return std::nullopt;
}

std::string nickServProgressLine(std::string_view kind, std::string_view message, std::int64_t waitSeconds) {
  std::string line(kind);
  if (!message.empty()) line = fmt::format("{}: {}", kind, message);
  // Kind "wait", message "sent" and 5 seconds give "wait: sent (5s)"; a zero or negative wait adds
  // nothing.
  if (waitSeconds > 0) line += fmt::format(" ({}s)", waitSeconds);
  return line;
}

bool appendProgressLine(std::vector<std::string>& lines, std::string line) {
  if (trimSpace(line).empty()) return false;
  // At 100 lines this erases the oldest and leaves 99, so the push below brings the list back to
  // 100. A longer list is cut to the same size.
  if (lines.size() >= kMaxProgressLines) lines.erase(lines.begin(), lines.end() - (kMaxProgressLines - 1));
  lines.push_back(std::move(line));
  return true;
}

}  // namespace qm::desktop
