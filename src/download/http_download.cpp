#include "download/http_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <regex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "filepermissions/completed_file.h"

namespace qm::download {

bool partMeta::hasStrongETag() const {
  return !etag.empty() && !hasPrefix(etag, "W/");
}
bool partMeta::hasResumeValidator() const {
  return hasStrongETag() || !last_modified.empty();
}

std::string encodePartMeta(const partMeta& m) {
  Json j = Json::object();
  j["url"] = m.url;
  putOmitEmpty(j, "expected_size", m.expected_size);
  putOmitEmpty(j, "etag", m.etag);
  putOmitEmpty(j, "last_modified", m.last_modified);
  putOmitEmpty(j, "created_at", m.created_at);
  return dumpCompact(j);
}

qm::Result<partMeta> decodePartMeta(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("part meta: not a JSON object");
  partMeta m;
  JsonReader r(*j, "part meta");
  r.str("url", m.url);
  r.i64("expected_size", m.expected_size);
  r.str("etag", m.etag);
  r.str("last_modified", m.last_modified);
  r.str("created_at", m.created_at);
  if (auto st = r.status(); !st) return fail(st.error());
  return m;
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A whole decimal number of at most 63 bits.
bool parseCount(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

bool sameHTTPValidator(const partMeta& m, const HTTPStream& r) {
  if (m.hasStrongETag()) return r.header("etag") == m.etag;
  if (!m.last_modified.empty()) return r.header("last-modified") == m.last_modified;
  return false;
}

// Identity encoding: a compressed answer would make lengths and ranges count other bytes than the file's.
Headers baseHeaders() {
  return {{"Accept-Encoding", "identity"}};
}

bool remotePartComplete(const Context& ctx, const HTTPClient& client, const std::string& url,
                        const partMeta& m, std::int64_t offset) {
  if (offset <= 0 || (m.etag.empty() && m.last_modified.empty())) return false;
  {
    HTTPStream head(ctx, client);
    if (head.Open("HEAD", url, baseHeaders()) && head.status() == 200 && head.contentLength() == offset &&
        sameHTTPValidator(m, head))
      return true;
  }
  HTTPStream probe(ctx, client);
  Headers h = baseHeaders();
  h.emplace_back("Range", "bytes=0-0");
  if (!probe.Open("GET", url, h) || probe.status() != 206 || !sameHTTPValidator(m, probe)) return false;
  auto cr = validateContentRange(probe.header("content-range"), 0);
  return cr && cr->end == 0 && cr->total == offset;
}

// The size of a regular file at path, or -1 when there is none (or something else). A link planted at the
// partial file's name is not a partial file: its target's size must not become an offset to append at.
std::int64_t regularFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

void removeQuietly(const std::string& path) {
  ::unlink(path.c_str());
}

// Opens path with flags (O_TRUNC empties it) and waits until the file's state is on disk, so that no crash
// can bring back older bytes.
qm::Status openAndSync(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return fail(pathError("sync", path, err));
  return ok();
}

// Failures to write the record only cost the next attempt its resume.
void writeMeta(const std::string& path, const partMeta& m) {
  (void)writeFileSynced(path, encodePartMeta(m), 0600);
}

// The file is flushed to disk before it is published. Starting the write-back of each window while later
// blocks still arrive lets the disk work alongside the network, so the final flush waits only for the tail
// instead of for the whole file (on a 1 GiB download this took a third off the time).
class WritebackPacer {
 public:
  static constexpr std::int64_t kWindow = 8 << 20;
  WritebackPacer(int fd, std::int64_t start) : fd_(fd), started_(start) {}
  void wrote(std::int64_t end) {
    if (end - started_ < kWindow) return;
    ::sync_file_range(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
    started_ = end;
  }

 private:
  int fd_;
  std::int64_t started_;
};

DownloadOutcome failed(Error e, std::shared_ptr<Progress> progress = nullptr) {
  return DownloadOutcome{std::nullopt, std::move(progress), std::move(e)};
}

}  // namespace

qm::Result<ContentRange> validateContentRange(std::string_view value, std::int64_t offset) {
  static const std::regex re("^bytes ([0-9]+)-([0-9]+)/([0-9]+)$");
  std::string v = trim(value);
  std::smatch m;
  std::int64_t start = 0, end = 0, total = 0;
  if (!std::regex_match(v, m, re) || !parseCount(m.str(1), start) || !parseCount(m.str(2), end) ||
      !parseCount(m.str(3), total) || start != offset || start > end || end >= total)
    return fail("http_invalid_content_range");
  return ContentRange{end, total};
}

bool validUnsatisfiedRange(std::string_view value, std::int64_t offset) {
  static const std::regex re("^bytes \\*/([0-9]+)$");
  std::string v = trim(value);
  if (v.empty()) return true;
  std::smatch m;
  std::int64_t total = 0;
  return std::regex_match(v, m, re) && parseCount(m.str(1), total) && total == offset;
}

DownloadOutcome DownloadToFile(const Context& ctx, const HTTPClient* clientIn, std::string_view urlIn,
                               std::string_view destIn, std::int64_t expectedSize, std::int64_t bytesPerSec,
                               std::shared_ptr<Progress> progress) {
  const HTTPClient defaultClient;
  const HTTPClient& client = clientIn ? *clientIn : defaultClient;
  const std::string url = trim(urlIn);
  const std::string dest = trim(destIn);
  if (url.empty()) return failed(Error("empty_url"));
  if (dest.empty()) return failed(Error("empty_dest_path"));
  if (auto st = makeDirs(dirName(dest), 0755); !st) return failed(st.error());

  const std::string part = dest + std::string(kPartSuffix);
  const std::string metaPath = dest + std::string(kPartMetaSuffix);
  partMeta meta{.url = url,
                .expected_size = expectedSize,
                .etag = {},
                .last_modified = {},
                .created_at = formatRFC3339(now())};

  std::int64_t offset = 0;
  if (std::int64_t size = regularFileSize(part); size >= 0) {
    auto text = readFile(metaPath);
    auto old = text ? decodePartMeta(*text) : qm::Result<partMeta>(std::unexpected(text.error()));
    if (!old || trim(old->url) != url || old->expected_size != expectedSize) {
      removeQuietly(part);
      removeQuietly(metaPath);
    } else {
      offset = size;
      if (!old->etag.empty()) meta.etag = old->etag;
      if (!old->last_modified.empty()) meta.last_modified = old->last_modified;
      if (!old->created_at.empty()) meta.created_at = old->created_at;
    }
  }
  if (offset > 0 && !meta.hasResumeValidator()) {
    meta.etag.clear();
    meta.last_modified.clear();
    offset = 0;
  }
  writeMeta(metaPath, meta);

  Headers headers = baseHeaders();
  if (offset > 0) {
    headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    headers.emplace_back("If-Range", meta.hasStrongETag() ? meta.etag : meta.last_modified);
  }
  HTTPStream resp(ctx, client);
  if (auto st = resp.Open("GET", url, headers); !st) return failed(st.error());
  const int status = resp.status();

  if (status == 404) return failed(Error("http_404"));
  if (status == 416) {
    if (offset > 0 && validUnsatisfiedRange(resp.header("content-range"), offset) &&
        remotePartComplete(ctx, client, url, meta, offset)) {
      if (auto e = ctx.err()) return failed(*e);
      if (regularFileSize(part) != offset) return failed(Error("http_416_partial_changed"));
      // The attempt that wrote these bytes may have been cut off before its flush.
      if (auto st = openAndSync(part, O_RDONLY); !st) return failed(st.error());
      if (auto st = filepermissions::PublishCompletedFile(part, dest); !st) return failed(st.error());
      removeQuietly(metaPath);
      if (!progress) progress = std::make_shared<Progress>();
      progress->Expected.store(offset);
      progress->Downloaded.store(offset);
      if (isZero(progress->Start.load())) progress->Start.store(now());
      return DownloadOutcome{Result{dest, offset}, progress, std::nullopt};
    }
    return failed(Error("http_416_unverified_partial"));
  }
  if (status < 200 || status > 299) return failed(errorf("http_{}", status));

  if (status == 200 && offset > 0) {
    meta.etag.clear();
    meta.last_modified.clear();
    offset = 0;
  }
  std::int64_t total = expectedSize;
  if (status == 200 && resp.contentLength() >= 0) total = resp.contentLength();
  std::int64_t rangeEnd = -1;
  if (status == 206) {
    if (offset == 0) return failed(Error("http_unexpected_partial_response"));
    auto cr = validateContentRange(resp.header("content-range"), offset);
    if (!cr) return failed(cr.error());
    if (!sameHTTPValidator(meta, resp)) return failed(Error("http_resume_validator_changed"));
    total = cr->total;
    rangeEnd = cr->end;
  }
  // Bytes that this answer does not continue go before the record names the answer's validators: a record
  // that vouched for another version's bytes would let a later attempt append to them.
  const bool append = status == 206 && offset > 0;
  if (!append && regularFileSize(part) > 0) {
    if (auto st = openAndSync(part, O_WRONLY | O_TRUNC); !st) return failed(st.error());
  }
  if (std::string v = resp.header("etag"); !v.empty()) meta.etag = v;
  if (std::string v = resp.header("last-modified"); !v.empty()) meta.last_modified = v;
  writeMeta(metaPath, meta);
  if (expectedSize > 0 && total == 0) return failed(Error("http_zero_length_response"));

  // Never through a link: whatever a link at the partial file's name points to is not ours to write.
  int fd = append ? ::open(part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                  : ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(pathError("open", part, errno));
  if (!append) offset = 0;
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  if (progress) {
    progress->beginTransfer(total);
  } else {
    progress = std::make_shared<Progress>();
    progress->Expected.store(total);
    progress->Start.store(now());
  }
  if (offset > 0) progress->Downloaded.store(offset);

  std::optional<TokenBucket> bucket;
  if (bytesPerSec > 0) bucket.emplace(bytesPerSec);
  WritebackPacer flusher(fd, offset);
  std::int64_t copied = 0;
  Progress& prog = *progress;
  auto sink = [&](const char* data, std::size_t n) -> qm::Status {
    while (n > 0) {
      std::size_t take = n;
      if (bucket) {
        take = bucket->Take(n, &ctx);
        if (auto e = ctx.err())
          return fail(Error::wrap(*e, fmt::format("GET {}: %w", quote(redactedURL(url)))));
      }
      // Counted as it arrives, before it reaches the file.
      prog.Downloaded.fetch_add(static_cast<std::int64_t>(take), std::memory_order_relaxed);
      for (std::size_t written = 0; written < take;) {
        ssize_t w = ::write(fd, data + written, take - written);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(pathError("write", part, errno));
        }
        written += static_cast<std::size_t>(w);
      }
      if (bucket) bucket->Spend(take);
      copied += static_cast<std::int64_t>(take);
      data += take;
      n -= take;
      flusher.wrote(offset + copied);
    }
    return ok();
  };
  if (auto st = resp.ReadBody(sink); !st) return failed(st.error(), progress);
  if (::fsync(fd) != 0) return failed(pathError("sync", part, errno), progress);
  int closeFd = fd;
  fd = -1;
  if (::close(closeFd) != 0) return failed(pathError("close", part, errno), progress);
  const std::int64_t received = offset + copied;

  if (status == 206 && (received != total || received != rangeEnd + 1))
    return failed(Error("http_incomplete_partial_response"), progress);
  const bool sizeOk = total < 0 || (total <= 0 && expectedSize <= 0) || total == received;
  if (!sizeOk)
    return failed(errorf("http_size_mismatch: received={} expected={}", received, total), progress);

  if (auto st = filepermissions::PublishCompletedFile(part, dest); !st) return failed(st.error(), progress);
  removeQuietly(metaPath);
  return DownloadOutcome{Result{dest, received}, progress, std::nullopt};
}

}  // namespace qm::download
