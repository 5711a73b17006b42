#include "archive/tar_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "archive/errors.h"

namespace qm::archive {
namespace {

constexpr std::size_t kBlock = 512;
// Long names and pax records are held in memory; more than this is no real archive.
constexpr std::int64_t kMaxSpecial = 1 << 20;

std::string cstr(const std::string& b, std::size_t at, std::size_t len) {
  std::string_view v(b.data() + at, len);
  return std::string(v.substr(0, v.find('\0')));
}

Result<std::int64_t> parseNumber(const std::string& b, std::size_t at, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  if ((p[0] & 0x80) != 0) {
    // Base-256, two's complement, for values octal cannot hold.
    unsigned char inv = (p[0] & 0x40) != 0 ? 0xff : 0;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < len; ++i) {
      unsigned char c = p[i] ^ inv;
      if (i == 0) c &= 0x7f;
      if ((x >> 56) != 0) return fail(ErrTarHeader);
      x = x << 8 | c;
    }
    if ((x >> 63) != 0) return fail(ErrTarHeader);
    return inv != 0 ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
  }
  std::string_view v(b.data() + at, len);
  auto isPad = [](char c) { return c == ' ' || c == '\0'; };
  while (!v.empty() && isPad(v.front())) v.remove_prefix(1);
  while (!v.empty() && isPad(v.back())) v.remove_suffix(1);
  std::int64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '7' || x > (INT64_MAX >> 3)) return fail(ErrTarHeader);
    x = x * 8 + (c - '0');
  }
  return x;
}

bool checksumOk(const std::string& b) {
  auto stored = parseNumber(b, 148, 8);
  if (!stored) return false;
  std::int64_t unsignedSum = 0, signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || *stored == signedSum;
}

// "<length> <key>=<value>\n" records; only the keys this reader uses are kept.
Result<std::map<std::string, std::string>> parsePax(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == 0 || sp == std::string_view::npos || sp > 19) return fail(ErrTarHeader);
    std::uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return fail(ErrTarHeader);
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return fail(ErrTarHeader);
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    std::size_t eq = rec.find('=');
    if (eq == 0 || eq == std::string_view::npos) return fail(ErrTarHeader);
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key.find('\0') != std::string_view::npos) return fail(ErrTarHeader);
    out[std::string(key)] = std::string(value);
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> TarReader::readBlock() {
  std::string b(kBlock, '\0');
  auto r = readSource(in_, b.data(), kBlock);
  if (!r) return fail(r.error());
  if (*r == 0) return std::optional<std::string>();
  if (*r < kBlock) return fail(ErrUnexpectedEOF);
  return std::optional<std::string>(std::move(b));
}

Result<std::string> TarReader::readSpecial(std::int64_t size) {
  if (size < 0 || size > kMaxSpecial) return fail(ErrTarHeader);
  std::string data(static_cast<std::size_t>(size), '\0');
  auto r = readSource(in_, data.data(), data.size());
  if (!r) return fail(r.error());
  if (*r < data.size()) return fail(ErrUnexpectedEOF);
  std::uint64_t pad = (kBlock - static_cast<std::uint64_t>(size) % kBlock) % kBlock;
  if (auto s = in_.skip(pad); !s) return fail(s.error());
  return data;
}

Result<std::optional<TarHeader>> TarReader::next() {
  if (ended_) return std::optional<TarHeader>();
  if (auto s = in_.skip(remaining_ + padding_); !s) return fail(s.error());
  remaining_ = padding_ = 0;

  std::optional<std::map<std::string, std::string>> pax;
  std::optional<std::string> longName;
  while (true) {
    auto blk = readBlock();
    if (!blk) return fail(blk.error());
    if (!*blk) {
      ended_ = true;
      return std::optional<TarHeader>();
    }
    const std::string& b = **blk;
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; })) {
      // The end is two zero blocks; the end of the stream after the first counts too.
      auto second = readBlock();
      if (!second) return fail(second.error());
      if (*second && !std::all_of((*second)->begin(), (*second)->end(), [](char c) { return c == '\0'; })) {
        return fail(ErrTarHeader);
      }
      ended_ = true;
      return std::optional<TarHeader>();
    }
    if (!checksumOk(b)) return fail(ErrTarHeader);

    TarHeader h;
    h.type = b[156];
    h.name = cstr(b, 0, 100);
    bool ustar = b.compare(257, 6, std::string("ustar\0", 6)) == 0;
    if (ustar) {
      std::string prefix = cstr(b, 345, 155);
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    auto size = parseNumber(b, 124, 12);
    if (!size) return fail(size.error());
    h.size = *size;

    if (h.type == 'x') {
      auto data = readSpecial(h.size);
      if (!data) return fail(data.error());
      auto recs = parsePax(*data);
      if (!recs) return fail(recs.error());
      pax = std::move(*recs);
      continue;
    }
    if (h.type == 'L' || h.type == 'K') {
      auto data = readSpecial(h.size);
      if (!data) return fail(data.error());
      if (h.type == 'L') longName = std::string(data->data(), std::min(data->size(), data->find('\0')));
      continue;
    }
    if (h.type != 'g' && pax) {
      for (const auto& [k, v] : *pax) {
        if (k == "path") {
          if (v.find('\0') != std::string::npos) return fail(ErrTarHeader);
          h.name = v;
        } else if (k == "size") {
          // Decimal digits only, and no more than a signed 64-bit size holds: anything else is a damaged
          // header, never a reason to stop the process.
          std::int64_t size = 0;
          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
          if (v.empty() || v.front() < '0' || v.front() > '9' || ec != std::errc() ||
              end != v.data() + v.size()) {
            return fail(ErrTarHeader);
          }
          h.size = size;
        } else if (k.starts_with("GNU.sparse.")) {
          h.sparse = true;
        }
      }
    }
    if (longName) h.name = *longName;
    // A NUL type byte is a regular file in the old formats, except with a name that ends in "/": writers
    // before ustar marked folders only by that slash, and no file can carry such a name.
    if (h.type == '\0') h.type = h.name.ends_with('/') ? '5' : '0';
    if (h.size < 0) return fail(ErrTarHeader);
    // Links, devices, folders and fifos carry no data whatever their size field says.
    bool headerOnly =
        h.type == '1' || h.type == '2' || h.type == '3' || h.type == '4' || h.type == '5' || h.type == '6';
    remaining_ = headerOnly ? 0 : static_cast<std::uint64_t>(h.size);
    padding_ = (kBlock - remaining_ % kBlock) % kBlock;
    return std::optional<TarHeader>(std::move(h));
  }
}

Result<std::size_t> TarReader::read(char* buf, std::size_t n) {
  if (remaining_ == 0) return 0;
  if (n > remaining_) n = static_cast<std::size_t>(remaining_);
  auto r = in_.read(buf, n);
  if (!r) return fail(r.error());
  if (*r == 0) return fail(ErrUnexpectedEOF);
  remaining_ -= *r;
  return *r;
}

}  // namespace qm::archive
