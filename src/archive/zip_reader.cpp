/*
 * Opens ZIP archives with libzip and reports their entries. Both openFile and openMemory first
 * scan the archive's tail with zipDeclaredEntries, through a reader function that suits the input,
 * and only then build a libzip source and pass it to fromSource. The resulting ZipArchive owns the
 * libzip handle; entry translates stored attributes into a file type, and open wraps an entry's
 * data in a ByteSource. Ownership of the descriptor moves step by step during opening, so each
 * failure path releases exactly what it holds at that point.
 */
#include "archive/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <algorithm>
#include <cerrno>

#include "archive/errors.h"
#include "base/oserror.h"

namespace qm::archive {
namespace {

// Creator systems whose attributes entry() interprets. For other values only a trailing slash in
// the name marks a folder.
constexpr std::uint8_t kOpsysFat = 0, kOpsysUnix = 3, kOpsysNtfs = 11, kOpsysVfat = 14, kOpsysOsx = 19;

// Uses up err: the text is copied before zip_error_fini, which may free the string behind it.
Error zipError(zip_error_t* err) {
  Error e(std::string("zip: ") + zip_error_strerror(err));
  zip_error_fini(err);
  return e;
}

// The caller must make sure that at + 1 lies inside b. The casts stop a signed char from spreading
// its sign: bytes 0x34 0x80 give 0x8034.
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1]))
                                                << 8;
}
std::uint64_t le32(const std::string& b, std::size_t at) {
  return le16(b, at) | std::uint64_t{le16(b, at + 2)} << 16;
}
std::uint64_t le64(const std::string& b, std::size_t at) {
  return le32(b, at) | le32(b, at + 4) << 32;
}

// Owns f and closes it on destruction.
class ZipFileSource : public ByteSource {
 public:
  explicit ZipFileSource(zip_file_t* f) : f_(f) {}
  ~ZipFileSource() override { zip_fclose(f_); }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    zip_int64_t r = zip_fread(f_, buf, n);
    if (r < 0) return fail(std::string("zip: ") + zip_error_strerror(zip_file_get_error(f_)));
    return static_cast<std::size_t>(r);
  }

 private:
  zip_file_t* f_;
};

struct MemoryView {
  std::string_view data;
};
std::string readMemory(const void* ctx, std::uint64_t offset, std::size_t n) {
  auto* v = static_cast<const MemoryView*>(ctx);
  // The offset can come from the archive itself, and substr throws when it starts beyond the end.
  // A range that only ends beyond it is cut short.
  if (offset >= v->data.size()) return {};
  return std::string(v->data.substr(offset, n));
}
// pread leaves the file position alone, so libzip later starts at the beginning of the same
// descriptor. Short reads are continued; end of file and errors both just give a shorter string,
// which the caller must check.
std::string readFd(const void* ctx, std::uint64_t offset, std::size_t n) {
  int fd = *static_cast<const int*>(ctx);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// maxEntries must not be negative, because the cast would turn it into a huge limit.
Status checkDeclared(std::uint64_t declared, std::int64_t maxEntries) {
  if (declared > static_cast<std::uint64_t>(maxEntries)) return fail(ErrTooManyEntries);
  return ok();
}

}  // namespace

std::uint64_t zipDeclaredEntries(const void* ctx, ReadAt readAt, std::uint64_t size) {
  // An end record is at least 22 bytes long and may be followed by a comment of up to 65535. The
  // tail also takes in the 20 bytes of a zip64 locator that can stand before the earliest possible
  // record.
  constexpr std::uint64_t kEocd = 22, kTail = 0xffff + kEocd, kLocator = 20, kEocd64 = 56;
  // Zero means that no end record was found. That passes the limit check and leaves it to libzip
  // to reject the data.
  if (size < kEocd) return 0;
  std::uint64_t tailStart = size > kTail + kLocator ? size - kTail - kLocator : 0;
  std::string tail = readAt(ctx, tailStart, static_cast<std::size_t>(size - tailStart));
  std::uint64_t most = 0;
  // Every candidate record counts: which one the library settles on is its business, and a comment that
  // happens to hold the signature only makes this check stricter.
  for (std::size_t p = tail.size() >= kEocd ? tail.size() - kEocd + 1 : 0; p-- > 0;) {
    if (tail.compare(p, 4, "PK\x05\x06") != 0) continue;
    // Entries on this disk and entries in total; the larger counts. p is at most tail.size() - 22,
    // so both fields lie inside the tail.
    std::uint64_t n = std::max(le16(tail, p + 8), le16(tail, p + 10));
    most = std::max(most, n);
    if (p < kLocator || tail.compare(p - kLocator, 4, "PK\x06\x07") != 0) continue;
    // The locator stores the file offset of the zip64 end record, whose 64-bit counts stand at 24
    // and 32. The length check below keeps those reads in bounds when the offset points nowhere
    // useful.
    std::uint64_t at = le64(tail, p - kLocator + 8);
    std::string rec = readAt(ctx, at, kEocd64);
    if (rec.size() == kEocd64 && rec.compare(0, 4, "PK\x06\x06") == 0) {
      most = std::max({most, le64(rec, 24), le64(rec, 32)});
    }
  }
  return most;
}

