/*
 * Covers what is decided before an archive is unpacked: whether its output fits on the disk, how
 * large that output will be, and which files make up a set of volumes. The space rule is tested
 * with made-up free space and then in a real small file system, where a child program runs the
 * extraction. The estimates read built archives and must refuse bad entries and exceeded limits.
 * The volume tests work on tiny files, since names, order and presence decide there, and sizes and
 * bytes count only towards the signature or for an empty part.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/errors.h"
#include "archive/fixtures.h"
#include "archive/preflight.h"
#include "archive/sandbox.h"
#include "archive/volumes.h"
#include "base/files.h"
#include "platform/disk_space.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::archive {
namespace {

using namespace qm::archive::testing;
constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t GiB = 1ll << 30;

FreeSpaceFn freeOf(std::int64_t bytes, bool known = true) {
  return [=](const std::string&) -> Result<platform::FreeSpace> { return platform::FreeSpace{bytes, known}; };
}

TEST(ExtractionSpace, MarginIsATwentiethBetween64And512MiB) {
  // A twentieth of 10 GiB is exactly 512 MiB, the upper bound; of 2 GiB it is 107374182.4, rounded
  // down; of 5 bytes it is 0, so the lower bound of 64 MiB applies.
  struct Case {
    std::int64_t estimate, needed;
  } cases[] = {
      {0, 64 * MiB}, {10 * GiB, 10 * GiB + 512 * MiB}, {2 * GiB, 2 * GiB + 107374182}, {5, 5 + 64 * MiB}};
  for (const auto& c : cases) {
    EXPECT_TRUE(checkExtractionSpace("/", c.estimate, freeOf(c.needed))) << c.estimate;
    // Exactly the needed space is enough, and one byte less is not.
    auto st = checkExtractionSpace("/", c.estimate, freeOf(c.needed - 1));
    ASSERT_FALSE(st) << c.estimate;
    EXPECT_TRUE(is(st.error(), ErrInsufficientDiskSpace));
  }
  // Unknown free space does not block an extraction, even with 0 reported. A query that fails
  // does, as the next case shows.
  EXPECT_TRUE(checkExtractionSpace("/", 100 * GiB, freeOf(0, false)));
  auto broken = checkExtractionSpace("/", 1, [](const std::string&) -> Result<platform::FreeSpace> {
    return fail("disk query failed: permission denied");
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "archive_disk_check_failed: disk query failed: permission denied");
}

TEST(ExtractionSpace, RealFileSystemQuery) {
  auto tmp = platform::freeDiskBytes("/tmp");
  ASSERT_TRUE(tmp) << tmp.error().text();
  EXPECT_TRUE(tmp->known);
  EXPECT_GT(tmp->bytes, 0);
  auto missing = platform::freeDiskBytes("/nonexistent/quillmoss");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("disk query failed: ")) << missing.error().text();
}

// A small tmpfs in a mount namespace of its own: the same archive fits or not by its estimate plus margin.
TEST(ExtractionSpace, SmallTmpfsInAMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  qm::testing::TempDir d;
  std::string fits = d.write("fits.zip", buildZip({{.name = "a", .data = std::string(MiB, 'x')}}));
  // The zeros shrink to a small archive, so both files fit into the 80 MiB, and it is the output
  // that does not: 20 + 64 = 84 MiB needed. The other archive needs 1 + 64 = 65 MiB.
  std::string big = d.write("big.zip", buildZip({{.name = "b", .zeroBytes = 20 * MiB}}));
  std::string mnt = d.file("mnt");
  ::mkdir(mnt.c_str(), 0700);
  // Exit code 99 is kept for a refused mount, so it can be told from a failed extraction. The
  // commands after cp are chained, so the status at the end is that of the second extraction if
  // the first one worked.
  std::string script = "mount -t tmpfs -o size=80m quillmoss-test '" + mnt + "' || exit 99; cp '" + fits +
                       "' '" + big + "' '" + mnt + "/' && '" QM_EXTRACT_CHILD "' '" + mnt + "/fits.zip' " +
                       std::string(64, 'a') + " && '" QM_EXTRACT_CHILD "' '" + mnt + "/big.zip' " +
                       std::string(64, 'a');
  // The mount exists only in the namespace made by unshare and goes away with it, so nothing has
  // to be unmounted.
  auto r = qm::testing::runProcess({"unshare", "-m", "sh", "-c", script});
  if (r.status == 99 || r.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "mount namespace refused: " << r.err;
  }
  EXPECT_NE(r.out.find(mnt + "/fits.zip.extracted"), std::string::npos) << r.out << r.err;
  // The first extraction has to print its result and the second has to fail, which shows that the
  // refusal depends on the archive and not on the file system.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("archive_insufficient_disk_space"), std::string::npos) << r.err;
}

TEST(Estimate, SumsFilesAndRefusesWhatExtractionWould) {
  qm::testing::TempDir d;
  auto tar = [&](const std::string& name, std::vector<TarMember> ms) {
    std::string t;
    for (const auto& m : ms) t += tarEntry(m);
    return d.write(name, t + tarEnd());
  };
  std::string ok = tar(
      "ok.tar", {{.name = "d/", .type = '5'}, {.name = "d/a", .data = "123"}, {.name = "b", .data = "4567"}});
  // 3 + 4 bytes; the folder adds nothing.
  EXPECT_EQ(*estimateOutputBytes(Context(), ok, {}), 7);
  // The same TAR inside gzip must give the same sum, and the upper-case extension must be
  // recognised.
  std::string okGz = d.write("ok.TGZ", gzip(readAll(ok)));
  EXPECT_EQ(*estimateOutputBytes(Context(), okGz, {}), 7);
  EXPECT_EQ(*estimateOutputBytes(
                Context(), d.write("z.zip", buildZip({{.name = "d/"}, {.name = "d/a", .data = "12"}})), {}),
            2);

  struct Case {
    const char* name;
    std::string path;
    const Sentinel& want;
  } cases[] = {
      {"tar symlink",
       tar("l.tar", {{.name = "a", .data = "1"}, {.name = "l", .type = '2', .linkName = "/etc"}}),
       ErrSpecialEntry},
      {"tar unsafe", tar("u.tar", {{.name = "../x", .data = "1"}}), ErrUnsafePath},
      {"zip 25001 entries",
       d.write("many.zip",
               [] {
                 // One entry more than 25000, with no limits given, so the default limit has to
                 // stop it.
                 std::vector<ZipMember> m(25001);
                 for (std::size_t i = 0; i < m.size(); ++i) m[i].name = "f" + std::to_string(i);
                 return buildZip(m);
               }()),
       ErrTooManyEntries},
      {"zip symlink",
       d.write("l.zip", buildZip({{.name = "l", .data = "/", .externalAttrs = unixAttrs(0120777)}})),
       ErrSpecialEntry},
      {"unknown name", d.write("x.gz", "x"), ErrFormatUnsupported},
  };
  for (const auto& c : cases) {
    auto r = estimateOutputBytes(Context(), c.path, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), c.want)) << c.name << ": " << r.error().text();
  }
  // Entries are counted as the headers come.
  auto few = estimateOutputBytes(Context(), ok, Limits{2, 0, 0, 0});
  ASSERT_FALSE(few);
  EXPECT_TRUE(is(few.error(), ErrTooManyEntries));
}

TEST(Estimate, TarAboveTheTotalLimitFromItsHeadersAlone) {
  // Two files of 12.5 GiB each, their data a hole in a sparse file: only the headers are read.
  qm::testing::TempDir d;
  std::string path = d.file("huge.tar");
  // 12.5 GiB is above what 11 octal digits can hold, hence the base-256 size. It is also a
  // multiple of 512, so the second header follows the data without padding.
  std::int64_t size = 25 * GiB / 2;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  std::string h1 = tarHeader({.name = "a", .sizeField = size, .base256Size = true}),
              h2 = tarHeader({.name = "b", .sizeField = size, .base256Size = true});
  ASSERT_EQ(::pwrite(fd, h1.data(), 512, 0), 512);
  ASSERT_EQ(::pwrite(fd, h2.data(), 512, 512 + size), 512);
  // Extends the file over the second hole and 1024 more zero bytes, which serve as the end of the
  // archive. The two sizes add up to 25 GiB.
  ASSERT_EQ(::ftruncate(fd, 512 + size + 512 + size + 1024), 0);
  ::close(fd);
  auto r = estimateOutputBytes(Context(), path, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrUncompressedLimit));
}

class Volumes : public ::testing::Test {
 protected:
  qm::testing::TempDir d;
  // The default content is not empty because an empty volume is refused.
  std::string add(const std::string& name, std::string content = "v") { return d.write(name, content); }
  Result<std::vector<std::string>> collect(const std::string& name) { return collectVolumes(d.file(name)); }
  std::vector<std::string> names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(baseName(p));
    return out;
  }
};

TEST_F(Volumes, SetsAreCollectedInOrder) {
  add("x.part1.rar");
  add("x.part2.rar");
  // Upper case still belongs to the set, and the name comes back as it is on disk. The y part next
  // to it must stay out.
  add("X.PART3.RAR");
  add("y.part2.rar");
  EXPECT_EQ(names(*collect("x.part1.rar")),
            (std::vector<std::string>{"x.part1.rar", "x.part2.rar", "X.PART3.RAR"}));
  // Decided by the name: the file asked about on the next line was never created and still counts
  // as a leader.
  EXPECT_FALSE(volumeLeader(d.file("x.part2.rar")));
  EXPECT_TRUE(volumeLeader(d.file("x.part001.rar")));

  add("m.7z.001");
  add("m.7z.002");
  // A complete archive of the same base name is no part of the numbered set, and the set is no
  // part of it.
  add("m.7z");
  EXPECT_EQ(names(*collect("m.7z.001")), (std::vector<std::string>{"m.7z.001", "m.7z.002"}));
  EXPECT_EQ(names(*collect("m.7z")), (std::vector<std::string>{"m.7z"}));

  // Padded to two digits, so part01 to part10 have numbers of equal width, as one set must.
  for (int i = 1; i <= 10; ++i) add("ten.part" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".rar");
  EXPECT_EQ(collect("ten.part01.rar")->size(), 10u);

  // In the old naming the .rar file comes first and .r00 is the second volume, although it sorts
  // before .rar.
  add("c.rar");
  add("c.r00");
  add("c.r01");
  EXPECT_EQ(names(*collect("c.rar")), (std::vector<std::string>{"c.rar", "c.r00", "c.r01"}));
  add("solo.rar");
  EXPECT_EQ(names(*collect("solo.rar")), (std::vector<std::string>{"solo.rar"}));
}

TEST_F(Volumes, BrokenSetsAreRefused) {
  // The files listed are all there is in the folder, and source is the one the collection starts
  // from. The last case uses 4294967297, which is 2^32 + 1 and would turn into part 1 if it were
  // cut to 32 bits.
  struct Case {
    std::vector<std::string> files;
    std::string source;
    const Sentinel& want;
  } cases[] = {
      {{"a.part1.rar", "a.part10.rar"}, "a.part1.rar", ErrVolumeNamingConflict},
      {{"b.part1.rar", "b.part3.rar"}, "b.part1.rar", ErrVolumeMissing},
      {{"e.part001.rar", "e.part129.rar"}, "e.part001.rar", ErrVolumeCountLimit},
      {{"f.part01.rar", "F.part01.rar"}, "f.part01.rar", ErrVolumeDuplicate},
      {{"g.rar", "g.r01"}, "g.rar", ErrVolumeMissing},
      {{"h.rar", "h.s27"}, "h.rar", ErrVolumeCountLimit},
      {{"k.7z.001", "k.7z.0002"}, "k.7z.001", ErrVolumeNamingConflict},
      // Part numbers no int holds are out of range like any other above 128.
      {{"m.part" + std::string(24, '0') + "1.rar", "m.part" + std::string(25, '9') + ".rar"},
       "m.part" + std::string(24, '0') + "1.rar",
       ErrVolumeCountLimit},
      {{"n.7z.0000000001", "n.7z.4294967297"}, "n.7z.0000000001", ErrVolumeCountLimit},
  };
  // A folder of its own for each case, so files of one set cannot complete or disturb another.
  for (const auto& c : cases) {
    qm::testing::TempDir dir;
    for (const auto& f : c.files) dir.write(f, "v");
    auto r = collectVolumes(dir.file(c.source));
    ASSERT_FALSE(r) << c.source;
    EXPECT_TRUE(is(r.error(), c.want)) << c.source << ": " << r.error().text();
  }
  add("p.part1.rar");
  // Numbering and names are right here; the empty second part alone makes the set unusable.
  add("p.part2.rar", "");
  EXPECT_TRUE(is(collect("p.part1.rar").error(), ErrVolumeInvalid));
  // A part that is a link is no usable volume, the first one included.
  add("q.part2.rar");
  ::symlink(d.file("q.part2.rar").c_str(), d.file("q.part1.rar").c_str());
  EXPECT_TRUE(is(collect("q.part1.rar").error(), ErrVolumeInvalid));
}

TEST_F(Volumes, ClassicSetNeedsEveryContinuationUpToS26) {
  add("s.rar");
  // i from 0 to 99 gives r00 to r99, and 100 to 126 gives s00 to s26. With the .rar file that
  // makes 128 volumes, the most a set may have.
  for (int i = 0; i < 127; ++i) {
    char letter = static_cast<char>('r' + i / 100);
    add("s." + std::string(1, letter) + (i % 100 < 10 ? "0" : "") + std::to_string(i % 100));
  }
  auto r = collect("s.rar");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 128u);
  EXPECT_EQ(baseName(r->back()), "s.s26");
}

TEST_F(Volumes, SignatureFollowsSizesAndBytes) {
  // A single file is no set, so its signature is empty and not a hash.
  EXPECT_EQ(*volumeSignature(Context(), {add("one.zip")}), "");
  std::string a = add("x.7z.001", "first"), b = add("x.7z.002", "second");
  auto s1 = volumeSignature(Context(), {a, b});
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->size(), 64u);
  // One letter changes and the size stays at 6, so the signature has to depend on the bytes. The
  // next content is also one byte longer.
  add("x.7z.002", "secoNd");
  EXPECT_NE(*volumeSignature(Context(), {a, b}), *s1);
  add("x.7z.002", "second!");
  EXPECT_NE(*volumeSignature(Context(), {a, b}), *s1);
  // Writing the first content back brings the first signature back, so having been rewritten does
  // not count.
  add("x.7z.002", "second");
  EXPECT_EQ(*volumeSignature(Context(), {a, b}), *s1);
  ::unlink(b.c_str());
  ::mkdir(b.c_str(), 0700);
  // The path still exists but is a folder now, which must be an error and not a signature over the
  // remaining volume.
  EXPECT_TRUE(is(volumeSignature(Context(), {a, b}).error(), ErrVolumeInvalid));
}

}  // namespace
}  // namespace qm::archive
