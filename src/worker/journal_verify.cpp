/*
 * Proves that a finished download is still what its receipt says. VerifyCompleted compares the
 * receipt with the current instruction and target, then checks the archive destination where there
 * is one, and hashes the file unless the archive step has consumed it. The hash is taken through
 * one descriptor, tied to the file first looked up. The remaining functions read receipts for
 * listings and shorten error texts to codes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/oserror.h"
#include "base/sha256.h"
#include "base/text.h"
#include "worker/journal.h"
#include "worker/journal_fs.h"

namespace qm::worker {
namespace {

constexpr std::size_t HashBlockBytes = 1 << 20;

// Closes the descriptor on every return path of the hashing. Copying is disabled because a second
// close could hit a number already reused by another open.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<LocalFileHash> hashLocalFile(const Context& ctx, const std::string& path) {
  auto info = fs::lookNoFollow(path);
  if (!info) return fail(info.error());
  if (!info->has_value()) return fail(pathError("lstat", path, ENOENT));
  if (!S_ISREG((*info)->st_mode)) return fail(ErrTargetNotRegularFile);
  // O_NOFOLLOW and the identity check keep a file swapped for a link or a pipe after the look-up from being
  // read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a link as the last path element.
    if (errno == ELOOP) return fail(ErrTargetNotRegularFile);
    return fail(pathError("open", path, errno));
  }
  FdCloser closer(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(opened.st_mode)) return fail(ErrTargetNotRegularFile);
  // Device and inode together identify a file, so another file renamed onto the path since the
  // look-up is caught here.
  if (opened.st_dev != (*info)->st_dev || opened.st_ino != (*info)->st_ino) {
    return fail(ErrFileModifiedDuringVerification);
  }
  std::vector<char> buf(HashBlockBytes);
  Sha256 hash;
  std::int64_t count = 0;
  for (;;) {
    if (auto err = ctx.err()) return fail(*err);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read has consumed nothing; the retry passes the cancellation check again.
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    count += n;
  }
  // Catches a file that grew or shrank: 1000 bytes at the look-up but 1010 read is a failure, not
  // a hash.
  if (count != (*info)->st_size) return fail(ErrFileModifiedDuringVerification);
  return LocalFileHash{count, hash.hexDigest()};
}

Result<bool> DownloadJournal::VerifyCompleted(const Context& ctx, std::string_view fingerprint,
                                              std::string_view targetPath, const DownloadReceipt& r) const {
  if (r.instructionSHA256 != fingerprint || r.targetPath != targetPath) return fail(ErrJournalSourceChanged);
  // An unfinished download is an ordinary false; errors are kept for receipts that claim
  // completion but cannot be upheld.
  if (r.phase != PhaseTransferred && r.phase != PhasePostProcessed) return false;
  if (r.phase == PhasePostProcessed) {
    auto dest = fs::lookNoFollow(r.archiveDestination);
    // Only the kind "file" asks for a regular file; any other value, even an empty one, asks for a
    // directory. A failed look-up counts as not present.
    bool present =
        dest && dest->has_value() && !S_ISLNK((*dest)->st_mode) &&
        (r.archiveDestinationKind == ArchiveKindFile ? S_ISREG((*dest)->st_mode) : S_ISDIR((*dest)->st_mode));
    if (!present) return fail(ErrPostProcessedDestinationMissing);
    // The archive step may have removed the downloaded archive itself; its destination stands for it.
    auto target = fs::lookNoFollow(r.targetPath);
    // Only a confirmed absence ends here. A target that still exists, or cannot be looked up, goes
    // on to the full hash check.
    if (target && !target->has_value()) return true;
  }
  // A SHA-256 in hex is 64 characters, and a size of zero is never accepted as a completed
  // download.
  if (r.bytes <= 0 || r.sha256.size() != 64) return fail(ErrJournalInvalidCompletion);
  auto h = hashLocalFile(ctx, r.targetPath);
  // Cancellation during hashing also comes back under this prefix.
  if (!h) return fail(Error::wrap(h.error(), "download_journal_file_invalid: %w"));
  if (h->size == r.bytes && h->sha256 == r.sha256) return true;
  return fail(ErrJournalFileChanged);
}

Result<DownloadReceipt> readHistoryReceipt(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto r = decodeReceipt(*text);
  if (!r) return fail(r.error());
  // A receipt without a version key decodes as 0 and is refused here.
  if (r->version != 1 || r->clientID.empty() || r->jobID.empty() || r->instructionSHA256.empty() ||
      r->targetPath.empty()) {
    return fail(ErrInvalidHistoryReceipt);
  }
  return r;
}

std::string compactErrorCode(std::string_view errorText) {
  std::string_view s = trimSpace(errorText);
  if (s.empty()) return "";
  // Cuts at the first separator, so "disk full" gives "disk", while "a/b" has none and becomes
  // "error" in the check below. The 80-character cap comes before that check, so later characters
  // are not judged.
  s = s.substr(0, s.find_first_of(": \t\r\n"));
  if (s.size() > 80) s = s.substr(0, 80);
  for (char c : s) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return "error";
  }
  return std::string(s);
}

}  // namespace qm::worker
