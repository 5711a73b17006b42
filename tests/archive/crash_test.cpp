#include <gtest/gtest.h>

#include <random>

#include "archive/pipeline.h"
#include "archive/sandbox.h"
#include "base/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::archive {
namespace {

using namespace qm::archive::testing;

// A child process killed at each step of the pipeline leaves either no destination or a complete marked
// one, and the next run finishes the work and leaves no temporary folder behind.
TEST(PipelineCrash, KillAtEveryStepThenRunAgain) {
  const std::string digest(64, 'c');
  qm::testing::TempDir tree;
  std::mt19937_64 rng(3);
  std::string random(3 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  tree.write("t/big.bin", random);
  for (int i = 0; i < 20; ++i)
    tree.write("t/d" + std::to_string(i % 4) + "/f" + std::to_string(i), std::string(i * 100, 'a' + i));
  auto expected = listTree(tree.file("t"));

  for (const char* step : {"temp-created", "writing", "extracted", "synced", "marked", "renamed"}) {
    qm::testing::TempDir d;
    std::string src = d.file("a.tar.gz");
    ASSERT_EQ(qm::testing::runProcess({"tar", "-C", tree.file("t"), "-czf", src, "."}).status, 0);
    std::string dest = src + ".extracted";

    auto killed = qm::testing::runProcess({QM_EXTRACT_CHILD, src, digest, "0", step});
    EXPECT_EQ(killed.status, 128 + 9) << step << ": " << killed.err;
    if (fileExists(dest)) {
      EXPECT_TRUE(finishedDirectory(dest, digest, "")) << step;
      EXPECT_STREQ(step, "renamed");
    }

    auto again = qm::testing::runProcess({QM_EXTRACT_CHILD, src, digest});
    ASSERT_EQ(again.status, 0) << step << ": " << again.err;
    EXPECT_EQ(again.out, dest + "\n");
    auto got = listTree(dest);
    std::erase(got, std::string(ExtractMarkerName));
    EXPECT_EQ(got, expected) << step;
    EXPECT_EQ(readAll(dest + "/big.bin"), random) << step;
    EXPECT_EQ(listTree(d.path()).size(), 1 + 1 + expected.size() + 1) << step;  // source, dest/, tree, marker
    for (const auto& e : listTree(d.path()))
      EXPECT_EQ(e.find(TempFolderPrefix), std::string::npos) << step << ": " << e;
  }
}

}  // namespace
}  // namespace qm::archive
