// Receiving one DCC file: the partial file of an earlier attempt is continued only after the bot accepted a
// resume at the verified checkpoint; the stream is written and hashed as it arrives, acknowledged block by
// block, checkpointed every 4 MiB (flushed data, then a record naming its length and digest), and published
// under its final name when it is whole. The IRC connection is kept alive by a watch meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/dcc_offer.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_reader.h"
#include "download/irc/public_address.h"
#include "download/irc/xdcc_options.h"
#include "download/progress.h"

namespace qm::download {

inline constexpr std::int64_t kDCCBlockBytes = 32 * 1024;
inline constexpr std::int64_t kDCCCheckpointBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kDCCStallTimeout{120};
inline constexpr std::chrono::seconds kReverseDCCMinWait{90};
// How long a sender that has sent the whole announced size may still add bytes (an overrun) before its file
// counts as complete. Longer than the pauses of a few seconds a sender makes before appending more.
inline constexpr std::chrono::milliseconds kDCCOverrunGrace{2500};

// What production leaves at its defaults and tests shorten or redirect.
struct DCCTuning {
  // No byte from the sender for this long (our own bandwidth-limit waits not counted), or an acknowledgement
  // that cannot be written for this long, ends the receive as incomplete.
  std::chrono::nanoseconds stallTimeout = kDCCStallTimeout;
  // The least time a reverse transfer waits for the bot to connect.
  std::chrono::nanoseconds reverseMinWait = kReverseDCCMinWait;
  // After the last announced byte: the wait for the sender's end of stream or for bytes beyond the size.
  std::chrono::nanoseconds overrunGrace = kDCCOverrunGrace;
  // The public-address echo services; nothing means QUILLMOSS_DCC_PUBLIC_IP_URL, then the built-in ones.
  std::optional<std::vector<std::string>> publicIPSources;
  // Where the look-up's answer is kept; nothing means the process's cache.
  PublicIPCache* publicIPCache = nullptr;
};

// Fetches the offered file into dest. irc is the session's connection and reader, which the receive uses
// for the resume negotiation and hands to the keep-alive watch during the transfer; the caller must not touch
// it until this returns. The caller has set progress.Expected to the offer's size. bytesPerSec > 0 limits the
// bandwidth. A negative offered size counts as unknown. Errors: see the vocabulary in xdcc_errors.h; a
// transfer that ended short or stalled is an XDCCTransferIncompleteError and leaves the received bytes
// resumable, unless they came from a reverse-DCC peer that could not be told from a stranger: those are
// discarded. A resume request the bot left unanswered ends the attempt with ErrDCCResumeNotAcknowledged
// before any byte of the offer is read.
qm::Result<Result> dccDownload(const Context& ctx, LineReader& irc, std::string_view nick,
                               const DCCOffer& offer, Progress& progress, const XDCCOptions& options,
                               std::string_view dest, std::int64_t bytesPerSec, const DCCTuning& tuning = {});

struct dccPartialMeta;
// The stream part on its own: offset bytes of dest + ".part" are already there (and hash to the record's
// checkpoint when there is a record). With a record, checkpoints are written; without one, none.
qm::Result<Result> receiveDCCStream(const Context& ctx, IRCConn& data, std::string_view dest,
                                    Progress& progress, std::int64_t bytesPerSec, std::int64_t offset,
                                    dccPartialMeta* meta, const DCCTuning& tuning = {});

// The channels whose loss ends a transfer: the prerequisite channels other than the main one, then the main
// one; empty when there are no prerequisites.
std::vector<std::string> dccWatchedChannels(const XDCCOptions& options);

}  // namespace qm::download
