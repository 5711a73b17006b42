// Shared by the archive fuzz targets: a fresh extraction root per input in memory-backed storage, and the
// properties every outcome must keep.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <string>

#include "archive/extractor.h"
#include "archive/tree_walk.h"
#include "fuzz_check.h"

namespace qm::archive::fuzzing {

// Small limits keep each input cheap; the rules are the same at any size.
inline Limits fuzzLimits() {
  return Limits{512, 1 << 20, 4 << 20, 300};
}

class Root {
 public:
  Root() {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/qm-archive-fuzz-XXXXXX";
    parent_ = ::mkdtemp(tmpl.data());
    root_ = parent_ + "/out";
    ::mkdir(root_.c_str(), 0700);
  }
  ~Root() { (void)removeTree(parent_); }
  const std::string& path() const { return root_; }

  // Nothing but plain files and folders below the root, nothing beside it, and no more bytes than allowed.
  void check(const Extractor& ex, bool succeeded) const {
    std::int64_t bytes = 0;
    Status walked = walkTree(Context(), root_, [&](const WalkEntry& e) -> Status {
      QM_FUZZ_CHECK(S_ISREG(e.st.st_mode) || S_ISDIR(e.st.st_mode));
      if (S_ISREG(e.st.st_mode)) bytes += e.st.st_size;
      return ok();
    });
    QM_FUZZ_CHECK(walked.has_value());
    QM_FUZZ_CHECK(bytes == ex.bytesWritten());
    QM_FUZZ_CHECK(bytes <= fuzzLimits().MaxTotalBytes);
    int beside = 0;
    (void)walkTree(Context(), parent_, [&](const WalkEntry& e) -> Status {
      if (e.rel.find('/') == std::string::npos) ++beside;
      return ok();
    });
    QM_FUZZ_CHECK(beside == 1);
    (void)succeeded;
  }

 private:
  std::string parent_, root_;
};

}  // namespace qm::archive::fuzzing
