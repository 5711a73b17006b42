/*
 * Finds the files that make up a multi-volume archive and computes a digest over them. The match
 * functions split a file name into stem and digits; matchLeader accepts only a first part and
 * picks the naming scheme. collectVolumes then reads the source's folder, files the matching names
 * by number in a map and returns them in order, handing other ".rar" names to
 * collectClassicRARVolumes. Its result is in the order volumeSignature expects, as the position of
 * a volume goes into the digest.
 */
#include "archive/volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "archive/errors.h"
#include "archive/liveness.h"
#include "archive/tree_walk.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/sha256.h"
#include "base/text.h"

namespace qm::archive {
namespace {

enum class SetKind { PartRar, SevenZip };

// One name matched against a part pattern: the stem and the digits.
struct PartName {
  std::string stem;
  std::string digits;
};

// "(?i)^(.+)\.part([0-9]+)\.rar$"
std::optional<PartName> matchPartRar(std::string_view base) {
  // "Set.part01.RAR" loses its last four characters; the scan back over the digits stops at index
  // 8, and the five characters before that are ".part". The result is stem "Set" and digits "01",
  // both in their original case.
  std::string lower = toLower(base);
  if (!lower.ends_with(".rar")) return std::nullopt;
  std::string_view rest = std::string_view(base).substr(0, base.size() - 4);
  std::size_t d = rest.size();
  while (d > 0 && rest[d - 1] >= '0' && rest[d - 1] <= '9') --d;
  // At least one digit is required, and one character of stem before the five of ".part".
  if (d == rest.size() || d < 5 + 1) return std::nullopt;
  if (toLower(rest.substr(d - 5, 5)) != ".part") return std::nullopt;
  return PartName{std::string(rest.substr(0, d - 5)), std::string(rest.substr(d))};
}

// "(?i)^(.+\.7z)\.([0-9]+)$"
std::optional<PartName> matchSevenZipPart(std::string_view base) {
  // "a.7z.001" splits at its last dot into stem "a.7z" and digits "001". The stem keeps ".7z" and
  // needs at least four characters, so a bare ".7z.001" does not match.
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || !allDigits(base.substr(dot + 1))) return std::nullopt;
  std::string_view stem = base.substr(0, dot);
  if (stem.size() < 4 || toLower(stem.substr(stem.size() - 3)) != ".7z") return std::nullopt;
  return PartName{std::string(stem), std::string(base.substr(dot + 1))};
}

// "0*1"
bool firstNumber(std::string_view digits) {
  // Accepts "1", "01" and "001", but not "10" or "11".
  return !digits.empty() && digits.back() == '1' &&
         digits.substr(0, digits.size() - 1).find_first_not_of('0') == std::string_view::npos;
}

std::optional<std::pair<PartName, SetKind>> matchLeader(std::string_view base) {
  if (auto p = matchPartRar(base); p && firstNumber(p->digits)) return std::pair{*p, SetKind::PartRar};
  if (auto p = matchSevenZipPart(base); p && firstNumber(p->digits)) return std::pair{*p, SetKind::SevenZip};
  return std::nullopt;
}

// Needs no closedir here: readDirNames closes d on success and on failure.
Result<std::vector<std::string>> readNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(pathError("open", dir, errno));
  return readDirNames(d, dir);
}

