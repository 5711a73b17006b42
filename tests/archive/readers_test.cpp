/*
 * Runs the ZIP and TAR extractor against archives built in memory and checks the status it returns
 * and what reaches the disk. Most tests write archive bytes to a temporary folder, extract them
 * into a fresh Sandbox root, then compare the error with an expected sentinel and list the root.
 * The table of hostile shapes shares one parameterized test, while the later tests cover limits,
 * long names, damaged streams, number ranges, error text and cancellation. The last test packs a
 * real tree with the system's zip and tar and compares the extracted files with the originals.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <random>

#include "archive/errors.h"
#include "archive/extractor.h"
#include "archive/fixtures.h"
#include "archive/preflight.h"
#include "archive/sandbox.h"
#include "archive/tar_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::archive {
namespace {

using namespace qm::archive::testing;

enum class Kind { Zip, Tar, TarGz };

// For TarGz, pass the plain tar bytes: they are gzipped here, so input that is already compressed
// would be wrapped twice. Tests that need a particular gzip stream therefore write the file and
// call extractTAR themselves. Limits pass through withDefaults first, so callers may leave fields
// at zero.
Status extractBytes(Kind kind, const std::string& bytes, const std::string& root, Limits limits = {}) {
  qm::testing::TempDir src;
  std::string path = src.write(kind == Kind::Zip   ? "a.zip"
                               : kind == Kind::Tar ? "a.tar"
                                                   : "a.tar.gz",
                               kind == Kind::TarGz ? gzip(bytes) : bytes);
  Extractor ex(root, limits.withDefaults(), Context());
  return kind == Kind::Zip ? ex.extractZIP(path) : ex.extractTAR(path, kind == Kind::TarGz);
}

// Appends the end marker itself, so extra headers such as paxEntry or gnuLongName have to be put
// in front of the result, where they apply to the first member.
std::string tarOf(std::vector<TarMember> members) {
  std::string out;
  for (const auto& m : members) out += tarEntry(m);
  return out + tarEnd();
}

// The process id keeps test runs going on at the same time from seeing each other's file, since
// the hostile test requires that this path does not exist.
const std::string kAbs = "/tmp/qm-archive-absolute-" + std::to_string(::getpid());

struct HostileCase {
  const char* name;
  Kind kind;
  // Called inside the test body, not while the table is built at registration. Big archives, such
  // as the one with 300 MB of zeros, therefore cost time and memory only when their own case runs.
  std::function<std::string()> build;
  // Only the address is taken while the table is built; the sentinel is read later, in the test
  // body, so the order of static initialization between source files does not matter.
  const Sentinel* want;  // nullptr: the shape extracts
  // False only skips the empty-root check. It does not claim that something was written.
  bool nothingWritten;   // refused before the first byte was written
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, RefusedWithItsCodeAndNothingWrittenOutside) {
  const HostileCase& c = GetParam();
  Sandbox box;
  Status st = extractBytes(c.kind, c.build(), box.root);
  if (c.want == nullptr) {
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
  } else {
    // Must stop the test here, because the next line reads the error of a failed status.
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), *c.want)) << st.error().text();
  }
  if (c.nothingWritten) {
    EXPECT_EQ(listTree(box.root), std::vector<std::string>{});
  }
  // Checked for the shapes that extract as well as for the refused ones.
  box.expectOutsideUntouched();
  EXPECT_NE(::access(kAbs.c_str(), F_OK), 0);
}

std::vector<HostileCase> hostileCases() {
  // The lambdas below capture this by value because they run after this function has returned.
  const std::string link = "../sentinel.txt";
  return {
      {"ZipDotDot", Kind::Zip, [] { return buildZip({{.name = "../sentinel.txt", .data = "x"}}); },
       &ErrUnsafePath, true},
      {"ZipNestedDotDot", Kind::Zip,
       [] {
         // The second name goes down one level and up two, so it ends one level above the root
         // although it starts with an ordinary folder. The harmless a/b comes first, yet the root
         // must stay empty, so the names have to be checked before extraction starts.
         return buildZip({{.name = "a/b"}, {.name = "a/../../x", .data = "x"}});
       },
       &ErrUnsafePath, true},
      {"ZipAbsolute", Kind::Zip, [] { return buildZip({{.name = kAbs, .data = "x"}}); }, &ErrUnsafePath,
       true},
      {"ZipSymlink", Kind::Zip,
       [link] { return buildZip({{.name = "l", .data = link, .externalAttrs = unixAttrs(0120777)}}); },
       &ErrSpecialEntry, true},
      {"ZipCharDevice", Kind::Zip,
       [] {
         // The regular file comes first so that the row also proves nothing is written ahead of a
         // refused later entry.
         return buildZip({{.name = "ok", .data = "1"}, {.name = "tty", .externalAttrs = unixAttrs(0020644)}});
       },
       &ErrSpecialEntry, true},
      {"ZipFifo", Kind::Zip, [] { return buildZip({{.name = "p", .externalAttrs = unixAttrs(0010644)}}); },
       &ErrSpecialEntry, true},
      {"ZipRatio300MBZeros", Kind::Zip,
       [] { return buildZip({{.name = "zero.bin", .zeroBytes = 300u << 20}}); }, &ErrCompressionRatio, true},
      {"ZipTooManyEntries", Kind::Zip,
       [] {
         // The names f0 to f25000 are all different, so the count is what gets refused and not a
         // duplicate path. The row relies on the default entry limit being below 25001.
         std::vector<ZipMember> m(25001);
         for (std::size_t i = 0; i < m.size(); ++i) m[i].name = "f" + std::to_string(i);
         return buildZip(m);
       },
       &ErrTooManyEntries, true},
      {"ZipHugeDeclaredCount", Kind::Zip, [] { return zip64WithDeclaredCount(1ull << 40); },
       &ErrTooManyEntries, true},
      {"ZipFolderWithData", Kind::Zip, [] { return buildZip({{.name = "d/", .data = "x"}}); },
       &ErrDirectoryWithData, true},
      {"ZipBadCrc", Kind::Zip, [] { return buildZip({{.name = "f", .data = "hello", .badCrc = true}}); },
       &ErrZipIntegrity, false},
      {"ZipCaseTwins", Kind::Zip,
       [] {
         // The files x and y do not clash; their folders A and a do once case is ignored. On a
         // case-sensitive file system both would fit, so the extractor has to detect this itself.
         return buildZip({{.name = "A/x", .data = "1"}, {.name = "a/y", .data = "2"}});
       },
       &ErrDuplicatePath, false},
      {"ZipFileThenFolder", Kind::Zip,
       [] {
         // Here d would have to be a file and a folder at once.
         return buildZip({{.name = "d", .data = "1"}, {.name = "d/f", .data = "2"}});
       },
       &ErrDuplicatePath, false},
      {"ZipFolderTwice", Kind::Zip,
       [] {
         // Repeating a folder is allowed, even with different attributes; only the clashes in the
         // rows above count as duplicates.
         return buildZip({{.name = "d/", .externalAttrs = unixAttrs(040755)},
                          {.name = "d/"},
                          {.name = "d/f", .data = "2"}});
       },
       nullptr, false},
      {"TarDotDot", Kind::Tar, [] { return tarOf({{.name = "../sentinel.txt", .data = "x"}}); },
       &ErrUnsafePath, true},
      {"TarGzAbsolute", Kind::TarGz, [] { return tarOf({{.name = kAbs, .data = "x"}}); }, &ErrUnsafePath,
       true},
      {"TarSymlink", Kind::TarGz, [link] { return tarOf({{.name = "l", .type = '2', .linkName = link}}); },
       &ErrSpecialEntry, true},
      {"TarHardLink", Kind::Tar,
       [] {
         // The valid member a precedes the link, so the empty-root check is off here, unlike in
         // the ZIP row that puts a good file before a device.
         return tarOf({{.name = "a", .data = "1"}, {.name = "b", .type = '1', .linkName = "a"}});
       },
       &ErrSpecialEntry, false},
      {"TarCharDevice", Kind::Tar, [] { return tarOf({{.name = "tty", .type = '3'}}); }, &ErrSpecialEntry,
       true},
      {"TarFifo", Kind::Tar, [] { return tarOf({{.name = "p", .type = '6'}}); }, &ErrSpecialEntry, true},
      {"TarContiguous", Kind::Tar, [] { return tarOf({{.name = "c", .type = '7', .data = "data"}}); },
       &ErrSpecialEntry, true},
      {"TarPaxGlobal", Kind::Tar,
       [] { return paxEntry(paxRecord("comment", "x"), 'g') + tarOf({{.name = "f", .data = "1"}}); },
       &ErrSpecialEntry, true},
      {"TarPaxPathEscapes", Kind::Tar,
       [] { return paxEntry(paxRecord("path", "../sentinel.txt")) + tarOf({{.name = "f", .data = "1"}}); },
       &ErrUnsafePath, true},
      {"TarGnuLongNameEscapes", Kind::Tar,
       [] { return gnuLongName("a/../../sentinel.txt") + tarOf({{.name = "f", .data = "1"}}); },
       &ErrUnsafePath, true},
      {"TarCaseTwins", Kind::TarGz,
       [] {
         return tarOf({{.name = "A/x", .data = "1"}, {.name = "a/y", .data = "2"}});
       },
       &ErrDuplicatePath, false},
      {"TarTruncatedData", Kind::Tar,
       [] { return tarHeader({.name = "f", .sizeField = 4096}) + std::string(100, 'x'); }, &ErrUnexpectedEOF,
       false},
      // TAR has no ratio and no folder-data rule: these shapes extract.
      {"TarGzZerosExtract", Kind::TarGz,
       [] { return tarOf({{.name = "zero.bin", .data = std::string(3 << 20, '\0')}}); }, nullptr, false},
      {"TarFolderWithSizeExtracts", Kind::Tar,
       [] {
         return tarOf({{.name = "d/", .type = '5', .sizeField = 0}, {.name = "d/f", .data = "1"}});
       },
       nullptr, false},
  };
}

// The name becomes part of the test's name, so each row needs a unique one made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, Hostile, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZipReader, RatioIsTruncatedQuotientOfCentralDirectorySizes) {
  // Whatever deflate makes of n zeros, the limit n / compressed passes and one below it fails.
  std::string bytes = buildZip({{.name = "z", .zeroBytes = 3001}});
  // The compressed size sits 20 bytes into the central directory record.
  std::size_t cd = bytes.rfind("PK\x01\x02");
  // Reads the two low bytes, little-endian, of a four-byte field, which is enough because 3001
  // zeros compress to far less than 65536 bytes. The unsigned casts keep a byte of 0x80 or more
  // from being sign-extended.
  std::uint64_t compressed =
      static_cast<unsigned char>(bytes[cd + 20]) | static_cast<unsigned char>(bytes[cd + 21]) << 8;
  // Integer division drops the remainder. If the compressed size were 18, 3001 / 18 would be 166.7
  // and the ratio 166; a reader comparing the exact fraction would wrongly refuse a limit of 166.
  std::uint64_t ratio = 3001 / compressed;
  // Two roots, so the file from the passing run cannot affect the failing one.
  Sandbox pass, failing;
  EXPECT_TRUE(extractBytes(Kind::Zip, bytes, pass.root, Limits{0, 0, 0, ratio}));
  auto st = extractBytes(Kind::Zip, bytes, failing.root, Limits{0, 0, 0, ratio - 1});
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCompressionRatio));
}

TEST(ZipReader, SizeLimitsCountAcceptedEntries) {
  std::string bytes = buildZip({{.name = "a", .data = "12345"}, {.name = "b", .data = "123456"}});
  // The second field caps a single entry and the third the total. The entries hold 5 and 6 bytes,
  // so caps of 6 and 11 are met exactly and pass, 5 refuses b, and 10 refuses the sum of 11.
  for (auto [limits, ok] :
       {std::pair{Limits{0, 6, 11, 0}, true}, {Limits{0, 5, 0, 0}, false}, {Limits{0, 0, 10, 0}, false}}) {
    Sandbox box;
    auto st = extractBytes(Kind::Zip, bytes, box.root, limits);
    EXPECT_EQ(bool(st), ok);
    if (!ok) {
      EXPECT_TRUE(is(st.error(), ErrUncompressedLimit));
      // Entry a fits every limit here on its own, so an empty root shows that the sizes are judged
      // before anything is written.
      EXPECT_EQ(listTree(box.root), std::vector<std::string>{});
    }
  }
}

TEST(TarReader, LongNamesBase256SizesAndGzipMembers) {
  // 120 + 1 + 90 = 211 characters, too long for the 100-byte name field of a tar header.
  std::string longPath = std::string(120, 'p') + "/" + std::string(90, 'q');
  // Each long name replaces only the name of the entry right after it: short and gnu/x must not
  // appear under their own names, while b256 keeps its own. The fractional mtime record must not
  // upset the reader. The last entry has the old zero type byte, and its trailing slash alone
  // makes it a folder.
  std::string tar = paxEntry(paxRecord("path", longPath) + paxRecord("mtime", "1.5")) +
                    tarEntry({.name = "short", .data = "pax"}) + gnuLongName("gnu/" + std::string(150, 'g')) +
                    tarEntry({.name = "gnu/x", .data = "gnu"}) +
                    tarEntry({.name = "b256", .data = "base", .base256Size = true}) +
                    tarEntry({.name = "old/", .type = '\0'}) + tarEnd();
  // Two gzip members, split mid-header, read as one stream.
  std::string gz = gzip(tar.substr(0, 700)) + gzip(tar.substr(700));
  qm::testing::TempDir src;
  std::string path = src.write("a.tgz", gz);
  Sandbox box;
  Extractor ex(box.root, Limits{}.withDefaults(), Context());
  ASSERT_TRUE(ex.extractTAR(path, true));
  EXPECT_EQ(readAll(box.root + "/" + longPath), "pax");
  EXPECT_EQ(readAll(box.root + "/gnu/" + std::string(150, 'g')), "gnu");
  EXPECT_EQ(readAll(box.root + "/b256"), "base");
  struct stat st {};
  EXPECT_EQ(::stat((box.root + "/old").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(TarReader, DamagedStreamsFail) {
  std::string tar = tarOf({{.name = "f", .data = std::string(5000, 'x')}});
  std::string badChecksum = tar;
  // Changes one name byte without updating the stored checksum, which then no longer matches the
  // sum of the header bytes.
  badChecksum[0] = 'g';
  std::string gz = gzip(tar);
  std::string badCrc = gz;
  badCrc[badCrc.size() - 6] ^= 0x55;  // the CRC-32 in the trailer
  struct Case {
    const char* name;
    Kind kind;
    std::string bytes;
  } cases[] = {{"checksum", Kind::Tar, badChecksum},
               {"gzip crc", Kind::Tar, badCrc},
               {"gzip cut", Kind::Tar, gz.substr(0, gz.size() - 10)},
               {"not gzip", Kind::Tar, tar}};
  for (const auto& c : cases) {
    Sandbox box;
    qm::testing::TempDir src;
    std::string path = src.write("a", c.bytes);
    Extractor ex(box.root, Limits{}.withDefaults(), Context());
    // The row's name selects the mode, so renaming the checksum row would make it read as gzip.
    // The last row feeds plain tar bytes to the gzip path on purpose.
    bool gzipped = std::string(c.name) != "checksum";
    EXPECT_FALSE(ex.extractTAR(path, gzipped)) << c.name;
    box.expectOutsideUntouched();
  }
}

// Numbers that no signed 64-bit size holds are a damaged header; numbers it holds but the limits refuse are
// the limits' error. Neither ever escapes as an exception, and the preflight estimate, which reads the same
// headers first, agrees with the extractor.
TEST(TarReader, OutOfRangeNumbersFailTheArchiveWithItsCode) {
  // The member's own header is valid with size 1, so a reader that ignored the pax record would
  // extract it and fail the test.
  auto pax = [](const std::string& size) {
    return paxEntry(paxRecord("size", size)) + tarOf({{.name = "f", .data = "1"}});
  };
  auto sizeField = [](std::string field) { return tarOf({{.name = "f", .rawSize = std::move(field)}}); };
  // Base-256: the marker byte, then the value big-endian in the 11 bytes after it.
  auto base256 = [](unsigned char first, std::vector<unsigned char> tail) {
    // The filler matches the sign: 0xff for a negative marker, zero otherwise. With an empty tail,
    // 0xff gives twelve 0xff bytes, which is -1 in two's complement.
    std::string f(12, static_cast<char>(first == 0xff ? 0xff : 0));
    f[0] = static_cast<char>(first);
    // Aligns the tail to the right. An 8-byte tail fills f[4] to f[11], so 0x80 followed by seven
    // zeros is 2^63, one more than a signed 64-bit size holds.
    for (std::size_t i = 0; i < tail.size(); ++i) f[12 - tail.size() + i] = static_cast<char>(tail[i]);
    return f;
  };
  // The expected code depends on whether the number fits. Twelve octal sevens are 8^12 - 1 =
  // 68719476735, which fits and is left to the limits, while a digit 8 is not octal at all and
  // damages the header.
  struct Case {
    const char* name;
    std::string tar;
    const Sentinel& want;
  } cases[] = {
      {"pax size of 19 nines", pax("9999999999999999999"), ErrTarHeader},
      {"pax size one above the largest", pax("9223372036854775808"), ErrTarHeader},
      {"pax size of 40 digits", pax(std::string(40, '9')), ErrTarHeader},
      {"pax size negative", pax("-1"), ErrTarHeader},
      {"pax size with a sign", pax("+1"), ErrTarHeader},
      {"pax size empty", pax(""), ErrTarHeader},
      {"pax size with text after it", pax("12abc"), ErrTarHeader},
      {"pax size at the largest", pax("9223372036854775807"), ErrUncompressedLimit},
      {"pax record length past the data", paxEntry("9999999999999999999 size=1\n"), ErrTarHeader},
      {"pax record length of 20 digits", paxEntry("99999999999999999999 size=1\n"), ErrTarHeader},
      {"octal of 12 digits", sizeField("777777777777"), ErrUncompressedLimit},
      {"octal with an 8", sizeField("00000000008 "), ErrTarHeader},
      {"base-256 beyond 64 bits", sizeField(base256(0x80, std::vector<unsigned char>(11, 0xff))),
       ErrTarHeader},
      {"base-256 of 2^63", sizeField(base256(0x80, {0x80, 0, 0, 0, 0, 0, 0, 0})), ErrTarHeader},
      {"base-256 negative", sizeField(base256(0xff, {})), ErrTarHeader},
      {"base-256 at the largest", sizeField(base256(0x80, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})),
       ErrUncompressedLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qm::testing::TempDir src;
    std::string path = src.write("a.tar", c.tar);
    // Gets the limits without withDefaults, unlike the extractor below, and still has to report
    // the same sentinel.
    auto estimate = estimateOutputBytes(Context(), path, Limits{});
    ASSERT_FALSE(estimate);
    EXPECT_TRUE(is(estimate.error(), c.want)) << estimate.error().text();
    Sandbox box;
    Extractor ex(box.root, Limits{}.withDefaults(), Context());
    auto st = ex.extractTAR(path, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), c.want)) << st.error().text();
    EXPECT_EQ(listTree(box.root), std::vector<std::string>{});
  }
}

TEST(Extractor, EntryNamesInErrorsHaveControlCharactersEscaped) {
  Sandbox box;
  // A file already in the root where the archive wants a folder makes the file system refuse.
  ::close(::creat((box.root + "/x\n").c_str(), 0600));
  Status st = extractBytes(Kind::Tar, tarOf({{.name = "x\n/\x1b[2Jy", .data = "1"}}), box.root);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find('\n'), std::string::npos) << st.error().text();
  EXPECT_EQ(st.error().text().find('\x1b'), std::string::npos) << st.error().text();
  // The newline must show up as the literal characters \x0a, so dropping it from the message would
  // not be enough.
  EXPECT_NE(st.error().text().find("x\\x0a"), std::string::npos) << st.error().text();
}

TEST(Extractor, CancelledContextStopsBeforeTheNextEntry) {
  auto [ctx, cancel] = withCancel(Context());
  // Cancelled before the extractor exists, so even the first, valid entry must not be written.
  cancel();
  Sandbox box;
  qm::testing::TempDir src;
  std::string path = src.write("a.zip", buildZip({{.name = "f", .data = "1"}}));
  Extractor ex(box.root, Limits{}.withDefaults(), ctx);
  auto st = ex.extractZIP(path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled));
  EXPECT_EQ(listTree(box.root), std::vector<std::string>{});
}

// The real tools' archives of one tree come back byte for byte.
TEST(Fidelity, ZipTarAndTarGzRoundTrip) {
  qm::testing::TempDir work;
  std::string tree = work.file("tree");
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::string random(5 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  work.write("tree/random.bin", random);
  work.write("tree/empty", "");
  work.write("tree/grüße/naïve — ok.txt", "utf-8 name\n");
  work.write("tree/a/b/c/deep.txt", "deep\n");
  ::mkdir((tree + "/emptydir").c_str(), 0755);
  // Taken after the whole tree is in place, so it includes the empty file and the empty folder.
  auto expected = listTree(tree);

  struct Tool {
    const char* file;
    std::vector<std::string> argv;
    Kind kind;
  } tools[] = {{"t.zip", {"zip", "-qr", work.file("t.zip"), "."}, Kind::Zip},
               {"t.tar", {"tar", "-C", tree, "-cf", work.file("t.tar"), "."}, Kind::Tar},
               {"t.tar.gz", {"tar", "-C", tree, "-czf", work.file("t.tar.gz"), "."}, Kind::TarGz}};
  for (const auto& t : tools) {
    std::vector<std::string> argv = t.argv;
    // tar changes folder through -C, while zip gets there through the shell's cd, so that names
    // are stored relative to the tree. The single quotes hold as long as the temporary path
    // contains none itself.
    if (t.kind == Kind::Zip)
      argv = {"sh", "-c", "cd '" + tree + "' && zip -qr '" + work.file(t.file) + "' ."};
    auto made = qm::testing::runProcess(argv);
    // The zip and tar commands must be installed; without them the test fails here rather than
    // being skipped.
    ASSERT_EQ(made.status, 0) << made.err;
    Sandbox box;
    Extractor ex(box.root, Limits{}.withDefaults(), Context());
    Status st = t.kind == Kind::Zip ? ex.extractZIP(work.file(t.file))
                                    : ex.extractTAR(work.file(t.file), t.kind == Kind::TarGz);
    ASSERT_TRUE(st) << t.file << ": " << st.error().text();
    EXPECT_EQ(listTree(box.root), expected) << t.file;
    for (const auto& rel : expected) {
      // listTree marks folders with a trailing slash, and they have no content to compare.
      if (rel.ends_with('/')) continue;
      EXPECT_EQ(readAll(box.root + "/" + rel), readAll(tree + "/" + rel)) << t.file << ": " << rel;
    }
    // 5242880 random bytes plus 11 for the UTF-8 named file and 5 for deep.txt make 5242896; the
    // empty file and the folders add nothing. Changing the tree's contents means changing this
    // sum.
    EXPECT_EQ(ex.bytesWritten(), static_cast<std::int64_t>(random.size() + 11 + 5)) << t.file;
  }
}

}  // namespace
}  // namespace qm::archive
