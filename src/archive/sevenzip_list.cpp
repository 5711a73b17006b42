#include "archive/sevenzip_list.h"

#include <fmt/format.h>
#include <charconv>
#include <unordered_map>

#include "archive/entry_name.h"
#include "base/text.h"

namespace qm::archive {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Splits at every occurrence of sep, as a plain split does (empty pieces kept).
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

Error recordError(std::int64_t record, std::string_view what) {
  return Error::withIdentity(ErrInvalidSevenZipListing,
                             fmt::format("{}: record={} {}", ErrInvalidSevenZipListing.text, record, what));
}

// Missing, empty or "-": the entry is not of this kind.
bool absentFlag(const std::unordered_map<std::string_view, std::string_view>& f, std::string_view key) {
  auto it = f.find(key);
  return it == f.end() || it->second.empty() || it->second == "-";
}

bool specialModeLetter(char c) {
  return c == 'l' || c == 'c' || c == 'b' || c == 'p' || c == 's';
}

std::optional<std::uint32_t> parseCrc(std::string_view v) {
  if (v.size() != 8) return std::nullopt;
  std::uint32_t crc = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), crc, 16);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return crc;
}

}  // namespace

Result<std::vector<SevenZipEntry>> parseSevenZipList(std::string_view output, const Limits& given,
                                                     bool multiVolume) {
  const Limits limits = given.withDefaults();
  if (output.empty() || output.size() > MaxSevenZipListingBytes ||
      output.find('\0') != std::string_view::npos || !validUtf8(output)) {
    return fail(ErrInvalidSevenZipListing);
  }
  std::string text;
  text.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text.push_back(output[i]);
  }
  auto records = splitAll(trimSpace(text), "\n\n");
  if (static_cast<std::int64_t>(records.size()) > limits.MaxEntries ||
      static_cast<std::int64_t>(records.size()) > MaxSevenZipRecords) {
    return fail(ErrTooManyEntries);
  }

  std::vector<SevenZipEntry> entries;
  entries.reserve(records.size());
  std::int64_t fileBytes = 0;
  std::int64_t number = 0;
  for (std::string_view record : records) {
    ++number;
    std::unordered_map<std::string_view, std::string_view> fields;
    for (std::string_view line : splitAll(record, "\n")) {
      std::size_t cut = line.find(" =");
      if (cut == std::string_view::npos) return fail(recordError(number, "malformed_field"));
      std::string_view key = line.substr(0, cut);
      std::string_view rest = line.substr(cut + 2);
      if (key.empty() || trimSpace(key) != key || (!rest.empty() && rest[0] != ' ' && rest[0] != '\t')) {
        return fail(recordError(number, "malformed_field"));
      }
      std::string_view value = rest.empty() ? rest : rest.substr(1);
      if (!fields.emplace(key, value).second) return fail(recordError(number, "duplicate_field"));
    }
    auto field = [&](std::string_view key) -> std::optional<std::string_view> {
      auto it = fields.find(key);
      if (it == fields.end()) return std::nullopt;
      return it->second;
    };

    auto path = field("Path");
    if (!path || path->empty() || path->front() == '-' || path->front() == '@') return fail(ErrUnsafePath);
    if (auto ok = validName(*path); !ok) return fail(ok.error());

    if (field("Encrypted") != "-") return fail(ErrEncryptedUnsupported);
    for (std::string_view key : {"Symbolic Link", "Hard Link", "Copy Link", "Reparse", "Anti",
                                 "Alternate Stream", "Is Alt Stream"}) {
      if (!absentFlag(fields, key)) return fail(ErrSpecialEntry);
    }
    for (std::string_view key : {"Split Before", "Split After"}) {
      if (!absentFlag(fields, key) && !(multiVolume && field(key) == "+")) return fail(ErrSpecialEntry);
    }

    auto attributes = field("Attributes");
    std::vector<std::string_view> attrWords =
        attributes ? words(*attributes) : std::vector<std::string_view>{};
    // A value of blanks alone has no first word and carries no attributes.
    if (!attrWords.empty() && attrWords.front().find('L') != std::string_view::npos) {
      return fail(ErrSpecialEntry);
    }
    if (auto mode = field("Mode"); mode && !mode->empty() && specialModeLetter(mode->front())) {
      return fail(ErrSpecialEntry);
    }
    if (!attributes) return fail(ErrInvalidSevenZipListing);
    for (std::string_view w : attrWords) {
      if (w.size() == 10 && specialModeLetter(w.front())) return fail(ErrSpecialEntry);
    }

    SevenZipEntry entry;
    entry.name = std::string(*path);
    auto folder = field("Folder");
    entry.dir = attributes->starts_with("D") || folder == "+";
    if (folder && !folder->empty() && *folder != (entry.dir ? "+" : "-")) {
      return fail(ErrInvalidSevenZipListing);
    }

    auto size = field("Size");
    if (!size || size->empty() || size->find_first_not_of("0123456789") != std::string_view::npos) {
      return fail(ErrInvalidSevenZipListing);
    }
    auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), entry.size);
    if (ec != std::errc() || end != size->data() + size->size()) return fail(ErrInvalidSevenZipListing);
    if (entry.dir && entry.size != 0) return fail(ErrDirectoryWithData);
    if (entry.size > limits.MaxFileBytes || entry.size > limits.MaxTotalBytes - fileBytes) {
      return fail(ErrUncompressedLimit);
    }
    if (!entry.dir) {
      fileBytes += entry.size;
      if (auto crc = field("CRC")) entry.crc = parseCrc(*crc);
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return fail(ErrInvalidSevenZipListing);
  return entries;
}

}  // namespace qm::archive