// A non-empty regular file, looked at without following links.
bool usableVolume(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

bool volumeLeader(std::string_view path) {
  return matchLeader(baseName(path)).has_value();
}

bool volumePart(std::string_view path) {
  std::string base = baseName(path);
  return matchPartRar(base) || matchSevenZipPart(base);
}

Result<std::vector<std::string>> collectVolumes(const std::string& source) {
  std::string base = baseName(source);
  auto leader = matchLeader(base);
  if (!leader) {
    // No first part of a numbered set: only a ".rar" name can still have further volumes, and
    // those are found by the older scheme.
    std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && toLower(base.substr(dot)) == ".rar")
      return collectClassicRARVolumes(source);
    return std::vector<std::string>{source};
  }
  const auto& [first, kind] = *leader;
  std::string dir = dirName(source);
  auto names = readNames(dir);
  if (!names) return fail(names.error());
  std::map<int, std::string> byNumber;
  for (const auto& n : *names) {
    auto part = kind == SetKind::PartRar ? matchPartRar(n) : matchSevenZipPart(n);
    // Stems are compared without regard to case, so "SET.part2.rar" belongs to "set.part1.rar".
    if (!part || !equalFold(part->stem, first.stem)) continue;
    // One set uses one width: "x.part1.rar" beside "x.part02.rar" is refused rather than guessed
    // to be one set or two.
    if (part->digits.size() != first.digits.size()) return fail(ErrVolumeNamingConflict);
    // Any count of digits may stand in a name; a number too large for an int is just as far out of range.
    int number = 0;
    const std::string& digits = part->digits;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size() || number < 1 || number > MaxVolumes) {
      return fail(ErrVolumeCountLimit);
    }
    // With equal widths, the same number can only come twice from names that differ in case, which
    // a case-sensitive file system allows.
    if (!byNumber.emplace(number, joinPath(dir, n)).second) return fail(ErrVolumeDuplicate);
  }
  auto sameFile = [](const std::string& a, const std::string& b) {
    auto ca = absolutePath(a), cb = absolutePath(b);
    return ca && cb && *ca == *cb;
  };
  // The source itself must be the file found as number 1. contains comes before operator[], which
  // would otherwise insert an empty path and change the count used below.
  if (byNumber.empty() || !byNumber.contains(1) || !sameFile(byNumber[1], source)) {
    return fail(ErrVolumeSetInvalid);
  }
  std::vector<std::string> out;
  // The numbers must run from 1 without a gap. For parts 1, 2 and 4 the count is 3, the lookup of
  // 3 fails, and the result is ErrVolumeMissing.
  int count = static_cast<int>(byNumber.size());
  for (int i = 1; i <= count; ++i) {
    auto it = byNumber.find(i);
    if (it == byNumber.end()) return fail(ErrVolumeMissing);
    if (!usableVolume(it->second)) return fail(ErrVolumeInvalid);
    // The first entry keeps the caller's spelling of the path instead of the one joined from the
    // listing.
    out.push_back(i == 1 ? source : it->second);
  }
  return out;
}

// The source is the first volume and the rest are named .r00 to .r99, then .s00 and so on. With no
// such neighbours the result is the source alone.
Result<std::vector<std::string>> collectClassicRARVolumes(const std::string& source) {
  std::string base = baseName(source);
  std::size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string dir = dirName(source);
  auto names = readNames(dir);
  if (!names) return fail(names.error());
  std::map<int, std::string> byPosition;
  for (const auto& n : *names) {
    // "(?i)^(.+)\.([r-z])([0-9]{2})$"
    if (n.size() < 5 || n[n.size() - 4] != '.') continue;
    // Setting this bit turns an upper-case ASCII letter into lower case; the range check below
    // drops whatever is not r to z.
    char letter = static_cast<char>(n[n.size() - 3] | 0x20);
    std::string_view two = std::string_view(n).substr(n.size() - 2);
    if (letter < 'r' || letter > 'z' || !allDigits(two)) continue;
    if (!equalFold(n.substr(0, n.size() - 4), stem)) continue;
    // ".r00" gives 0, ".r99" gives 99 and ".s00" gives 100, so the numbering runs on across the
    // letters.
    int index = (two[0] - '0') * 10 + (two[1] - '0') + (letter - 'r') * 100;
    // The source takes one of the MaxVolumes places. With 128, index 126 (".s26") is the last one
    // accepted and ".s27" fails.
    if (index >= MaxVolumes - 1) return fail(ErrVolumeCountLimit);
    // Stored one higher because the source occupies position 0 of the result.
    if (!byPosition.emplace(index + 1, joinPath(dir, n)).second) return fail(ErrVolumeDuplicate);
  }
  std::vector<std::string> out{source};
  int count = static_cast<int>(byPosition.size());
  for (int i = 1; i <= count; ++i) {
    auto it = byPosition.find(i);
    if (it == byPosition.end()) return fail(ErrVolumeMissing);
    if (!usableVolume(it->second)) return fail(ErrVolumeInvalid);
    out.push_back(it->second);
  }
  return out;
}

// volumes must be in volume order, as the collect functions return them; another order gives
// another digest.
Result<std::string> volumeSignature(const Context& ctx, const std::vector<std::string>& volumes) {
  if (volumes.size() == 1) return std::string();
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (auto e = ctx.err()) return fail(*e);
    const std::string& path = volumes[i];
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(ErrVolumeInvalid);
    // The index counts from 0, so a first volume of 1024 bytes begins with "volume:0:size:1024"
    // and a zero byte. With the size in front, moving bytes from the end of one volume to the
    // start of the next changes the digest.
    h.update(fmt::format("volume:{}:size:{}", i, st.st_size));
    h.update(std::string_view("\0", 1));
    // O_NOFOLLOW repeats the link check at the open, since the path may have changed after the
    // lstat.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return fail(pathError("open", path, errno));
    FdSource file(fd.get(), path);
    ContextReader in(file, ctx);
    while (true) {
      auto r = in.read(buf.data(), buf.size());
      if (!r) return fail(r.error());
      if (*r == 0) break;
      h.update(buf.data(), *r);
    }
  }
  return h.hexDigest();
}

}  // namespace qm::archive
