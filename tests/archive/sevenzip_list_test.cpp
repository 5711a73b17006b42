/*
 * Checks how parseSevenZipList turns the text of a 7-Zip listing into entries, and which error it
 * gives for text it refuses. The listings are built in memory, mostly by a helper that starts from
 * one valid record and changes single fields, so a refusal can be traced to that change. One test
 * reads the accepted fields back, a table pairs listings with the expected error, and the last
 * test goes to the limits on record count and listing size.
 */
#include <gtest/gtest.h>

#include "archive/sevenzip_list.h"

namespace qm::archive {
namespace {

// A record as 7-Zip prints it for a plain file, with one field replaced, added (value given) or removed
// (value nullptr).
std::string record(std::vector<std::pair<std::string, const char*>> changes = {}) {
  // A vector keeps the fields in printed order. The defaults make a record that is accepted on its
  // own, which the table below relies on.
  std::vector<std::pair<std::string, std::string>> fields = {{"Path", "dir/a.txt"},
                                                             {"Size", "6"},
                                                             {"Packed Size", "10"},
                                                             {"Modified", "2026-12-17 10:50:03"},
                                                             {"Attributes", "A -rw-r--r--"},
                                                             {"CRC", "363A3020"},
                                                             {"Encrypted", "-"},
                                                             {"Method", "LZMA2:12"}};
  // Changes apply in turn, and a key that exists is replaced where it stands. So this helper
  // cannot produce a duplicate key; the case for that appends a second "Size" line to the finished
  // text.
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    // Removing a key that is not there does nothing.
    if (value == nullptr) {
      if (it != fields.end()) fields.erase(it);
    } else if (it != fields.end()) {
      it->second = value;
    } else {
      fields.emplace_back(key, value);
    }
  }
  std::string out;
  // The record ends in a single line end with no blank line after it. Text appended directly
  // therefore still belongs to this record, while one more "\n" starts the next.
  for (const auto& [key, value] : fields) out += key + " = " + value + "\n";
  return out;
}

TEST(SevenZipList, ListingOfTheRealProgram) {
  // Folders, an empty file without CRC, a file with one; CR LF line ends and blank lines around the whole.
  std::string listing =
      "\r\n"
      "Path = d\r\nSize = 0\r\nPacked Size = 0\r\nAttributes = D drwxr-xr-x\r\nCRC = \r\nEncrypted = "
      "-\r\n\r\n"
      "Path = d/empty\r\nSize = 0\r\nAttributes = A -rw-r--r--\r\nCRC = \r\nEncrypted = -\r\n\r\n"
      "Path = d/sub\r\nSize = 0\r\nAttributes = \r\nFolder = +\r\nEncrypted = -\r\n\r\n" +
      record() + "\n\n";
  // The first three records end their lines in CR LF and the one from record() in LF alone, so
  // both forms are read within one listing.
  auto r = parseSevenZipList(listing, {}, false);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_TRUE((*r)[0].dir);
  // Size 0 and an empty CRC do not make a folder; this entry has neither the "D" attribute nor
  // "Folder = +".
  EXPECT_FALSE((*r)[1].dir);
  EXPECT_FALSE((*r)[1].crc);
  EXPECT_TRUE((*r)[2].dir);  // no "D" attribute, but "Folder = +"
  EXPECT_EQ((*r)[3].name, "dir/a.txt");
  EXPECT_EQ((*r)[3].size, 6);
  EXPECT_EQ((*r)[3].crc, 0x363A3020u);

  // A sum of another kind (as RAR5 lists) or a CRC that is no CRC-32 leaves the entry without one.
  for (const char* crc : {"", "12345", "zz3A3020", "363A30201"}) {
    // The CRC values are empty, too short with five digits, not hexadecimal, and too long with
    // nine digits. Each is dropped without failing the listing.
    auto other = parseSevenZipList(record({{"CRC", crc}, {"Checksum", "BLAKE2sp ab12"}}), {}, false);
    ASSERT_TRUE(other) << crc;
    EXPECT_FALSE(other->front().crc) << crc;
  }
}

// Some cases come in pairs around a limit. A file of 17179869184 bytes passes and one of
// 17179869185 does not; with a second file of 8589934592 the total of 25769803776 still passes,
// and one byte more fails. Size 9223372036854775807 is a valid number refused by the limit, while
// 9223372036854775808 no longer fits a signed 64-bit integer and makes the listing invalid.
TEST(SevenZipList, RulesOfTheListing) {
  struct Case {
    const char* name;
    std::string listing;
    // Passed on as the last argument: true for a set of volumes, where "Split Before" and "Split
    // After" may be "+". Any other case uses false unless it tests those fields.
    bool multi;
    const Sentinel* want;  // nullptr: accepted
    // When given, the whole error text must match, including the record number, which counts from
    // 1.
    const char* text = nullptr;
  } cases[] = {
      {"empty output", "", false, &ErrInvalidSevenZipListing},
      {"only blanks", " \n\n ", false, &ErrInvalidSevenZipListing},
      {"NUL byte", record() + std::string(1, '\0'), false, &ErrInvalidSevenZipListing},
      {"invalid UTF-8", record({{"Path", "caf\xe9"}}), false, &ErrInvalidSevenZipListing},
      {"UTF-8 name", record({{"Path", "café/ü.txt"}}), false, nullptr},
      {"no blank before =", record() + "Bad= 1\n", false, &ErrInvalidSevenZipListing,
       "archive_invalid_7zip_listing: record=1 malformed_field"},
      {"line without =", record() + "\n\n" + record() + "junk\n", false, &ErrInvalidSevenZipListing,
       "archive_invalid_7zip_listing: record=2 malformed_field"},
      {"key padded", record() + " Pad = 1\n", false, &ErrInvalidSevenZipListing,
       "archive_invalid_7zip_listing: record=1 malformed_field"},
      {"empty key", record() + " = 1\n", false, &ErrInvalidSevenZipListing,
       "archive_invalid_7zip_listing: record=1 malformed_field"},
      {"no blank after =", record() + "Key =1\n", false, &ErrInvalidSevenZipListing,
       "archive_invalid_7zip_listing: record=1 malformed_field"},
      {"three line ends between records", record() + "\n\n" + record({{"Path", "b"}}), false,
       &ErrInvalidSevenZipListing, "archive_invalid_7zip_listing: record=2 malformed_field"},
      {"line ending in \" =\" is an empty value", record() + "Comment =", false, nullptr},
      {"duplicate key", record() + "Size = 6\n", false, &ErrInvalidSevenZipListing,
       "archive_invalid_7zip_listing: record=1 duplicate_field"},
      {"no Path", record({{"Path", nullptr}}), false, &ErrUnsafePath},
      {"empty Path", record({{"Path", ""}}), false, &ErrUnsafePath},
      {"Path taken for an option", record({{"Path", "-so"}}), false, &ErrUnsafePath},
      {"Path taken for a list file", record({{"Path", "@list"}}), false, &ErrUnsafePath},
      {"Path with backslash", record({{"Path", "a\\b"}}), false, &ErrUnsafePath},
      {"Path leaving the folder", record({{"Path", "../a"}}), false, &ErrUnsafePath},
      {"absolute Path", record({{"Path", "/etc/passwd"}}), false, &ErrUnsafePath},
      {"encrypted", record({{"Encrypted", "+"}}), false, &ErrEncryptedUnsupported},
      {"no Encrypted", record({{"Encrypted", nullptr}}), false, &ErrEncryptedUnsupported},
      {"empty Encrypted", record({{"Encrypted", ""}}), false, &ErrEncryptedUnsupported},
      {"symbolic link", record({{"Symbolic Link", "/etc"}}), false, &ErrSpecialEntry},
      {"hard link", record({{"Hard Link", "x"}}), false, &ErrSpecialEntry},
      {"empty link fields", record({{"Symbolic Link", ""}, {"Hard Link", "-"}}), false, nullptr},
      {"anti item", record({{"Anti", "+"}}), false, &ErrSpecialEntry},
      {"alternate stream", record({{"Alternate Stream", "+"}}), false, &ErrSpecialEntry},
      {"reparse", record({{"Reparse", "x"}}), false, &ErrSpecialEntry},
      {"split in a single archive", record({{"Split After", "+"}}), false, &ErrSpecialEntry},
      {"split in a set", record({{"Split After", "+"}, {"Split Before", "+"}}), true, nullptr},
      {"split value other than +", record({{"Split After", "yes"}}), true, &ErrSpecialEntry},
      {"link attribute", record({{"Attributes", "AL -rw-r--r--"}}), false, &ErrSpecialEntry},
      {"link mode word", record({{"Attributes", "A lrwxrwxrwx"}}), false, &ErrSpecialEntry},
      {"device mode word", record({{"Attributes", "A crw-r--r--"}}), false, &ErrSpecialEntry},
      {"pipe Mode", record({{"Mode", "prw-r--r--"}}), false, &ErrSpecialEntry},
      {"socket mode word", record({{"Attributes", "A srwxr-xr-x"}}), false, &ErrSpecialEntry},
      {"blank Attributes", record({{"Attributes", "   "}}), false, nullptr},
      {"no Attributes", record({{"Attributes", nullptr}}), false, &ErrInvalidSevenZipListing},
      {"folder attribute but file flag",
       record({{"Attributes", "D drwxr-xr-x"}, {"Size", "0"}, {"Folder", "-"}}), false,
       &ErrInvalidSevenZipListing},
      {"odd Folder value", record({{"Folder", "yes"}}), false, &ErrInvalidSevenZipListing},
      {"folder with data", record({{"Folder", "+"}, {"Size", "1"}}), false, &ErrDirectoryWithData},
      {"no Size", record({{"Size", nullptr}}), false, &ErrInvalidSevenZipListing},
      {"negative Size", record({{"Size", "-1"}}), false, &ErrInvalidSevenZipListing},
      {"signed Size", record({{"Size", "+6"}}), false, &ErrInvalidSevenZipListing},
      {"Size beyond 64 bits", record({{"Size", "9223372036854775808"}}), false, &ErrInvalidSevenZipListing},
      {"Size of 40 digits", record({{"Size", std::string(40, '9').c_str()}}), false,
       &ErrInvalidSevenZipListing},
      {"Size at the largest", record({{"Size", "9223372036854775807"}}), false, &ErrUncompressedLimit},
      {"CRC beyond 32 bits", record({{"CRC", "FFFFFFFFFFFFFFFFFFFF"}}), false, nullptr},
      {"Size beyond the file limit", record({{"Size", "17179869185"}}), false, &ErrUncompressedLimit},
      {"sizes beyond the total limit",
       record({{"Size", "17179869184"}}) + "\n" + record({{"Path", "b"}, {"Size", "8589934593"}}), false,
       &ErrUncompressedLimit},
      {"sizes at the total limit",
       record({{"Size", "17179869184"}}) + "\n" + record({{"Path", "b"}, {"Size", "8589934592"}}), false,
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseSevenZipList(c.listing, {}, c.multi);
    if (!c.want) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // A wrongly accepted listing ends the whole test here, because the lines below need an error
    // to read.
    ASSERT_FALSE(r) << c.name;
    // Compares the kind of error and not its text, so details such as the record number do not
    // matter here.
    EXPECT_TRUE(is(r.error(), *c.want)) << c.name << ": " << r.error().text();
    if (c.text) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

TEST(SevenZipList, RecordAndSizeBounds) {
  auto many = [](int n) {
    std::string out;
    // Each record gets its own path, f0, f1 and so on, so that a repeated name cannot be the
    // reason for a refusal. The added "\n" is the blank line between records.
    for (int i = 0; i < n; ++i) out += record({{"Path", ("f" + std::to_string(i)).c_str()}}) + "\n";
    return out;
  };
  // Exactly 2048 records pass with the default limits; the next call adds one more.
  EXPECT_TRUE(parseSevenZipList(many(2048), {}, false));
  // 2048 records at most, even when the entry limit allows more; the entry limit below that counts too.
  auto over = parseSevenZipList(many(2049), Limits{.MaxEntries = 100000}, false);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), ErrTooManyEntries));
  // Three records are far below 2048, so only the lower entry limit can refuse them.
  auto limited = parseSevenZipList(many(3), Limits{.MaxEntries = 2}, false);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(is(limited.error(), ErrTooManyEntries));

  // The value alone is as long as the permitted listing, so the record around it pushes the text
  // over. The line is well formed, which leaves the length as the reason for the refusal.
  std::string huge = record() + "Comment = " + std::string(MaxSevenZipListingBytes, 'x') + "\n";
  auto big = parseSevenZipList(huge, {}, false);
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), ErrInvalidSevenZipListing));
}

}  // namespace
}  // namespace qm::archive
