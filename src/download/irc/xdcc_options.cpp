/*
 * Fills in and checks connection settings before a session uses them. An address comes either from
 * the separate host fields or from one text, which loses its scheme and one trailing slash before
 * it is split into host and port. The helpers keep no state between calls, and the debug switch is
 * read from the environment.
 */
#include "download/irc/xdcc_options.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "config/irc_word.h"
#include "download/irc/xdcc_errors.h"

namespace qm::download {

bool identifiesAfterRegistration(const XDCCOptions& o) {
  // A password of white space only counts as none.
  return o.NickServEnabled && !trimSpace(o.NickServPassword).empty() && !o.SASLEnabled;
}

qm::Status checkNickServPassword(std::string_view password) {
  const config::WordFault fault = config::nickServPasswordFault(password);
  if (fault == config::WordFault::None) return ok();
  return fail(
      Error::wrap(Error(ErrNickServPasswordUnusable),
                  fmt::format("%w: the saved NickServ password {}, which NickServ cannot receive as one "
                              "password; enter it again in the IRC settings",
                              config::describeWordFault(fault))));
}

void XDCCOptions::applyTimeoutDefaults() {
  // Negative values are replaced like zero. ResumeAcceptTimeout is not touched here, as the DCC
  // receive has its own default for it.
  if (ConnectTimeout.count() <= 0) ConnectTimeout = kDefaultConnectTimeout;
  if (OfferTimeout.count() <= 0) OfferTimeout = kDefaultOfferTimeout;
  if (DCCConnectTimeout.count() <= 0) DCCConnectTimeout = kDefaultDCCConnectTimeout;
}

namespace {

// The usual host:port split with IPv6 addresses in brackets; false when the text is not of that form.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  std::string_view h;
  std::size_t colon;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    // For "[::1]:6697" the closing bracket is at index 4, so the host is "::1" and the port text
    // starts at index 6.
    h = s.substr(1, close - 1);
    colon = close + 1;
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = s.substr(0, colon);
    // A second colon means a bare IPv6 address; splitting "::1" at its last colon would take "1"
    // for a port.
    if (h.find(':') != std::string_view::npos) return false;
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  }
  std::string_view p = s.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host.assign(h);
  // The port may be empty: "host:" splits, and parseNetwork then fails with invalid_port.
  port.assign(p);
  return true;
}

// A whole decimal number with an optional sign, as IRC addresses write ports.
bool parseDecimalInt(std::string_view s, std::int64_t& out) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand, and "+-5" is
  // refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Text after the digits, as in "66x7", and a number too large for 64 bits both fail.
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

qm::Result<IRCAddress> parseNetwork(std::string_view address) {
  std::string rest = trim(address);
  if (rest.empty()) return fail("empty_network");
  IRCAddress out{.Host = {}, .Port = 6667, .TLS = false};
  // The lower-case copy serves only to recognise the scheme; the host keeps its case.
  std::string lower = toLower(rest);
  if (hasPrefix(lower, "ircs://")) {
    rest.erase(0, 7);
    out.Port = 6697;
    out.TLS = true;
  } else if (hasPrefix(lower, "irc://")) {
    rest.erase(0, 6);
  }
  if (hasSuffix(rest, "/")) rest.pop_back();
  std::string host, port;
  if (!splitHostPort(rest, host, port)) {
    // Without a port that can be split off, the whole rest is the host and the scheme's default
    // port stands.
    out.Host = rest;
    return out;
  }
  std::int64_t p = 0;
  if (!parseDecimalInt(port, p)) return fail("invalid_port");
  out.Host = host;
  out.Port = p;
  return out;
}

qm::Result<IRCAddress> resolveIRCAddress(const XDCCOptions& options) {
  if (!options.Host.empty()) {
    if (options.Port <= 0) return fail("missing irc.port");
    return IRCAddress{.Host = options.Host, .Port = options.Port, .TLS = options.TLS};
  }
  return parseNetwork(options.Network);
}

bool ircDebugEnabled() {
  const char* v = std::getenv("QUILLMOSS_IRC_DEBUG");
  // An unset variable must be caught before trim, which needs real text.
  if (v == nullptr) return false;
  std::string s = toLower(trim(v));
  return s == "1" || s == "true" || s == "yes" || s == "debug";
}

}  // namespace qm::download
