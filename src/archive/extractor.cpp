/*
 * Unpacks ZIP and TAR archives below one root folder within limits on entry count, file size and
 * total size. The ZIP path checks the whole directory first and then writes; the TAR path checks
 * and writes entry by entry as the stream arrives. Both end in writeDir and writeFile, which claim
 * the name through reserve and work relative to a descriptor from folder. The name tables and byte
 * totals belong to the object, so several calls on one Extractor draw on the same budget.
 */
#include "archive/extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "archive/entry_name.h"
#include "archive/liveness.h"
#include "archive/tar_input.h"
#include "archive/tar_reader.h"
#include "archive/zip_reader.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/utf8.h"

namespace qm::archive {
namespace {

constexpr std::size_t kChunk = 131072;

}  // namespace

Extractor::Extractor(std::string root, Limits limits, Context ctx, ProgressFn progress, std::int64_t estimate)
    : root_(std::move(root)),
      limits_(limits),
      ctx_(std::move(ctx)),
      progress_(std::move(progress)),
      estimate_(estimate) {}

Extractor::~Extractor() = default;

Status Extractor::checkContext() const {
  if (auto e = ctx_.err()) return fail(*e);
  return ok();
}

// Zeroes the entry count along with both tables, since names reserved again would otherwise count
// twice against MaxEntries. The byte totals are left as they are.
void Extractor::clearReservations() {
  entries_ = 0;
  kind_.clear();
  spelling_.clear();
}

// Claims a name and its parent folders and returns the full path. Docs/a.txt registers Docs as a
// folder under the key docs, then the whole name as a file. A later docs/b.txt fails because the
// prefix is spelled differently, and Docs/a.txt/x fails because a file cannot also be a folder.
// Claims made before a failure stay in the tables.
Result<std::string> Extractor::reserve(std::string_view name, bool isDir) {
  auto clean = validName(name);
  if (!clean) return fail(clean.error());
  // An empty clean name stands for the root itself: a folder entry is accepted without being
  // counted, a file entry is refused.
  if (clean->empty()) {
    if (isDir) return std::string();
    return fail(ErrUnsafePath);
  }
  if (++entries_ > limits_.MaxEntries) return fail(ErrTooManyEntries);
  const std::string& c = *clean;
  std::size_t end = 0;
  while (true) {
    end = c.find('/', end);
    bool whole = end == std::string::npos;
    std::string prefix = whole ? c : c.substr(0, end);
    bool prefixIsDir = !(whole && !isDir);
    std::string key = lowerUnicode(prefix);
    auto it = kind_.find(key);
    if (it != kind_.end()) {
      // A known key passes only as a folder met again in the same spelling; a repeated file is a
      // duplicate even when the names match exactly.
      if (spelling_[key] != prefix || it->second != prefixIsDir || !prefixIsDir)
        return fail(ErrDuplicatePath);
    } else {
      kind_.emplace(key, prefixIsDir);
      spelling_.emplace(std::move(key), std::move(prefix));
    }
    if (whole) break;
    ++end;
  }
  return joinPath(root_, c);
}

Result<int> Extractor::openRoot() {
  if (!rootFd_.valid()) {
    rootFd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd_.valid()) return fail(pathError("open", root_, errno));
  }
  return rootFd_.get();
}

// The returned descriptor is borrowed: cachedFd_ owns it and closes it when a later call caches
// another folder, so it must be used before that. An empty rel skips the loop and yields the root.
Result<int> Extractor::folder(const std::string& rel) {
  // The validity test is needed because cachedDir_ starts out empty, which would match the root
  // before anything is cached.
  if (cachedFd_.valid() && cachedDir_ == rel) return cachedFd_.get();
  auto root = openRoot();
  if (!root) return fail(root.error());
  // A duplicate, because cur closes what it holds at each step while rootFd_ must stay open.
  UniqueFd cur(::dup(*root));
  if (!cur.valid()) return fail(osError("dup", errno));
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string comp = rel.substr(start, end - start);
    int fd = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means the name appeared after the failed open; the second open decides whether it
      // is a real folder.
      if (::mkdirat(cur.get(), comp.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(pathError("mkdir", printableName(joinPath(root_, rel.substr(0, end))), errno));
      }
      fd = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return fail(pathError("open", printableName(joinPath(root_, rel.substr(0, end))), errno));
    cur.reset(fd);
    start = end + 1;
  }
  cachedDir_ = rel;
  cachedFd_ = std::move(cur);
  return cachedFd_.get();
}

Status Extractor::writeDir(std::string_view name) {
  beat(ctx_);
  auto path = reserve(name, true);
  if (!path) return fail(path.error());
  if (path->empty()) return ok();
  auto fd = folder(path->substr(root_.size() + 1));
  if (!fd) return fail(fd.error());
  return ok();
}

