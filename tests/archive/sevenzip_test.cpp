// The 7-Zip runner against the real programs and against a scripted "7zz" placed first on the search path
// for what the real ones cannot be made to do (RAR-style listings, lying listings, exit codes, hangs,
// floods).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "archive/errors.h"
#include "archive/pipeline.h"
#include "archive/preflight.h"
#include "archive/sandbox.h"
#include "archive/sevenzip.h"
#include "base/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::archive {
namespace {

using namespace std::chrono_literals;
using namespace qm::archive::testing;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;

const std::string kDigest(64, 'a');
constexpr const char* kReal7zz = "/usr/bin/7zz";
constexpr const char* kReal7z = "/usr/bin/7z";

std::string crcHex(std::string_view data) {
  uLong c = ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return fmt::format("{:08X}", c);
}

void run7zz(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.empty() ? "/" : cwd,
                                kReal7zz};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = qm::testing::runProcess(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A folder of programs that becomes the whole search path.
struct Bin {
  TempDir dir;
  std::unique_ptr<ScopedEnv> path;
  explicit Bin(const std::string& extra = "") {
    path = std::make_unique<ScopedEnv>("PATH", (dir.path() + extra).c_str());
  }
  void link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0);
  }
  void script(const std::string& name, const std::string& body) const {
    dir.write(name, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(dir.file(name).c_str(), 0755), 0);
  }
};

// A scripted "7zz": every call is logged to "calls"; the command letter selects "on-<letter>.sh", sourced
// with the call's arguments. Without such a script the call succeeds and prints nothing.
struct Fake7zz : Bin {
  Fake7zz() : Bin(":/usr/bin:/bin") {
    script("7zz",
           "d=$(dirname \"$0\")\nprintf '%s\\n' \"$*\" >>\"$d/calls\"\nf=\"$d/on-$1.sh\"\n"
           "[ -f \"$f\" ] || exit 0\n. \"$f\"\n");
  }
  void on(char command, const std::string& body) const {
    dir.write(std::string("on-") + command + ".sh", body);
  }
  void listing(const std::string& text) const {
    dir.write("listing", text);
    on('l', "cat \"$d/listing\"\n");
  }
  void stream(const std::string& bytes, int status = 0) const {
    dir.write("stream", bytes);
    on('x', "cat \"$d/stream\"\nexit " + std::to_string(status) + "\n");
  }
  std::vector<std::string> calls(char command) const {
    std::vector<std::string> out;
    std::ifstream in(dir.file("calls"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == command) out.push_back(line);
    }
    return out;
  }
};

std::string fileRecord(const std::string& path, const std::string& data, bool withCrc = true) {
  return "Path = " + path + "\nSize = " + std::to_string(data.size()) +
         "\nAttributes = A -rw-r--r--\nCRC = " + (withCrc ? crcHex(data) : "") + "\nEncrypted = -\n\n";
}
std::string dirRecord(const std::string& path) {
  return "Path = " + path + "\nSize = 0\nAttributes = D drwxr-xr-x\nCRC = \nEncrypted = -\n\n";
}

// A tree of random files (one empty, one with a UTF-8 name) in several folders.
std::string makeTree(const TempDir& work, int files, std::size_t maxSize) {
  std::mt19937_64 rng(7);
  std::string root = work.file("tree");
  work.write("tree/empty", "");
  work.write("tree/grüße/ü.txt", "umlaut\n");
  for (int i = 0; i < files; ++i) {
    std::string data(rng() % maxSize, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng() % 2 == 0 ? rng() : 'a' + i % 3);
    work.write(fmt::format("tree/d{}/f{}.bin", i % 5, i), data);
  }
  return root;
}

void expectSameTree(const std::string& want, const std::string& got) {
  std::vector<std::string> a = listTree(want), b = listTree(got);
  std::erase(b, std::string(".quillmoss-extraction-state.json"));
  ASSERT_EQ(a, b);
  for (const auto& rel : a) {
    if (rel.back() == '/') continue;
    EXPECT_EQ(readAll(want + "/" + rel), readAll(got + "/" + rel)) << rel;
  }
}

// Running, and not a zombie left for whichever process adopted it.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool hasTempFolder(const std::string& dir) {
  for (const auto& name : listTree(dir)) {
    if (name.starts_with(".quillmoss-extract-")) return true;
  }
  return false;
}

