// The partial file of a DCC receive and its resume record. A partial file is continued only when the record
// proves that everything about the source is as when it was begun and that its verified prefix still hashes
// to the recorded digest; anything else is moved aside under an ".unverified-" name, never overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "download/irc/dcc_offer.h"
#include "download/irc/xdcc_options.h"

namespace qm::download {

inline constexpr std::string_view kDCCMetaKind = "dcc_resume";
inline constexpr std::string_view kDCCMetaTempPrefix = ".dcc-meta-";
inline constexpr std::string_view kDCCUnverifiedInfix = ".unverified-";

// The record beside D + ".part", written as compact JSON in this key order.
struct dccPartialMeta {
  std::string kind{kDCCMetaKind};
  std::int64_t version = 1;
  std::string source_sha256;
  std::int64_t expected_bytes = 0;
  std::int64_t checkpoint_bytes = 0;
  std::string checkpoint_sha256;  // left out while empty
};

std::string encodeDCCMeta(const dccPartialMeta& m);
qm::Result<dccPartialMeta> decodeDCCMeta(std::string_view text);

// D + ".part.meta.json".
std::string dccMetaPath(std::string_view dest);
std::string dccPartPath(std::string_view dest);

// SHA-256 (hex) of the identifying option fields and the offered name, NUL-separated. Nick, channel list and
// credentials are not part of it: a new nick must not cost a resume.
std::string dccSourceFingerprint(const XDCCOptions& options, std::string_view offeredName);

// Crash-safe: a ".dcc-meta-<owner><random>" file in the record's folder, mode 0600, written and flushed,
// renamed over path. The temporary file never outlives the call, short of the process being killed; the
// owner part (hex, from the record's name) lets sweepDCCMetaTemps find what such a kill left.
qm::Status writeDCCMeta(const std::string& path, const dccPartialMeta& m);
// The two halves of writeDCCMeta, for a caller that flushes something else meanwhile: the temporary file
// written and flushed (its path returned), then its rename over path (the temporary file is removed when the
// rename fails).
qm::Result<std::string> flushDCCMetaTemp(const std::string& path, const dccPartialMeta& m);
qm::Status commitDCCMetaTemp(const std::string& tmp, const std::string& path);

// Removes the temporary record files that a killed write for D's record left in D's folder; those of other
// destinations stay. Only one transfer writes a destination's record at a time, so none of them is live
// when a download of D starts or publishes.
void sweepDCCMetaTemps(std::string_view dest);

// Moves D + ".part" and its record aside under ".unverified-<ns since 1970>" names. Only the newest
// quarantined copy of a destination is kept: a bot that never honours a resume must not fill the disk with
// one copy per attempt. Nothing happens when neither file exists.
qm::Status quarantineDCCPartial(std::string_view dest);

// SHA-256 (hex) of the first n bytes of the file; a shorter file is an error.
qm::Result<std::string> hashDCCPrefix(const std::string& path, std::int64_t n);

// The mark beside D that a resume request of D's file went unanswered or was answered for another position:
// the bot may send the accepted part of the file on any later offer, so the start of no stream is certain
// until the file is published. While it stands, a transfer is never checkpointed or continued: only one that
// delivers exactly its announced size from byte 0 is published, anything less is discarded. It is durable,
// so a restart of the program does not forget it; publishing the file, a cancel of the job and the partial
// sweep (once it is stale) remove it.
inline constexpr std::string_view kDCCNoResumeSuffix = ".part.noresume";
inline constexpr std::string_view kDCCNoResumeKind = "dcc_no_resume";
std::string dccNoResumePath(std::string_view dest);
// Written and flushed (folder included) before the caller sets the partial aside. reason is ours, a word.
qm::Status markDCCResumeInDoubt(std::string_view dest, std::string_view reason);
// Whether the mark stands; an error other than "does not exist" when looking is returned.
qm::Result<bool> dccResumeInDoubt(std::string_view dest);
// Renews the mark's time, so that the sweep of stale files keeps it while its job is still being tried.
void touchDCCResumeDoubt(std::string_view dest);
void clearDCCResumeDoubt(std::string_view dest);

struct dccPreparation {
  std::int64_t offset = 0;
  dccPartialMeta meta;
};
// Decides what an earlier attempt left may contribute: offset 0 with a fresh record, or the verified
// checkpoint with the stored record (the partial file is then cut back to exactly that length).
qm::Result<dccPreparation> prepareDCCPartial(std::string_view dest, const DCCOffer& offer,
                                             const XDCCOptions& options);

// Quarantines what is there and resets the record to checkpoint 0.
qm::Status restartDCCFromZero(std::string_view dest, dccPartialMeta& meta);

}  // namespace qm::download
