// RAR, 7z and multi-part sets through the external 7-Zip program ("7zz", else "7z"). The program is given
// an argument vector, an empty standard input and the absolute path of the archive; its technical listing
// is checked by the same rules as any other archive before anything is written, and the entries' data is
// streamed from its standard output through the entry gate.
//
// A run ended by the context (a pause, a shutdown) is never reported as the archive's fault: every error it
// produces wraps the context's reason, so qm::is(err, ErrCanceled) (or ErrDeadlineExceeded) holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/sevenzip_list.h"
#include "base/context.h"

namespace qm::archive {

class Extractor;

inline constexpr Sentinel ErrSevenZipOutputLimit{"archive_7zip_output_limit"};
inline constexpr Sentinel ErrSevenZipStreamMismatch{"archive_7zip_stream_size_mismatch"};
inline constexpr Sentinel ErrInvalidSourceSize{"archive_invalid_source_size"};
inline constexpr Sentinel ErrVolumeSizeLimit{"archive_volume_size_limit"};

// The bounds of what a 7-Zip run may write: standard error of every run and standard output of the test;
// the listing's standard output is bounded by MaxSevenZipListingBytes.
inline constexpr std::size_t SevenZipStderrLimit = 8192;
inline constexpr std::int64_t MaxVolumeSetBytes = 1099511627776;  // 1 TiB

// The absolute path of "7zz", else of "7z", on the search path; ErrSevenZipMissing when neither is there.
Result<std::string> sevenZipBinary();

// The output estimate of a RAR or 7z archive or set (the preflight's listing branch).
Result<std::int64_t> sevenZipEstimate(const Context& ctx, const std::string& source, const Limits& limits);
// Extracts a RAR or 7z archive or set into the extractor.
Status extractSevenZip(Extractor& ex, const std::string& source, const std::vector<std::string>& volumes);

}  // namespace qm::archive