TEST(SevenZipRunner, ProgramIsFoundByOrderAndEachOneExtracts) {
  TempDir work;
  std::string tree = makeTree(work, 12, 5000);
  run7zz({"a", "-bso0", "-bsp0", work.file("t.7z"), "."}, tree);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // program name -> target, in the bin folder
    const char* relative;                                    // a program only in a relative entry
    const char* want;                                        // the program found, nullptr: missing
  } cases[] = {
      {"both", {{"7zz", kReal7zz}, {"7z", kReal7z}}, nullptr, "7zz"},
      {"only 7z", {{"7z", kReal7z}}, nullptr, "7z"},
      {"only 7zz", {{"7zz", kReal7zz}}, nullptr, "7zz"},
      {"7zz in a relative entry only", {{"7z", kReal7z}}, "7zz", "7z"},
      {"neither", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwdBin;
    if (c.relative) {
      ASSERT_EQ(::symlink(kReal7zz, cwdBin.file(c.relative).c_str()), 0);
    }
    ASSERT_EQ(::chdir(cwdBin.path().c_str()), 0);
    Bin bin(c.relative ? ":.:" : "");
    for (const auto& [name, target] : c.links) bin.link(name, target);
    auto found = sevenZipBinary();
    TempDir out;
    std::string src = out.file("t.7z");
    ASSERT_EQ(::link(work.file("t.7z").c_str(), src.c_str()), 0);
    auto dest = extract(Context(), src, kDigest, 0, {}, {});
    ASSERT_EQ(::chdir("/"), 0);
    if (!c.want) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(is(found.error(), ErrSevenZipMissing));
      ASSERT_FALSE(dest);
      EXPECT_EQ(dest.error().text(), "archive_7zip_missing");
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bin.dir.file(c.want));
    ASSERT_TRUE(dest) << dest.error().text();
    expectSameTree(tree, *dest);
  }
}

TEST(SevenZipRunner, SetsAndRenamedArchivesExtractByteIdentical) {
  TempDir work;
  std::string tree = makeTree(work, 40, 120000);
  // A wrapper that logs each call and runs the real program, so the runs themselves can be seen.
  Bin bin(":/usr/bin:/bin");
  bin.script("7zz", "printf '%s\\n' \"$1\" >>\"$(dirname \"$0\")/calls\"\nexec " + std::string(kReal7zz) +
                        " \"$@\"\n");
  auto calls = [&] {
    std::string text = bin.dir.read("calls");
    ::unlink(bin.dir.file("calls").c_str());
    return text;
  };

  TempDir sets;
  run7zz({"a", "-bso0", "-bsp0", "-v1m", sets.file("multi.7z"), "."}, tree);
  ASSERT_TRUE(fileExists(sets.file("multi.7z.002")));
  auto multi = extract(Context(), sets.file("multi.7z.001"), kDigest, 0, {}, {});
  ASSERT_TRUE(multi) << multi.error().text();
  expectSameTree(tree, *multi);
  // Preflight listing; then test, listing and one extract run for the whole set.
  EXPECT_EQ(calls(), "l\nt\nl\nx\n");
  EXPECT_NE(readAll(*multi + "/.quillmoss-extraction-state.json").find("volume_digest"), std::string::npos);

  run7zz({"a", "-bso0", "-bsp0", work.file("one.7z"), "."}, tree);
  std::string one = readAll(work.file("one.7z"));
  TempDir renamed;
  auto part = extract(Context(), renamed.write("x.part1.rar", one), kDigest, 0, {}, {});
  ASSERT_TRUE(part) << part.error().text();
  expectSameTree(tree, *part);
  EXPECT_EQ(calls(), "l\nt\nl\nx\n");

  // A classic RAR name with a stray continuation volume: a set of two, tested, with a signature.
  renamed.write("y.r00", "stray");
  auto classic = extract(Context(), renamed.write("y.rar", one), kDigest, 0, {}, {});
  ASSERT_TRUE(classic) << classic.error().text();
  expectSameTree(tree, *classic);
  EXPECT_EQ(calls(), "l\nt\nl\nx\n");
  EXPECT_NE(readAll(*classic + "/.quillmoss-extraction-state.json").find("volume_digest"), std::string::npos);

  // A plain 7z is neither tested nor given a signature.
  auto plain = extract(Context(), renamed.write("z.7z", one), kDigest, 0, {}, {});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(calls(), "l\nl\nx\n");
  EXPECT_EQ(readAll(*plain + "/.quillmoss-extraction-state.json").find("volume_digest"), std::string::npos);
}