Status Extractor::writeFile(std::string_view name, std::int64_t size, ByteSource& data) {
  beat(ctx_);
  // Subtracting what is already declared avoids a sum that a huge size could overflow: with 100
  // allowed and 70 declared, 30 passes and 31 fails.
  if (size < 0 || size > limits_.MaxFileBytes || size > limits_.MaxTotalBytes - declaredBytes_) {
    return fail(ErrUncompressedLimit);
  }
  auto path = reserve(name, false);
  if (!path) return fail(path.error());
  std::string rel = path->substr(root_.size() + 1);
  std::size_t slash = rel.rfind('/');
  auto dir = folder(slash == std::string::npos ? std::string() : rel.substr(0, slash));
  if (!dir) return fail(dir.error());
  std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  UniqueFd out(::openat(*dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(pathError("open", printableName(*path), errno));

  if (buf_.empty()) buf_.resize(kChunk);
  Status copied = ok();
  auto remaining = static_cast<std::uint64_t>(size);
  // A size of 0 skips the loop and leaves an empty file. With full reads, 300000 bytes are copied
  // as 131072, 131072 and 37856; short reads only add rounds.
  while (remaining > 0) {
    if (copied = checkContext(); !copied) break;
    std::size_t want = remaining < kChunk ? static_cast<std::size_t>(remaining) : kChunk;
    auto got = readSource(data, buf_.data(), want);
    if (!got) {
      copied = fail(got.error());
      break;
    }
    if (*got == 0) {
      copied = fail(ErrUnexpectedEOF);
      break;
    }
    std::size_t off = 0;
    while (off < *got) {
      ssize_t w = ::write(out.get(), buf_.data() + off, *got - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        copied = fail(w < 0 ? pathError("write", printableName(*path), errno)
                            : Error("short write: " + printableName(*path)));
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    if (!copied) break;
    remaining -= *got;
    bytesWritten_ += static_cast<std::int64_t>(*got);
    beat(ctx_);
    if (progress_) progress_("extracting", bytesWritten_, estimate_);
  }
  // Closed by hand because a delayed write error can surface at close. A copy error found earlier
  // takes precedence.
  int fd = out.release();
  bool closed = ::close(fd) == 0;
  if (!copied) return copied;
  if (!closed) return fail(pathError("close", printableName(*path), errno));
  declaredBytes_ += size;
  return ok();
}

Status Extractor::extractZip(ZipArchive& zip) {
  // Everything is checked before anything is written.
  std::vector<ZipEntryInfo> entries;
  entries.reserve(static_cast<std::size_t>(zip.count()));
  std::uint64_t accepted = 0;
  const auto maxFile = static_cast<std::uint64_t>(limits_.MaxFileBytes);
  const auto maxTotal = static_cast<std::uint64_t>(limits_.MaxTotalBytes);
  for (std::int64_t i = 0; i < zip.count(); ++i) {
    auto e = zip.entry(i);
    if (!e) return fail(e.error());
    if (auto n = validName(e->name); !n) return fail(n.error());
    if (e->symlink || (!e->dir && e->special)) return fail(ErrSpecialEntry);
    if (e->dir) {
      if (e->size != 0) return fail(ErrDirectoryWithData);
    } else {
      if (e->size > maxFile || e->size > maxTotal - accepted) return fail(ErrUncompressedLimit);
      // Integer division rounds down: with a ratio limit of 100, 1009 bytes from 10 compressed
      // give 100 and pass, while 1010 give 101 and fail. The zero test comes first to avoid
      // dividing by it.
      if (e->size > 0 &&
          (e->compressedSize == 0 || e->size / e->compressedSize > limits_.MaxCompressionRatio)) {
        return fail(ErrCompressionRatio);
      }
      accepted += e->size;
    }
    entries.push_back(std::move(*e));
  }
  for (std::int64_t i = 0; i < zip.count(); ++i) {
    if (auto c = checkContext(); !c) return c;
    const ZipEntryInfo& e = entries[static_cast<std::size_t>(i)];
    if (e.dir) {
      if (auto s = writeDir(e.name); !s) return s;
      continue;
    }
    auto stream = zip.open(i);
    if (!stream) return fail(stream.error());
    if (auto s = writeFile(e.name, static_cast<std::int64_t>(e.size), **stream); !s) return s;
    // The declared size is copied; the entry must end exactly there, and libzip checks its CRC-32 when
    // the end is read.
    char extra = 0;
    auto more = (*stream)->read(&extra, 1);
    if (!more || *more != 0) return fail(ErrZipIntegrity);
  }
  return ok();
}

Status Extractor::extractZIP(const std::string& source) {
  auto zip = ZipArchive::openFile(source, limits_.MaxEntries);
  if (!zip) return fail(zip.error());
  return extractZip(**zip);
}

Status Extractor::extractZIPMemory(std::string_view data) {
  auto zip = ZipArchive::openMemory(data, limits_.MaxEntries);
  if (!zip) return fail(zip.error());
  return extractZip(**zip);
}

Status Extractor::extractTARStream(ByteSource& in, bool gzip, const SourceFilter& filter) {
  TarInput input(in, gzip, ctx_, filter);
  TarReader tar(input.stream());
  while (true) {
    if (auto c = checkContext(); !c) return c;
    auto h = tar.next();
    if (!h) return fail(h.error());
    if (!*h) break;
    const TarHeader& e = **h;
    if (e.sparse) return fail(ErrSpecialEntry);
    if (e.type == '0') {
      if (auto s = writeFile(e.name, e.size, tar); !s) return s;
    } else if (e.type == '5') {
      if (auto s = writeDir(e.name); !s) return s;
    } else {
      return fail(ErrSpecialEntry);
    }
  }
  // Reached only once next reports no further header; what drain returns then decides the whole
  // result.
  return input.drain();
}

Status Extractor::extractTAR(const std::string& source, bool gzip, const SourceFilter& filter) {
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail(pathError("open", printableName(source), errno));
  FdSource in(fd.get(), printableName(source));
  return extractTARStream(in, gzip, filter);
}

}  // namespace qm::archive
