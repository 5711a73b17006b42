/*
 * Reads and skips bytes of streams whose reads may deliver less than was asked, 0 meaning the end.
 * The general skip reads and discards; FdSource replaces it with a seek on regular files.
 */
#include "archive/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "archive/errors.h"
#include "base/oserror.h"

namespace qm::archive {

Result<std::size_t> readSource(ByteSource& src, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = src.read(buf + got, n - got);
    if (!r) return fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  // A count below n is still a success, so the caller has to compare it with n.
  return got;
}

Status ByteSource::skip(std::uint64_t n) {
  char scratch[65536];
  while (n > 0) {
    // Skipping 100000 bytes asks for 65536 first, then for what is left.
    std::size_t want = n < sizeof scratch ? static_cast<std::size_t>(n) : sizeof scratch;
    auto r = read(scratch, want);
    if (!r) return fail(r.error());
    if (*r == 0) return fail(ErrUnexpectedEOF);
    n -= *r;
  }
  return ok();
}

Status FdSource::skip(std::uint64_t n) {
  // A seek past the end succeeds silently, so the file's size tells whether the data is really there.
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  // Pipes and the like have no position or size to rely on, so they are read through instead.
  if (at < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return ByteSource::skip(n);
  // At position 120 of a 100-byte file the unsigned difference would wrap to a huge number; left
  // is 0 instead.
  std::uint64_t left = st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
  if (n > left) {
    ::lseek(fd_, 0, SEEK_END);
    return fail(ErrUnexpectedEOF);
  }
  if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return fail(pathError("seek", path_, errno));
  return ok();
}

Result<std::size_t> FdSource::read(char* buf, std::size_t n) {
  while (true) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    // A signal that interrupts the call before any data arrived is no failure; the read is tried
    // again.
    if (errno != EINTR) return fail(pathError("read", path_, errno));
  }
}

Result<std::size_t> MemorySource::read(char* buf, std::size_t n) {
  // Once everything is consumed size_ is 0, so k is 0, which callers take as the end.
  std::size_t k = n < size_ ? n : size_;
  if (k > 0) std::memcpy(buf, data_, k);
  data_ += k;
  size_ -= k;
  return k;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace qm::archive
