/*
 * Turns one FileSpec into an HTTP answer: it settles size and ETag by the kind of source, checks
 * If-Range, lets parseRange pick the bytes, then sets either a finished empty body or a provider.
 * The httplib server calls that provider later with offsets counted from the start of the chosen
 * range. The provider therefore keeps its own copy of the spec and its own file stream. It takes
 * the server mutex only while it waits for its throttling deadline, so reads and writes run
 * unlocked.
 */
#include "files.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/text.h"

namespace qm::fakeserver {

namespace {

// Caps one provider call, so the cut-off and throttle checks run again at least every 32768 bytes.
constexpr std::size_t kChunk = 32 * 1024;

struct Range {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against size. nullopt: no usable single range (serve the whole file);
// a range with length -1: unsatisfiable.
std::optional<Range> parseRange(const std::string& header, std::int64_t size) {
  if (!hasPrefix(header, "bytes=")) return std::nullopt;
  std::string spec = trim(header.substr(6));
  // A list of ranges is answered with the whole file and status 200, not with a multipart body.
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto num = [](const std::string& t, std::int64_t& out) {
    // Eighteen digits fit into int64 whatever their value, so stoll cannot throw; signs and inner
    // spaces are refused too.
    if (t.empty() || t.size() > 18 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    out = std::stoll(t);
    return true;
  };
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::int64_t first = 0, last = 0;
  // Suffix form: "bytes=-500" of 200 bytes is clamped to 200 and starts at 0.
  if (a.empty()) {
    if (!num(b, last) || last == 0) return Range{0, -1};
    std::int64_t n = std::min(last, size);
    return Range{size - n, n};
  }
  if (!num(a, first)) return std::nullopt;
  if (first >= size) return Range{0, -1};
  if (b.empty()) return Range{first, size - first};
  if (!num(b, last) || last < first) return std::nullopt;
  // The end is inclusive and clamped: "bytes=900-2000" of 1000 bytes gives 999 - 900 + 1 = 100.
  return Range{first, std::min(last, size - 1) - first + 1};
}

}  // namespace

int prepareFile(FakeServer::Impl& s, const FileSpec& spec, const httplib::Request& req,
                httplib::Response& res) {
  // Ranges are decided here; httplib would otherwise cut the body a second time.
  const_cast<httplib::Request&>(req).ranges.clear();
  // A scripted status wins over everything below: no file is looked at and no ETag is sent.
  if (spec.status != 0) {
    res.set_content("", "text/plain");
    return spec.status;
  }
  // The caller's spec may be replaced by a later scenario once the lock is released, so the
  // provider reads this copy.
  auto shared = std::make_shared<FileSpec>(spec);
  std::int64_t size = spec.size;
  std::string etag = spec.etag;
  if (spec.kind == FileSpec::Kind::Path) {
    struct stat st {};
    // Asked anew for each request, so size and ETag follow changes on disk.
    if (::stat(spec.path.c_str(), &st) != 0) {
      res.set_content("", "text/plain");
      return 404;
    }
    size = st.st_size;
    shared->size = size;
    if (etag.empty()) {
      etag = fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(size),
                         static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    }
  } else if (etag.empty() && spec.kind == FileSpec::Kind::Content) {
    etag = "\"" + sha256Hex(spec.content).substr(0, 16) + "\"";
  } else if (etag.empty()) {
    etag = fmt::format("\"gen-{:x}-{:x}\"", spec.seed, static_cast<std::uint64_t>(size));
  }
  res.set_header("ETag", etag);
  res.set_header("Accept-Ranges", "bytes");

  Range range{0, size};
  int status = 200;
  std::string rangeHeader = req.get_header_value("Range");
  std::string ifRange = req.get_header_value("If-Range");
  // If-Range is compared as plain text with the ETag; a date never matches and yields the full
  // file.
  if (!rangeHeader.empty() && (ifRange.empty() || ifRange == etag)) {
    if (auto r = parseRange(rangeHeader, size)) {
      if (r->length < 0) {
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        res.set_content("", "text/plain");
        return 416;
      }
      range = *r;
      status = 206;
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", r->start, r->start + r->length - 1, size));
    }
  }
  if (range.length == 0) {
    res.set_content("", "application/octet-stream");
    return status;
  }

  FakeServer::Impl* impl = &s;
  const auto start = std::chrono::steady_clock::now();
  auto file = std::make_shared<std::ifstream>();
  res.set_content_provider(
      static_cast<std::size_t>(range.length), "application/octet-stream",
      [shared, impl, range, start, file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const FileSpec& f = *shared;
        std::size_t n = std::min(length, kChunk);
        // Counts bytes of this body, not the file position. With failAfter 40000 the calls may
        // send 32768, then 7232 bytes, and the next returns false, which drops the connection.
        if (f.failAfter >= 0) {
          if (static_cast<std::int64_t>(offset) >= f.failAfter) return false;
          n = std::min<std::size_t>(
              n, static_cast<std::size_t>(f.failAfter - static_cast<std::int64_t>(offset)));
        }
        if (f.rateBps > 0) {
          // Hold the body back so that offset + n bytes take (offset + n) / rate seconds in all.
          auto due = start +
                     std::chrono::microseconds((static_cast<std::int64_t>(offset + n) * 1000000) / f.rateBps);
          std::unique_lock lock(impl->mu);
          if (impl->cv.wait_until(lock, due, [&] { return impl->stopping; })) return false;
        }
        const std::uint64_t at = static_cast<std::uint64_t>(range.start) + offset;
        std::string buf(n, '\0');
        switch (f.kind) {
          case FileSpec::Kind::Content:
            buf = f.content.substr(at, n);
            break;
          case FileSpec::Kind::Generated:
            for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(generatedByte(f.seed, at + i));
            break;
          case FileSpec::Kind::Path:
            if (!file->is_open()) file->open(f.path, std::ios::binary);
            file->seekg(static_cast<std::streamoff>(at));
            file->read(buf.data(), static_cast<std::streamsize>(n));
            // A short read means the file shrank after stat; the announced length can no longer be
            // met, so the transfer is aborted.
            if (file->gcount() != static_cast<std::streamsize>(n)) return false;
            break;
        }
        return sink.write(buf.data(), buf.size());
      });
  return status;
}

}  // namespace qm::fakeserver
