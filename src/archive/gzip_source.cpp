/*
 * Inflates a gzip stream on demand, joining consecutive members into one output. read drives zlib
 * over a buffer that refill tops up from the wrapped source, and flags carry the state between
 * calls: input exhausted, member finished, everything finished. The wrapped source is held by
 * reference and must outlive the object.
 */
#include "archive/gzip_source.h"

#include <zlib.h>
#include <climits>
#include <cstring>
#include <string>

#include "archive/errors.h"

namespace qm::archive {

// Must stay at one address after inflateInit2, because zlib's inflate state points back to the
// z_stream.
struct GzipSource::Impl {
  ByteSource& in;
  z_stream zs{};
  std::vector<unsigned char> buf = std::vector<unsigned char>(1 << 17);
  bool inputEnded = false;
  bool memberEnded = false;
  bool done = false;
  explicit Impl(ByteSource& i) : in(i) {}

  // Keeps the unread input at the front of the buffer and reads more behind it.
  Status refill() {
    std::size_t keep = zs.avail_in;
    if (keep > 0 && zs.next_in != buf.data()) std::memmove(buf.data(), zs.next_in, keep);
    // Needs free room behind the kept bytes, as a request for 0 bytes would look like the end of
    // input. read calls refill with at most one byte left.
    auto r = in.read(reinterpret_cast<char*>(buf.data()) + keep, buf.size() - keep);
    if (!r) return fail(r.error());
    zs.next_in = buf.data();
    zs.avail_in = static_cast<uInt>(keep + *r);
    if (*r == 0) inputEnded = true;
    return ok();
  }
};

GzipSource::GzipSource(ByteSource& in) : impl_(std::make_unique<Impl>(in)) {
  // 15 window bits plus 16: a gzip wrapper only, never a raw or zlib stream.
  inflateInit2(&impl_->zs, 15 + 16);
}

GzipSource::~GzipSource() {
  inflateEnd(&impl_->zs);
}

Result<std::size_t> GzipSource::read(char* out, std::size_t n) {
  Impl& s = *impl_;
  if (s.done || n == 0) return 0;
  if (n > UINT_MAX) n = UINT_MAX;
  while (true) {
    if (s.memberEnded) {
      // Another member follows only when its magic does; anything else is trailing data.
      while (s.zs.avail_in < 2 && !s.inputEnded) {
        if (auto r = s.refill(); !r) return fail(r.error());
      }
      if (s.zs.avail_in < 2 || s.zs.next_in[0] != 0x1f || s.zs.next_in[1] != 0x8b) {
        s.done = true;
        return 0;
      }
      inflateReset(&s.zs);
      s.memberEnded = false;
    }
    if (s.zs.avail_in == 0 && !s.inputEnded) {
      if (auto r = s.refill(); !r) return fail(r.error());
    }
    s.zs.next_out = reinterpret_cast<unsigned char*>(out);
    s.zs.avail_out = static_cast<uInt>(n);
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    std::size_t got = n - s.zs.avail_out;
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
      // A member that ends without output must not return 0, which would read as the end of the
      // whole stream.
      if (got > 0) return got;
      continue;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && got > 0)) {
      if (got > 0) return got;
      continue;
    }
    // The input ran out inside a member, so the stream is truncated. An empty source ends here
    // too.
    if (rc == Z_BUF_ERROR && s.inputEnded) return fail(Error::wrap(ErrUnexpectedEOF, "gzip: %w"));
    if (rc == Z_BUF_ERROR) continue;
    return fail(std::string("gzip: ") + (s.zs.msg != nullptr ? s.zs.msg : "invalid data"));
  }
}

}  // namespace qm::archive
