/*
 * Adds up the bytes an extraction would write and weighs that sum against free space. The
 * lower-cased file name picks the ZIP, TAR or 7z path. ZIP and TAR sizes run through one Sum and
 * stop at the first bad name, special entry or exceeded limit, so a returned estimate means every
 * entry passed. checkExtractionSpace then takes that estimate separately.
 */
#include "archive/preflight.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>

#include "archive/entry_name.h"
#include "archive/sevenzip.h"
#include "archive/tar_input.h"
#include "archive/tar_reader.h"
#include "archive/volumes.h"
#include "archive/zip_reader.h"
#include "base/oserror.h"
#include "base/text.h"

namespace qm::archive {
namespace {

constexpr std::int64_t kMinMargin = 64ll << 20;
constexpr std::int64_t kMaxMargin = 512ll << 20;

struct Sum {
  const Limits& limits;
  std::int64_t total = 0;
  // The subtraction keeps the test free of overflow: total never passes MaxTotalBytes, so the
  // difference stays at zero or above. With a total limit of 100 and 70 counted, 30 still fits and
  // 31 fails, leaving total unchanged.
  Status add(std::int64_t size) {
    if (size < 0 || size > limits.MaxFileBytes || size > limits.MaxTotalBytes - total) {
      return fail(ErrUncompressedLimit);
    }
    total += size;
    return ok();
  }
};

Result<std::int64_t> estimateZip(const Context& ctx, const std::string& source, const Limits& limits) {
  auto zip = ZipArchive::openFile(source, limits.MaxEntries);
  if (!zip) return fail(zip.error());
  Sum sum{limits};
  for (std::int64_t i = 0; i < (*zip)->count(); ++i) {
    if (auto e = ctx.err()) return fail(*e);
    beat(ctx);
    auto e = (*zip)->entry(i);
    if (!e) return fail(e.error());
    if (auto n = validName(e->name); !n) return fail(n.error());
    if (e->symlink || (!e->dir && e->special)) return fail(ErrSpecialEntry);
    if (e->dir) continue;
    // The size is unsigned here, so a value the signed sum cannot hold is refused before the cast.
    if (e->size > static_cast<std::uint64_t>(INT64_MAX)) return fail(ErrUncompressedLimit);
    if (auto s = sum.add(static_cast<std::int64_t>(e->size)); !s) return fail(s.error());
  }
  return sum.total;
}

Result<std::int64_t> estimateTar(const Context& ctx, const std::string& source, bool gzip,
                                 const Limits& limits, const SourceFilter& filter) {
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail(pathError("open", printableName(source), errno));
  FdSource file(fd.get(), printableName(source));
  // The estimate passes over every entry's data, the whole stream for a gzip: it is watched like reading.
  TarInput input(file, gzip, ctx, filter);
  TarReader tar(input.stream());
  Sum sum{limits};
  std::int64_t entries = 0;
  while (true) {
    if (auto e = ctx.err()) return fail(*e);
    auto h = tar.next();
    if (!h) return fail(h.error());
    if (!*h) break;
    // Folders count towards the entry limit too, although only regular files add bytes.
    if (++entries > limits.MaxEntries) return fail(ErrTooManyEntries);
    if (auto n = validName((*h)->name); !n) return fail(n.error());
    if ((*h)->sparse) return fail(ErrSpecialEntry);
    if ((*h)->type == '0') {
      if (auto s = sum.add((*h)->size); !s) return fail(s.error());
    } else if ((*h)->type != '5') {
      return fail(ErrSpecialEntry);
    }
  }
  return sum.total;
}

}  // namespace

Result<std::int64_t> estimateOutputBytes(const Context& ctx, const std::string& source, const Limits& given,
                                         const SourceFilter& filter) {
  Limits limits = given.withDefaults();
  std::string lower = toLower(source);
  if (lower.ends_with(".zip")) return estimateZip(ctx, source, limits);
  if (lower.ends_with(".tar") || lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) {
    return estimateTar(ctx, source, lower.ends_with(".gz") || lower.ends_with(".tgz"), limits, filter);
  }
  // volumeLeader catches first parts whose name ends in a number, such as "x.7z.001".
  if (lower.ends_with(".rar") || lower.ends_with(".7z") || volumeLeader(source)) {
    return sevenZipEstimate(ctx, source, limits);
  }
  return fail(ErrFormatUnsupported);
}

Status checkExtractionSpace(const std::string& folder, std::int64_t estimate, const FreeSpaceFn& freeSpace) {
  auto free = freeSpace(folder);
  if (!free) return fail(Error::wrap(free.error(), "archive_disk_check_failed: %w"));
  if (!free->known) return ok();
  // A 100 MiB estimate gives 5 MiB, raised to 64, so 164 MiB must be free; 20 GiB gives 1 GiB,
  // lowered to 512 MiB.
  std::int64_t margin = std::clamp(estimate / 20, kMinMargin, kMaxMargin);
  if (free->bytes >= estimate && free->bytes - estimate >= margin) return ok();
  return fail(ErrInsufficientDiskSpace);
}

}  // namespace qm::archive
