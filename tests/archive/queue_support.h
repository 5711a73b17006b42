// Shared by the queue's tests: archives made by the real tools from a small tree, and the record as stored.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/queue.h"
#include "archive/sandbox.h"
#include "base/sha256.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::archive::testing {

inline std::string digestOf(const std::string& path) {
  auto d = sha256File(Context(), path);
  EXPECT_TRUE(d.has_value());
  return d ? d->hex : std::string();
}

// A tree with several top entries and a nested folder; one file is named like our marker below the top,
// which is payload and must be published like any other file.
inline void writePayload(const qm::testing::TempDir& d, const std::string& root) {
  d.write(root + "/readme.txt", "hello\n");
  d.write(root + "/data/a.bin", std::string(70000, 'a'));
  d.write(root + "/data/deep/b.txt", "b");
  d.write(root + "/data/.quillmoss-extraction-state.json", "not ours");
}

// Relative paths and contents below dir, for comparing a publication with the archive's content.
inline std::vector<std::pair<std::string, std::string>> contents(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& rel : listTree(dir))
    out.emplace_back(rel, rel.ends_with("/") ? "" : readAll(dir + "/" + rel));
  return out;
}

inline std::string makeTarGz(const qm::testing::TempDir& d, const std::string& root, const std::string& out) {
  auto r = qm::testing::runProcess({"tar", "-C", d.file(root), "-czf", out, "."});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

inline Item loadItem(Queue& q, const std::string& client, const std::string& job) {
  auto path = q.itemPath(client, job);
  EXPECT_TRUE(path.has_value());
  auto loaded = q.load(*path);
  EXPECT_TRUE(loaded.has_value() && loaded->first) << (loaded ? "absent" : loaded.error().text());
  return loaded && loaded->first ? loaded->second : Item{};
}

// Names of ours left in a folder (temporary folders, intents, markers).
inline std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& rel : listTree(dir))
    if (rel.find(".quillmoss-") != std::string::npos &&
        rel.find("data/.quillmoss-extraction") == std::string::npos)
      out.push_back(rel);
  return out;
}

}  // namespace qm::archive::testing
