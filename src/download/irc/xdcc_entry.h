// The transfer engine's entry for an XDCC job: normalises and checks the options, applies the reverse-DCC
// environment overrides, makes the destination's folder and runs one IRC session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "download/http_download.h"
#include "download/irc/irc_session.h"
#include "download/irc/xdcc_options.h"

namespace qm::download {

// The options as the session uses them, or the entry's refusal ("xdcc_missing_fields", "xdcc_invalid_bot",
// "xdcc_invalid_channel", "unsupported irc download_method" or the irc_command source check's error).
qm::Result<XDCCOptions> normalizeXDCCOptions(XDCCOptions options);

// The DCC side that the entry uses unless given another.
DCCReceiver defaultDCCReceiver();

// Blocks until the file has arrived at destination, the session failed, or ctx ended. bytesPerSec 0 means
// no limit.
DownloadOutcome DownloadXDCCToFile(const Context& ctx, const std::string& destination,
                                   std::int64_t bytesPerSec, std::shared_ptr<Progress> progress,
                                   XDCCOptions options);
DownloadOutcome DownloadXDCCToFile(const Context& ctx, const std::string& destination,
                                   std::int64_t bytesPerSec, std::shared_ptr<Progress> progress,
                                   XDCCOptions options, const DCCReceiver& receiver);

}  // namespace qm::download
