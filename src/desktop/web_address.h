// Web addresses as the shell handles them: a parse that keeps the address's own spelling, the pairing page
// address with the pairing code in its query, and the rule that only absolute http/https addresses from
// the server are ever opened.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::desktop {

// The product's public web address; the pairing page is below it.
inline constexpr std::string_view kPublicWebAddress = "https://quillmoss.example";
inline constexpr std::string_view kDefaultPairingPage = "https://quillmoss.example/clients/new";

struct WebAddress {
  std::string scheme;  // lower case; empty for a relative address
  std::string opaque;  // "mailto:x" keeps "x" here
  bool hasAuthority = false;
  std::string userinfo;
  std::string host;  // with the port
  std::string path;
  bool hasQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  std::string toString() const;
};

// Errors: control characters, a missing scheme before ':', a colon in a relative first segment, bad
// percent escapes, a bad host or port.
Result<WebAddress> parseWebAddress(std::string_view text);

// The query's key/value pairs; pairs that cannot be decoded are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view rawQuery);
// Keys in ascending byte order, keys and values percent-encoded ("+" for a blank).
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values);

// The pairing page address with "pairing_code" set to the trimmed code (other keys kept, keys sorted). A
// blank address is the default pairing page; an address that does not parse comes back as it is.
std::string buildPairingURL(std::string_view address, std::string_view code);

// The pairing address to open in the browser, or why it is not opened: it must parse and be an absolute
// http or https address.
Result<std::string> pairingAddressToOpen(std::string_view pageAddress, std::string_view code);

// A server's download address to open, under the same rule; empty on any doubt.
Result<std::string> webAddressToOpen(std::string_view address);

}  // namespace qm::desktop
