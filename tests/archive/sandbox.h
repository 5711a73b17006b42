// An extraction root whose parent holds a sentinel file: whatever an archive says, after every case the
// sentinel and the parent's listing must be as they were.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm::archive::testing {

// Relative paths below dir, folders with a trailing "/", sorted; links are listed, never followed.
inline void listTree(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir((rel.empty() ? dir : dir + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    ::lstat((dir + "/" + r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.push_back(r + "/");
      listTree(dir, r, out);
    } else {
      out.push_back(r);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
}
inline std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> out;
  listTree(dir, "", out);
  return out;
}

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Sandbox {
  qm::testing::TempDir parent;
  std::string root = parent.file("out");
  Sandbox() {
    ::mkdir(root.c_str(), 0700);
    parent.write("sentinel.txt", "keep me");
  }
  void expectOutsideUntouched() const {
    std::vector<std::string> top;
    DIR* d = ::opendir(parent.path().c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") top.push_back(n);
    }
    ::closedir(d);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"out", "sentinel.txt"}));
    struct stat st {};
    ASSERT_EQ(::lstat(parent.file("sentinel.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readAll(parent.file("sentinel.txt")), "keep me");
  }
};

}  // namespace qm::archive::testing
