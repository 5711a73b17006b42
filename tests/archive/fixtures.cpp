/*
 * Builds ZIP, TAR and gzip images in memory by appending header fields and zlib output to a
 * std::string, well-formed by default and with chosen fields falsified on request. The ZIP side
 * runs the members through one loop that fills the local part and the central directory side by
 * side, then closes with the end records. The TAR side starts from a 512-byte header block, which
 * is followed by data and padding; pax and long-name records are ordinary entries of a special
 * type. Callers join the TAR pieces themselves and put the end blocks last. Nothing is kept
 * between calls.
 */
#include "archive/fixtures.h"

#include <zlib.h>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace qm::archive::testing {
namespace {

// Little-endian, as ZIP wants it; the wider writers are built on this one. Bits above the low 16
// are dropped, so 0x10002 is written as 02 00.
void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// One deflate call over all of in; windowBits picks raw (-15) or gzip (15 + 16) framing.
std::string deflateWhole(const std::string& in, int level, int windowBits, int memLevel) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY);
  // The single deflate call has to finish the stream, so the buffer is sized for the worst case of
  // the whole input; total_out trims it afterwards.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string rawDeflate(const std::string& in) {
  return deflateWhole(in, 9, -15, 9);
}

// Deflates n zero bytes without holding them; also gives their CRC-32.
std::string deflateZeros(std::uint64_t n, std::uint32_t& crc) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // Input goes in 1 MiB at a time: 20 MiB takes 20 rounds, and the round that brings n to 0 asks
  // for Z_FINISH.
  std::string zeros(1 << 20, '\0'), out, buf(1 << 16, '\0');
  crc = 0;
  while (true) {
    std::size_t take = n < zeros.size() ? static_cast<std::size_t>(n) : zeros.size();
    n -= take;
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(take)));
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(take);
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer may mean that more output is waiting, so deflate runs again until it
    // leaves room. The last round must also reach Z_STREAM_END, or the stream would be cut short.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (n == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

// The zip64 end record, starting at the end of out, and its locator.
void putZip64End(std::string& out, std::uint64_t entries, std::uint64_t cdSize, std::uint64_t cdOffset) {
  // The locator has to point back at this record, so its offset is taken before anything is
  // appended.
  const std::uint64_t at = out.size();
  out += "PK\x06\x06";
  // The size of the record after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, entries);
  put64(out, entries);
  put64(out, cdSize);
  put64(out, cdOffset);
  out += "PK\x06\x07";
  put32(out, 0);
  put64(out, at);
  put32(out, 1);
}

void putEnd(std::string& out, std::uint32_t entries, std::uint32_t cdSize, std::uint32_t cdOffset) {
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, entries);
  put16(out, entries);
  put32(out, cdSize);
  put32(out, cdOffset);
  put16(out, 0);
}

}  // namespace

std::string buildZip(const std::vector<ZipMember>& members) {
  std::string out, cd;
  for (const auto& m : members) {
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    std::string body = m.deflate ? rawDeflate(m.data) : m.data;
    std::uint64_t size = m.data.size();
    // zeroBytes wins over data: it replaces body, size and CRC, and forces method 8 below even
    // when deflate is false.
    if (m.zeroBytes > 0) {
      body = deflateZeros(m.zeroBytes, crc);
      size = m.zeroBytes;
    }
    // Flipped before both headers are written, so they agree with each other and disagree with the
    // data.
    if (m.badCrc) crc ^= 0x1;
    bool deflated = m.deflate || m.zeroBytes > 0;
    auto offset = static_cast<std::uint32_t>(out.size());
    std::uint16_t method = deflated ? 8 : 0;
    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, 0x0800);  // UTF-8 names
    put16(out, method);
    put32(out, 0);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, static_cast<std::uint32_t>(size));
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += body;
    cd += "PK\x01\x02";
    // The high byte is the creator system, the low byte the format version: opsys 3 gives 0x0314.
    put16(cd, static_cast<std::uint32_t>(m.opsys) << 8 | 20);
    put16(cd, 20);
    put16(cd, 0x0800);
    put16(cd, method);
    put32(cd, 0);
    put32(cd, crc);
    put32(cd, static_cast<std::uint32_t>(body.size()));
    put32(cd, static_cast<std::uint32_t>(size));
    put16(cd, static_cast<std::uint32_t>(m.name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, m.externalAttrs);
    put32(cd, offset);
    cd += m.name;
  }
  auto cdOffset = static_cast<std::uint32_t>(out.size());
  out += cd;
  std::size_t n = members.size();
  // 0xffff in the end record is itself the mark for zip64, so 65535 members already need the
  // larger record while 65534 do not.
  bool zip64 = n >= 0xffff;
  if (zip64) {
    putZip64End(out, n, cd.size(), cdOffset);
  }
  putEnd(out, zip64 ? 0xffff : static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(cd.size()),
         cdOffset);
  return out;
}

std::string zip64WithDeclaredCount(std::uint64_t count) {
  std::string out;
  putZip64End(out, count, 0, 0);
  // All bits set in these fields sends a reader to the zip64 record for the real values.
  putEnd(out, 0xffff, 0xffffffff, 0xffffffff);
  return out;
}

std::string tarHeader(const TarMember& m) {
  std::string h(512, '\0');
  std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  std::int64_t size = m.sizeField ? *m.sizeField : static_cast<std::int64_t>(m.data.size());
  if (m.base256Size) {
    // Base-256 form: the top bit of the first byte marks it, and the value fills bytes 128 to 135,
    // lowest byte last. Octal has 11 digits here, so sizes from 8 GiB need this form.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    std::string oct = fmt::format("{:011o}", size);
    std::memcpy(h.data() + 124, oct.data(), 11);
  }
  if (!m.rawSize.empty())
    std::memcpy(h.data() + 124, m.rawSize.data(), std::min<std::size_t>(m.rawSize.size(), 12));
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = m.type;
  std::memcpy(h.data() + 157, m.linkName.data(), std::min<std::size_t>(m.linkName.size(), 100));
  // The literal is split because a zero escape followed directly by 00 would be read as one octal
  // escape, losing the version digits.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum counts its own eight bytes as spaces. It comes after the other fields, a raw size
  // included, so even a broken size has a matching checksum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

std::string tarEntry(const TarMember& m) {
  std::string out = tarHeader(m);
  out += m.data;
  // Padding follows the real data, not the declared size: 3 bytes get 509 more, 512 bytes get
  // none.
  out.append((512 - m.data.size() % 512) % 512, '\0');
  return out;
}

std::string paxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits. For path=ab the body has 9 bytes: 10 fails since 2 + 9 is
  // 11, and 11 fits.
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

std::string paxEntry(const std::string& records, char type) {
  return tarEntry({.name = "PaxHeader", .type = type, .data = records});
}

std::string gnuLongName(const std::string& name) {
  return tarEntry({.name = "././@LongLink", .type = 'L', .data = name + std::string(1, '\0')});
}

std::string tarEnd() {
  return std::string(1024, '\0');
}

std::string gzip(const std::string& data) {
  return deflateWhole(data, 6, 15 + 16, 8);
}

}  // namespace qm::archive::testing