TEST(SevenZipRunner, EncryptedAndDamagedArchivesAreRefused) {
  TempDir work;
  work.write("tree/a.txt", std::string(200000, 'a'));
  work.write("tree/b.bin", std::string(3000000, 'b') + "tail");
  std::mt19937 rng(3);
  std::string noise(2500000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  work.write("tree/noise.bin", noise);
  std::string tree = work.file("tree");
  TempDir out;
  run7zz({"a", "-bso0", "-bsp0", "-psecret", out.file("enc.7z"), "."}, tree);
  run7zz({"a", "-bso0", "-bsp0", "-psecret", "-mhe=on", out.file("hidden.7z"), "."}, tree);
  run7zz({"a", "-bso0", "-bsp0", "-v1m", out.file("set.7z"), "."}, tree);
  // Damage the middle of the set: its listing still reads, the test does not.
  {
    std::fstream f(out.file("set.7z.002"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(400000);
    f.write("garbage!garbage!", 16);
  }
  Bin bin(":/usr/bin:/bin");
  bin.link("7zz", kReal7zz);

  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"enc.7z", "archive_encrypted_unsupported"},
      {"hidden.7z", "archive_7zip_list_failed: exit status 2"},
      {"set.7z.001", "archive_volume_incomplete_or_corrupt: exit status 2"},
  };
  for (const auto& c : cases) {
    auto r = extract(Context(), out.file(c.source), kDigest, 0, {}, {});
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().text(), c.want) << c.source;
    EXPECT_FALSE(fileExists(out.file(std::string(c.source) + ".extracted")));
    EXPECT_FALSE(hasTempFolder(out.path()));
  }
}

