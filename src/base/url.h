// Web addresses as libcurl reads them, so that what a rule checks is what a transfer would use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::url {

struct Parts {
  std::string scheme;  // lower case, as libcurl gives it
  std::string host;    // IPv6 literals keep their brackets
  std::string port;    // empty when the address names none
  std::string user;
  std::string query;
  std::string fragment;
  std::string path;  // "/" when the address has none
};

// Parses an absolute address (a scheme is required; any scheme is accepted here, callers judge it).
std::optional<Parts> parse(const std::string& text);

// text with the password of its user information replaced by "***", the rest as it stands. An address is
// read as a transfer reads it (a missing scheme guessed, one to three slashes after the scheme), so every
// address libcurl would fetch hides its password: "http:/u:pw@h/x" gives "http:/u:***@h/x".
std::string redacted(const std::string& text);

// Whether host (as parse gives it) is an IP literal of a loopback address: 127.0.0.0/8 or ::1.
bool isLoopbackIP(std::string_view host);

}  // namespace qm::url
