/*
 * Runs whole extractions on archives built in temporary folders and compares the returned error,
 * the reported phases and the folder left on disk. The successful path goes from preflight through
 * extracting, and nested where asked for, to publishing; the result appears next to the archive
 * under its name plus .extracted, with a marker file that lets a later call recognise it. Many
 * tests list the folder before or after a failing call to show that nothing was left behind or
 * changed. The last tests call the steps that set modes directly, with links placed where folders
 * or files are expected.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <random>
#include <stdexcept>

#include "archive/errors.h"
#include "archive/fixtures.h"
#include "archive/nested.h"
#include "archive/pipeline.h"
#include "archive/sandbox.h"
#include "base/files.h"
#include "base/sha256.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::archive {
namespace {

using namespace qm::archive::testing;

// Has the length of a SHA-256 in hex but is not the hash of the archives built here. Extraction
// still succeeds with it, so these tests rely on the digest being recorded and compared with the
// marker, not recomputed from the archive.
const std::string kDigest(64, 'a');

// The permission bits of the path itself, since lstat does not follow a link. A path that does not
// exist gives 0, because st starts zeroed.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Supported, NamesOfArchivesAndOfFirstParts) {
  // Case does not matter, and neither do leading zeros in the number of a first part.
  for (const char* yes : {"Movie.PART01.RAR", "movie.part1.rar", "movie.7z.001", "a.zip", "a.TAR", "b.tar.gz",
                          "c.TGZ", "d.rar", "e.7z", "dir/x.part001.rar"}) {
    EXPECT_TRUE(Supported(yes)) << yes;
  }
  // Later parts are refused so that a set is started from its first one. A plain .gz holds no
  // tree, and a bare zip without a dot is a name, not an extension.
  for (const char* no :
       {"movie.part02.rar", "movie.7z.002", "movie.r00", "movie.gz", "a.txt", "zip", ".part1"}) {
    EXPECT_FALSE(Supported(no)) << no;
  }
}

// Each call breaks one precondition and keeps the others valid, so the error can be tied to it. A
// digest of the wrong length counts as missing, and depth is refused on both sides of its range.
TEST(Pipeline, EntryChecksDigestAndDepth) {
  qm::testing::TempDir d;
  std::string src = d.write("a.zip", buildZip({{.name = "f", .data = "1"}}));
  EXPECT_TRUE(is(ExtractVerifiedNestedProgress(Context(), src, "abc", 0, {}, {}).error(), ErrDigestMissing));
  EXPECT_TRUE(
      is(ExtractVerifiedNestedProgress(Context(), src, kDigest, 4, {}, {}).error(), ErrNestedDepthInvalid));
  EXPECT_TRUE(
      is(ExtractVerifiedNestedProgress(Context(), src, kDigest, -1, {}, {}).error(), ErrNestedDepthInvalid));
  std::string gz = d.write("a.gz", "x");
  EXPECT_TRUE(
      is(ExtractVerifiedNestedProgress(Context(), gz, kDigest, 0, {}, {}).error(), ErrFormatUnsupported));
}

// A tree made by the real tools comes out byte-identical, readable, marked, and a second call returns it
// at once without reporting any phase.
TEST(Pipeline, FidelityModesMarkerAndRestart) {
  qm::testing::TempDir work;
  std::string tree = work.file("tree");
  // A fixed seed keeps the data the same from run to run. Random bytes hardly compress, so the
  // archives stay large and the extraction handles megabytes of real data.
  std::mt19937_64 rng(11);
  std::string random(5 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  work.write("tree/random.bin", random);
  work.write("tree/empty", "");
  work.write("tree/grüße/naïve.txt", "utf-8\n");
  work.write("tree/a/b/deep.txt", "deep\n");
  // Listed before any archive exists. The archives go next to the tree, not into it, so they
  // cannot end up inside themselves.
  auto expected = listTree(tree);
  for (const char* name : {"t.zip", "t.tar", "t.tar.gz"}) {
    std::string archive = work.file(name);
    // Both tools are started inside the tree, so the stored paths are relative and the results can
    // be compared with expected directly.
    std::string cmd = std::string(name) == "t.zip"   ? "cd '" + tree + "' && zip -qr '" + archive + "' ."
                      : std::string(name) == "t.tar" ? "tar -C '" + tree + "' -cf '" + archive + "' ."
                                                     : "tar -C '" + tree + "' -czf '" + archive + "' .";
    ASSERT_EQ(qm::testing::runProcess({"sh", "-c", cmd}).status, 0);
    std::vector<std::string> phases;
    auto r = ExtractVerifiedNestedProgress(Context(), archive, kDigest, 0,
                                           [&](std::string_view p, std::int64_t, std::int64_t total) {
                                             // Progress is reported many times within a phase;
                                             // keeping only the changes leaves the order of
                                             // phases.
                                             if (phases.empty() || phases.back() != p) phases.emplace_back(p);
                                             if (p == "extracting") {
                                               // 5 MiB of random data, plus 6 bytes for the utf-8
                                               // line and 5 for the deep one. The empty file and
                                               // the folders add nothing.
                                               EXPECT_EQ(total, 5 * (1 << 20) + 11);
                                             }
                                           },
                                           {});
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    EXPECT_EQ(*r, archive + ".extracted");
    EXPECT_EQ(phases, (std::vector<std::string>{"preflight", "extracting", "publishing"})) << name;
    auto got = listTree(*r);
    // The marker is written by the extraction and has no counterpart in the source tree, so it is
    // taken out before comparing.
    std::erase(got, std::string(ExtractMarkerName));
    EXPECT_EQ(got, expected) << name;
    for (const auto& rel : expected) {
      std::string p = *r + "/" + rel;
      // listTree ends folder names with a slash, which tells them from files here.
      if (rel.ends_with('/')) {
        EXPECT_EQ(modeOf(p), 0755u) << rel;
      } else {
        EXPECT_EQ(readAll(p), readAll(tree + "/" + rel)) << rel;
        EXPECT_EQ(modeOf(p), 0644u) << rel;
      }
    }
    EXPECT_EQ(modeOf(*r), 0755u);
    // The exact text matters: a later call reads this file to decide whether the folder is a
    // finished result for the same digest.
    EXPECT_EQ(readAll(*r + "/" + std::string(ExtractMarkerName)),
              R"({"version":1,"sha256":")" + kDigest + R"("})");
    // The marker stays private to the owner, unlike the extracted files, which become 0644.
    EXPECT_EQ(modeOf(*r + "/" + std::string(ExtractMarkerName)), 0600u);
    EXPECT_TRUE(finishedDirectory(*r, kDigest, ""));

    // The second call finds the finished folder and returns its path. An empty list shows that not
    // even preflight was started.
    phases.clear();
    auto again = ExtractVerifiedNestedProgress(
        Context(), archive, kDigest, 0,
        [&](std::string_view p, std::int64_t, std::int64_t) { phases.emplace_back(p); }, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
    EXPECT_TRUE(phases.empty());
  }
  // Temporary folders would lie beside the archives, so the whole work folder is searched and not
  // just the results.
  for (const auto& e : listTree(work.path())) EXPECT_EQ(e.find(TempFolderPrefix), std::string::npos) << e;
}

// Apart from the exact marker of this digest in a real folder, whatever stands at the destination
// belongs to someone else: the call has to fail and leave it as it was.
TEST(Pipeline, ExistingDestinationWithoutMatchingMarkerIsNeverTouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dest)> make;
  } cases[] = {
      {"no marker", [](const std::string& d) { ::mkdir(d.c_str(), 0755); }},
      {"other digest",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         writeFileSynced(d + "/" + std::string(ExtractMarkerName),
                         R"({"version":1,"sha256":")" + std::string(64, 'b') + R"("})");
       }},
      {"other volume digest",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         // The digest is right, but a volume digest is recorded as well, and a single ZIP has
         // none, so the marker describes another source.
         writeFileSynced(d + "/" + std::string(ExtractMarkerName),
                         R"({"version":1,"sha256":")" + kDigest + R"(","volume_digest":"x"})");
       }},
      {"marker over 256 bytes",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         // The digest matches here too. The padding brings the file to 298 bytes, and the size
         // alone makes it unacceptable.
         writeFileSynced(
             d + "/" + std::string(ExtractMarkerName),
             R"({"version":1,"sha256":")" + kDigest + R"(","pad":")" + std::string(200, ' ') + R"("})");
       }},
      {"link to a finished folder",
       [](const std::string& d) {
         // The folder behind the link has a perfect marker, so the refusal can come only from the
         // destination being a link.
         std::string real = d + ".real";
         ::mkdir(real.c_str(), 0755);
         writeFileSynced(real + "/" + std::string(ExtractMarkerName),
                         R"({"version":1,"sha256":")" + kDigest + R"("})");
         ::symlink(real.c_str(), d.c_str());
       }},
  };
  for (const auto& c : cases) {
    qm::testing::TempDir d;
    std::string src = d.write("a.zip", buildZip({{.name = "f", .data = "1"}}));
    // The obstacle is set up before the listing is taken, so the listing can be compared after the
    // call.
    c.make(src + ".extracted");
    auto before = listTree(d.path());
    auto r = ExtractVerifiedNestedProgress(Context(), src, kDigest, 0, {}, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), ErrDestinationExists)) << c.name << ": " << r.error().text();
    EXPECT_EQ(listTree(d.path()), before) << c.name;
  }
}

// Only the top folder of the result holds a marker, so an archive must not bring a file of that
// name there, in any letter case. One level down the same name is an ordinary file.
TEST(Pipeline, ReservedNamesOnlyAtTheTop) {
  qm::testing::TempDir d;
  std::string top =
      d.write("top.zip", buildZip({{.name = ".QUILLMOSS-EXTRACTION-STATE.JSON", .data = "{}"}}));
  auto r = ExtractVerifiedNestedProgress(Context(), top, kDigest, 0, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrReservedPath));
  std::string sub =
      d.write("sub.zip", buildZip({{.name = "s/.quillmoss-extraction-state.json", .data = "{}"}}));
  auto ok = ExtractVerifiedNestedProgress(Context(), sub, kDigest, 0, {}, {});
  ASSERT_TRUE(ok) << ok.error().text();
  // The file in the subfolder gets the mode of normal content, not the 0600 of a marker.
  EXPECT_EQ(modeOf(*ok + "/s/.quillmoss-extraction-state.json"), 0644u);
  EXPECT_EQ(listTree(d.path()).size(), 6u);  // both archives, sub's result with its folder, file and marker
}

// Three archives inside each other. Depth 1 opens b.zip and leaves c.zip packed; depth 2 opens
// both. The nested results stand beside their archives, which are kept.
TEST(Pipeline, NestedArchivesWithinDepthAndWithoutMarker) {
  std::string innermost = buildZip({{.name = "deep.txt", .data = "deep"}});
  std::string inner = buildZip({{.name = "in.txt", .data = "in"}, {.name = "c.zip", .data = innermost}});
  std::string outer = buildZip({{.name = "top.txt", .data = "top"}, {.name = "sub/b.zip", .data = inner}});
  for (int depth : {1, 2}) {
    qm::testing::TempDir d;
    std::string src = d.write("a.zip", outer);
    std::vector<std::string> phases;
    std::vector<std::int64_t> nestedBytes;
    auto r = ExtractVerifiedNestedProgress(Context(), src, kDigest, depth,
                                           [&](std::string_view p, std::int64_t bytes, std::int64_t) {
                                             if (phases.empty() || phases.back() != p) phases.emplace_back(p);
                                             if (p == "nested") nestedBytes.push_back(bytes);
                                           },
                                           {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(phases, (std::vector<std::string>{"preflight", "extracting", "nested", "publishing"}));
    // The nested extraction reports as it goes: its own bytes on top of the outer archive's.
    ASSERT_FALSE(nestedBytes.empty());
    // Hides the string of the same name: from here inner is the number of bytes that b.zip unpacks
    // to.
    const auto inner = static_cast<std::int64_t>(2 + innermost.size());  // in.txt and c.zip
    EXPECT_EQ(nestedBytes.back(), nestedBytes.front() + inner);
    // With depth 2 the peak is 4 bytes higher, for the text deep in c.zip. The last report is
    // still the first plus inner, so the count falls back once the deeper archive is done and must
    // not be taken as steadily rising.
    EXPECT_EQ(*std::max_element(nestedBytes.begin(), nestedBytes.end()),
              nestedBytes.front() + inner + (depth == 2 ? 4 : 0));
    std::string nested = *r + "/sub/b.zip.extracted";
    EXPECT_EQ(readAll(nested + "/in.txt"), "in");
    EXPECT_TRUE(fileExists(*r + "/sub/b.zip"));
    // The marker belongs to the outermost result alone; a nested folder is part of that result and
    // cannot be picked up again by itself.
    EXPECT_FALSE(fileExists(nested + "/" + std::string(ExtractMarkerName)));
    EXPECT_EQ(fileExists(nested + "/c.zip.extracted/deep.txt"), depth == 2);
    EXPECT_EQ(modeOf(nested), 0755u);
    EXPECT_EQ(modeOf(nested + "/in.txt"), 0644u);
  }
}

TEST(Pipeline, NestedFailuresAndLimits) {
  qm::testing::TempDir d;
  std::string small = buildZip({{.name = "x", .data = "1"}});
  // 129 archives anywhere in the tree: refused before any is extracted.
  std::vector<ZipMember> many;
  // Spread over three folders of 43 archives each, so a count kept per folder would not reach the
  // limit.
  for (int i = 0; i < 129; ++i)
    many.push_back({.name = "d" + std::to_string(i % 3) + "/n" + std::to_string(i) + ".zip", .data = small});
  auto r = ExtractVerifiedNestedProgress(Context(), d.write("many.zip", buildZip(many)), kDigest, 1, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNestedCountLimit)) << r.error().text();

  // The nested archive's result folder already exists in the outer archive.
  auto taken = ExtractVerifiedNestedProgress(
      Context(),
      d.write("taken.zip", buildZip({{.name = "n.zip", .data = small},
                                     {.name = "n.zip.extracted/", .externalAttrs = unixAttrs(040755)}})),
      kDigest, 1, {}, {});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is(taken.error(), ErrDestinationExists));
  // The text names the nested archive and then its own error, while is() still finds the inner
  // code through that wrapping.
  EXPECT_TRUE(taken.error().text().starts_with("archive_nested_failed: n.zip: archive_destination_exists"))
      << taken.error().text();

  // The outer archive uses all but 10 entries; a nested one with 11 does not fit.
  std::vector<ZipMember> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({.name = "e" + std::to_string(i), .data = "1"});
  std::vector<ZipMember> outer{{.name = "n.zip", .data = buildZip(eleven)}};
  // 1 + 19 = 20 outer entries against a limit of 30 leave 10. The nested archive would fit if
  // counted alone, so this fails only when the count is carried over from the outer one.
  for (int i = 0; i < 19; ++i) outer.push_back({.name = "o" + std::to_string(i), .data = "1"});
  auto full = ExtractVerifiedNestedProgress(Context(), d.write("full.zip", buildZip(outer)), kDigest, 1, {},
                                            Limits{30, 0, 0, 0});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().text().starts_with("archive_nested_failed: n.zip: ")) << full.error().text();
  EXPECT_TRUE(is(full.error(), ErrTooManyEntries)) << full.error().text();
  for (const auto& e : listTree(d.path())) EXPECT_EQ(e.find(TempFolderPrefix), std::string::npos) << e;
}

// A finished extraction made for one owner is the result again for that owner (a run cut short after the
// rename), for none, and never for another one.
TEST(Pipeline, ExistingDestinationIsTheResultOnlyForItsOwner) {
  qm::testing::TempDir d;
  std::string src = d.write("a.zip", buildZip({{.name = "f", .data = "1"}}));
  // Everything but the owner stays the same between calls, so differing results come from the
  // owner alone.
  auto run = [&](const std::string& owner) {
    ExtractOptions options;
    options.owner = owner;
    return ExtractVerifiedNestedProgress(Context(), src, kDigest, 0, {}, {}, options);
  };
  auto made = run("record-a");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(extractionOwnedBy(*made, "record-a"));
  EXPECT_FALSE(extractionOwnedBy(*made, "record-b"));
  auto before = listTree(d.path());
  // The digest matches, yet the folder is refused: another owner must not take over a result it
  // did not make.
  auto other = run("record-b");
  ASSERT_FALSE(other);
  EXPECT_TRUE(is(other.error(), ErrDestinationExists)) << other.error().text();
  EXPECT_EQ(listTree(d.path()), before);
  // value_or turns a failed call into an empty string, so it shows as a mismatch instead of
  // reading a missing value.
  EXPECT_EQ(run("record-a").value_or(""), *made);
  EXPECT_EQ(run("").value_or(""), *made);
}

// Whatever a reader (or anything under it) throws fails that archive with the code for it and takes the
// temporary folder with it; the caller goes on.
TEST(Pipeline, ExceptionInsideTheExtractionFailsOnlyThisArchive) {
  qm::testing::TempDir d;
  // The data is large enough for a report with bytes above 0 while the extraction is running.
  std::string src = d.write("a.tar", tarEntry({.name = "f", .data = std::string(300000, 'x')}) + tarEnd());
  auto r = ExtractVerifiedNestedProgress(Context(), src, kDigest, 0,
                                         [](std::string_view p, std::int64_t bytes, std::int64_t) {
                                           // Throwing from the callback stands for an exception
                                           // from deep inside a reader, raised when some output
                                           // has already been counted.
                                           if (p == "extracting" && bytes > 0)
                                             throw std::out_of_range("stoll");
                                         },
                                         {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrExtractionException)) << r.error().text();
  // The error text is the code followed by the what() of the exception.
  EXPECT_EQ(r.error().text(), "archive_extraction_exception: stoll");
  EXPECT_EQ(listTree(d.path()), std::vector<std::string>{"a.tar"});
}

TEST(Pipeline, CancellationLeavesNoTemporaryFolderAndNoDestination) {
  qm::testing::TempDir d;
  // Eight files of 1 MiB each, so a cancel after 2 MiB comes with most of the archive still ahead.
  std::string src = d.write("a.tar", [] {
    std::string t;
    for (int i = 0; i < 8; ++i)
      t += tarEntry({.name = "f" + std::to_string(i), .data = std::string(1 << 20, 'x')});
    return t + tarEnd();
  }());
  auto [ctx, cancel] = withCancel(Context());
  auto r = ExtractVerifiedNestedProgress(ctx, src, kDigest, 0,
                                         [&](std::string_view p, std::int64_t bytes, std::int64_t) {
                                           // Later reports may call cancel again; the condition
                                           // stays true once it has been reached.
                                           if (p == "extracting" && bytes > (2 << 20)) cancel();
                                         },
                                         {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_EQ(listTree(d.path()), std::vector<std::string>{"a.tar"});
}

TEST(Pipeline, StaleTemporaryFoldersOfThisDestinationOnlyAreRemoved) {
  qm::testing::TempDir d;
  std::string src = d.write("a.zip", buildZip({{.name = "f", .data = "1"}}));
  // The prefix comes from the destination path, not from the archive's, since a temporary folder
  // belongs to one destination.
  std::string prefix = tempFolderPrefix(src + ".extracted");
  // mkdir applies the umask, so chmod sets the exact mode; the mode decides whether a folder may
  // be removed. The file inside makes it a folder with content to lose.
  auto mk = [&](const std::string& name, mode_t mode) {
    std::string p = d.file(name);
    ::mkdir(p.c_str(), mode);
    ::chmod(p.c_str(), mode);
    d.write(name + "/big.bin", "stale");
    return p;
  };
  // The one folder that meets all conditions: this destination's prefix, 16 hex digits, mode 0700
  // and no publishing marker. Each folder below breaks one of them and has to survive.
  std::string stale = mk(prefix + "0123456789abcdef", 0700);
  std::string user = mk(prefix + "fedcba9876543210", 0755);        // a user's folder
  std::string publishing = mk(prefix + "00000000ffffffff", 0700);  // a folder being published
  d.write(prefix + "00000000ffffffff/" + std::string(PublishingMarkerName), "{}");
  // The same digits after the prefix of another destination, whose own extraction may still be
  // running.
  std::string other = mk(tempFolderPrefix(d.file("b.zip.extracted")) + "0123456789abcdef", 0700);
  // Three digits instead of 16: not a name the pipeline makes.
  std::string shortName = mk(prefix + "abc", 0700);
  ::symlink(stale.c_str(), d.file(prefix + "1111111111111111").c_str());
  auto r = ExtractVerifiedNestedProgress(Context(), src, kDigest, 0, {}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fileExists(stale));
  for (const auto& kept : {user, publishing, other, shortName})
    EXPECT_TRUE(fileExists(kept + "/big.bin")) << kept;
  // The link points at the removed folder and dangles by now, so the link itself is looked up
  // instead of its target.
  struct stat st {};
  EXPECT_EQ(::lstat(d.file(prefix + "1111111111111111").c_str(), &st), 0);
}

TEST(ReadableTree, ModesThroughDescriptorsMarkersAtTopOnlyAndNoLinks) {
  qm::testing::TempDir d;
  // The same marker name is placed at the top and in sub, to show that the exception for markers
  // depends on the place and not on the name alone.
  d.write("root/" + std::string(ExtractMarkerName), "{}");
  d.write("root/" + std::string(PublishingMarkerName), "{}");
  d.write("root/sub/" + std::string(ExtractMarkerName), "{}");
  // Mode 0 lets not even the owner read it; the preparation has to open it up all the same.
  d.write("root/sub/locked", "x");
  ::chmod(d.file("root/sub/locked").c_str(), 0);
  for (const char* f : {"root/.quillmoss-extraction-state.json", "root/.quillmoss-publishing.json",
                        "root/sub/.quillmoss-extraction-state.json"}) {
    ::chmod(d.file(f).c_str(), 0600);
  }
  ::chmod(d.file("root/sub").c_str(), 0700);
  ASSERT_TRUE(prepareReadableTree(Context(), d.file("root")));
  EXPECT_EQ(modeOf(d.file("root/.quillmoss-extraction-state.json")), 0600u);
  EXPECT_EQ(modeOf(d.file("root/.quillmoss-publishing.json")), 0600u);
  // Inside a subfolder the name means nothing, so the file becomes readable like any other.
  EXPECT_EQ(modeOf(d.file("root/sub/.quillmoss-extraction-state.json")), 0644u);
  EXPECT_EQ(modeOf(d.file("root/sub/locked")), 0644u);
  EXPECT_EQ(modeOf(d.file("root/sub")), 0755u);

  // A link in the tree is refused, and the file it points at keeps its mode.
  d.write("outside", "secret");
  ::chmod(d.file("outside").c_str(), 0600);
  ::symlink(d.file("outside").c_str(), d.file("root/sub/link").c_str());
  // Setting a mode through the link would open the file outside the tree to others, so the whole
  // call fails instead.
  auto st = prepareReadableTree(Context(), d.file("root"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrSpecialEntry));
  EXPECT_EQ(modeOf(d.file("outside")), 0600u);
}

// The staged tree supplies the folder names, and the modes are set on the folders of the same
// names in target. If one of those has become a link, the change would land outside target.
TEST(ReadableTree, PublishedFolderReplacedByALinkIsRefused) {
  qm::testing::TempDir d;
  d.write("staged/a/b/f", "1");
  d.write("target/a/f", "1");
  ::mkdir(d.file("elsewhere").c_str(), 0700);
  ::symlink(d.file("elsewhere").c_str(), d.file("target/a/b").c_str());
  auto st = preparePublishedDirectories(Context(), d.file("staged"), d.file("target"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrPublishedDirectoryChanged));
  EXPECT_EQ(modeOf(d.file("elsewhere")), 0700u);
  ::unlink(d.file("target/a/b").c_str());
  ::mkdir(d.file("target/a/b").c_str(), 0700);
  // With a real folder in place of the link the same call succeeds, so the link was the only
  // reason for the refusal.
  ASSERT_TRUE(preparePublishedDirectories(Context(), d.file("staged"), d.file("target")));
  EXPECT_EQ(modeOf(d.file("target/a/b")), 0755u);
  // The target folder itself is opened up too, not just the folders below it.
  EXPECT_EQ(modeOf(d.file("target")), 0755u);
}

}  // namespace
}  // namespace qm::archive