ZipArchive::~ZipArchive() {
  if (za_ != nullptr) zip_discard(za_);
}

// Takes over src in every case: a failed zip_open_from_source leaves it with the caller, so it is
// freed here, while an opened archive owns it.
Result<std::unique_ptr<ZipArchive>> ZipArchive::fromSource(zip_source_t* src, std::int64_t maxEntries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    return fail(zipError(&err));
  }
  zip_error_fini(&err);
  std::unique_ptr<ZipArchive> a(new ZipArchive());
  a->za_ = za;
  a->count_ = zip_get_num_entries(za, 0);
  // Checks the count libzip arrived at, which need not equal the declared one. On this return the
  // unique_ptr already discards the archive.
  if (a->count_ < 0 || a->count_ > maxEntries) return fail(ErrTooManyEntries);
  return a;
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::openFile(const std::string& path, std::int64_t maxEntries) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(pathError("stat", path, e));
  }
  if (auto c =
          checkDeclared(zipDeclaredEntries(&fd, readFd, static_cast<std::uint64_t>(st.st_size)), maxEntries);
      !c) {
    ::close(fd);
    return fail(c.error());
  }
  zip_error_t err;
  zip_error_init(&err);
  // From here the FILE owns fd, so a later failure calls fclose and not close. Once the source
  // exists it owns the FILE in turn.
  FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(pathError("open", path, e));
  }
  zip_source_t* src = zip_source_filep_create(f, 0, -1, &err);
  if (src == nullptr) {
    ::fclose(f);
    return fail(zipError(&err));
  }
  zip_error_fini(&err);
  return fromSource(src, maxEntries);
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::openMemory(std::string_view data, std::int64_t maxEntries) {
  MemoryView view{data};
  if (auto c = checkDeclared(zipDeclaredEntries(&view, readMemory, data.size()), maxEntries); !c) {
    return fail(c.error());
  }
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer; it reads straight from data.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (src == nullptr) return fail(zipError(&err));
  zip_error_fini(&err);
  return fromSource(src, maxEntries);
}

Result<ZipEntryInfo> ZipArchive::entry(std::int64_t index) const {
  auto i = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, i, 0, &st) != 0) return fail(std::string("zip: ") + zip_strerror(za_));
  // libzip marks which fields it filled in; the three used below must all be there.
  if ((st.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) !=
      (ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) {
    return fail("zip: entry without name or sizes");
  }
  ZipEntryInfo e;
  e.name = st.name;
  e.size = st.size;
  e.compressedSize = st.comp_size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za_, i, 0, &opsys, &attrs) != 0) {
    return fail(std::string("zip: ") + zip_strerror(za_));
  }
  // The file type as the creator system records it: Unix modes in the high half, DOS attributes below.
  if (opsys == kOpsysUnix || opsys == kOpsysOsx) {
    // For attrs 0x41ED0000 the high half is octal 040755, whose type bits are S_IFDIR. Type bits
    // of 0 mean that only permissions were recorded, and the entry counts as a regular file.
    switch ((attrs >> 16) & S_IFMT) {
      case 0:
      case S_IFREG:
        break;
      case S_IFDIR:
        e.dir = true;
        break;
      case S_IFLNK:
        e.symlink = true;
        break;
      default:  // devices, pipes, sockets and bit patterns of no known type
        e.special = true;
        break;
    }
  } else if (opsys == kOpsysFat || opsys == kOpsysNtfs || opsys == kOpsysVfat) {
    // 0x10 is the DOS directory attribute.
    if ((attrs & 0x10) != 0) e.dir = true;
  }
  // Applies whatever the creator system, so dir can be set together with symlink or special.
  if (e.name.ends_with('/')) e.dir = true;
  return e;
}

Result<std::unique_ptr<ByteSource>> ZipArchive::open(std::int64_t index) const {
  zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) return fail(std::string("zip: ") + zip_strerror(za_));
  return std::unique_ptr<ByteSource>(new ZipFileSource(f));
}

}  // namespace qm::archive