// The entries' data comes from one run and is cut by the listed sizes; each piece must match its CRC and
// the stream must end exactly after the last one.
TEST(SevenZipRunner, OneStreamIsCheckedPieceByPiece) {
  const std::string a = "abc", b = "defgh";
  const std::string good =
      dirRecord("d") + fileRecord("d/a", a) + fileRecord("d/empty", "") + fileRecord("d/b", b);
  // The sizes lie and shift the boundary; their sum and the CRCs are those of the true pieces.
  const std::string shifted = dirRecord("d") + "Path = d/a\nSize = 4\nAttributes = A\nCRC = " + crcHex(a) +
                              "\nEncrypted = -\n\nPath = d/b\nSize = 4\nAttributes = A\nCRC = " + crcHex(b) +
                              "\nEncrypted = -\n";
  struct Case {
    const char* name;
    std::string listing;
    std::string script;  // on-x.sh
    const char* want;    // nullptr: extracted
  } cases[] = {
      {"exact", good, "printf abcdefgh\n", nullptr},
      {"exact but failed exit", good, "printf abcdefgh\nexit 2\n",
       "archive_7zip_extract_failed: exit status 2"},
      {"shifted", shifted, "printf abcdefgh\n", "archive_7zip_stream_size_mismatch"},
      {"one size lies",
       dirRecord("d") + "Path = d/a\nSize = 4\nAttributes = A\nCRC = " + crcHex(a) + "\nEncrypted = -\n\n" +
           fileRecord("d/b", b),
       "printf abcdefgh\n", "archive_7zip_stream_size_mismatch"},
      {"one byte more", good, "printf abcdefghi\n", "archive_7zip_stream_size_mismatch"},
      {"one byte less", good, "printf abcdefg\n", "unexpected EOF"},
      {"killed", good, "printf abc\nkill -KILL $$\n", "unexpected EOF"},
      {"error flood", good, "printf abc\nwhile :; do echo flood >&2; done\n", "archive_7zip_output_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake7zz fake;
    fake.listing(c.listing);
    fake.on('x', c.script);
    TempDir out;
    auto r = extract(Context(), out.write("x.7z", "7z-bytes"), kDigest, 0, {}, {});
    // One run for the whole archive, naming no entry.
    EXPECT_EQ(fake.calls('x'),
              (std::vector<std::string>{"x -so -spd -sccUTF-8 -p- -bsp0 " + out.file("x.7z")}));
    EXPECT_FALSE(hasTempFolder(out.path()));
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(readAll(*r + "/d/a"), a);
      EXPECT_EQ(readAll(*r + "/d/b"), b);
      EXPECT_EQ(readAll(*r + "/d/empty"), "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(fileExists(out.file("x.7z.extracted")));
  }
}

// A listing without CRC for a file with data (as RAR5 gives) falls back to one named run per file.
TEST(SevenZipRunner, ListingWithoutCrcsExtractsEntryByEntry) {
  Fake7zz fake;
  fake.listing(dirRecord("d") + fileRecord("d/a", "first", false) + fileRecord("d/-b", "second!", false));
  fake.dir.write("data/d/a", "first");
  fake.dir.write("data/d/-b", "second!");
  // The entry name is the last argument; "-spd" makes it literal.
  fake.on('x', "eval last=\\${$#}\ncat \"$d/data/$last\"\n");
  TempDir out;
  auto r = extract(Context(), out.write("r.rar", "rar-bytes"), kDigest, 0, {}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll(*r + "/d/a"), "first");
  EXPECT_EQ(readAll(*r + "/d/-b"), "second!");
  std::string prefix = "x -so -spd -sccUTF-8 -p- -bsp0 " + out.file("r.rar") + " ";
  EXPECT_EQ(fake.calls('x'), (std::vector<std::string>{prefix + "d/a", prefix + "d/-b"}));

  // A named run that writes more than its entry.
  fake.on('x', "eval last=\\${$#}\ncat \"$d/data/$last\"\nprintf more\n");
  TempDir again;
  auto longer = extract(Context(), again.write("r.rar", "rar-bytes"), kDigest, 0, {}, {});
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "archive_7zip_stream_size_mismatch");
}

TEST(SevenZipRunner, ProgramAndSetFailuresHaveTheirCodes) {
  const std::string listing = fileRecord("a", "abc");
  const std::string zeros30001(30001, '\0');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // the archive first
    std::string listing;
    std::vector<std::pair<char, std::string>> scripts;
    const char* want;  // nullptr: extracted
  } cases[] = {
      {"listing fails",
       {{"x.7z", "7z"}},
       listing,
       {{'l', "exit 2\n"}},
       "archive_7zip_list_failed: exit status 2"},
      {"listing above 16 MiB",
       {{"x.7z", "7z"}},
       listing,
       {{'l', "cat \"$d/listing\"\nhead -c 16777216 /dev/zero | tr '\\0' x\n"}},
       "archive_7zip_list_failed: archive_7zip_output_limit"},
      {"flood while listing",
       {{"x.7z", "7z"}},
       listing,
       {{'l', "while :; do echo flood >&2; done\n"}},
       "archive_7zip_list_failed: archive_7zip_output_limit"},
      {"test of a RAR set fails",
       {{"x.part1.rar", "r1"}, {"x.part2.rar", "r2"}},
       listing,
       {{'t', "exit 2\n"}, {'x', "printf abc\n"}},
       "archive_volume_incomplete_or_corrupt: exit status 2"},
      {"RAR set with split entries",
       {{"x.part1.rar", "r1"}, {"x.part2.rar", "r2"}},
       "Path = a\nSize = 3\nAttributes = A\nCRC = " + crcHex("abc") + "\nEncrypted = -\nSplit After = +\n",
       {{'x', "printf abc\n"}},
       nullptr},
      {"split entry of a single archive",
       {{"x.rar", "r"}},
       "Path = a\nSize = 3\nAttributes = A\nEncrypted = -\nSplit After = +\n",
       {},
       "archive_special_entry_rejected"},
      {"empty archive file", {{"x.7z", ""}}, listing, {}, "archive_invalid_source_size"},
      {"ratio 30100:100",
       {{"x.7z", std::string(100, 'z')}},
       fileRecord("a", std::string(30100, '\0')),
       {},
       "archive_compression_ratio_limit"},
      {"ratio 30001:100",
       {{"x.7z", std::string(100, 'z')}},
       fileRecord("a", zeros30001),
       {{'x', "head -c 30001 /dev/zero\n"}},
       nullptr},
      {"listing not in its form",
       {{"x.7z", "7z"}},
       "Path = a\nSize: 3\n",
       {},
       "archive_invalid_7zip_listing: record=1 malformed_field"},
      {"name taken for an option", {{"x.7z", "7z"}}, fileRecord("-sdel", "abc"), {}, "archive_unsafe_path"},
      {"folder with data",
       {{"x.7z", "7z"}},
       "Path = d\nSize = 1\nAttributes = D\nEncrypted = -\n",
       {},
       "archive_directory_with_data"},
      {"names that collide",
       {{"x.7z", "7z"}},
       fileRecord("A", "1") + fileRecord("a", "2"),
       {},
       "archive_duplicate_or_conflicting_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake7zz fake;
    fake.listing(c.listing);
    for (const auto& [command, body] : c.scripts) fake.on(command, body);
    TempDir out;
    for (const auto& [name, data] : c.files) out.write(name, data);
    auto r = extract(Context(), out.file(c.files.front().first), kDigest, 0, {}, {});
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(hasTempFolder(out.path()));
  }

  // A set above 1 TiB, its volume a sparse file.
  Fake7zz fake;
  fake.listing(listing);
  TempDir out;
  std::string big = out.write("big.7z", "");
  ASSERT_EQ(::truncate(big.c_str(), MaxVolumeSetBytes + 1), 0);
  auto r = extract(Context(), big, kDigest, 0, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "archive_volume_size_limit");
  // No extract run starts before every check has passed.
  EXPECT_TRUE(fake.calls('x').empty());
}

// A pause or shutdown while 7-Zip lists, tests or extracts ends the program at once and returns the
// cancellation, which the queue takes as "try again later", never as the archive's failure.
TEST(SevenZipRunner, CancellationEndsTheRunAndIsReturnedAsSuch) {
  const std::string listing = fileRecord("a", "abc");
  // A helper of the program's that would outlive it unless its whole process group is ended.
  const std::string hang = "sleep 30 & echo $! >\"$d/helper\"\nwait\n";
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::pair<char, std::string>> scripts;
  } cases[] = {
      {"preflight listing", "x.7z", {{'l', hang}}},
      {"listing before extraction",
       "x.7z",
       {{'l', "if [ -f \"$d/listed\" ]; then " + hang + "fi\ntouch \"$d/listed\"\ncat \"$d/listing\"\n"}}},
      {"test of a set", "x.part1.rar", {{'t', hang}}},
      {"extraction", "x.7z", {{'x', "printf a\n" + hang}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake7zz fake;
    fake.listing(listing);
    for (const auto& [command, body] : c.scripts) fake.on(command, body);
    TempDir out;
    out.write("x.7z", "7z");
    out.write("x.part1.rar", "r1");
    out.write("x.part2.rar", "r2");
    auto [ctx, cancel] = withCancel(Context());
    // The pause comes once the program is at the step this case means (a loaded machine may take long to
    // get there).
    std::atomic<std::chrono::steady_clock::time_point> pausedAt{};
    std::jthread pause([&, cancel] {
      for (int i = 0; i < 1000 && !fake.dir.read("helper").ends_with("\n"); ++i)
        std::this_thread::sleep_for(20ms);
      pausedAt = std::chrono::steady_clock::now();
      cancel();
    });
    auto r = extract(ctx, out.file(c.source), kDigest, 0, {}, {});
    auto returned = std::chrono::steady_clock::now();
    pause.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
    EXPECT_LT(returned - pausedAt.load(), 10s);
    EXPECT_FALSE(hasTempFolder(out.path()));
    EXPECT_FALSE(fileExists(out.file(std::string(c.source) + ".extracted")));
    int helper = std::stoi(fake.dir.read("helper"));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = !alive(helper);
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
  }

  // A deadline is reported as the deadline.
  Fake7zz fake;
  fake.on('l', "exec sleep 30\n");
  TempDir out;
  auto [ctx, cancel] = withTimeout(Context(), 200ms);
  auto r = estimateOutputBytes(ctx, out.write("x.7z", "7z"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  EXPECT_EQ(r.error().text().rfind("archive_7zip_list_failed: ", 0), 0u) << r.error().text();
  cancel();
}

}  // namespace
}  // namespace qm::archive
