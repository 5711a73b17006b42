// Runs one extraction as its own process: the kill test ends it with SIGKILL at a named step, and the
// extraction benchmark times it.
//   archive_extract_child <source> <digest> [depth] [kill-step]
// Prints the destination and exits 0; prints the error and exits 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/pipeline.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <source> <digest> [depth] [kill-step]\n", argv[0]);
    return 2;
  }
  std::string killAt = argc > 4 ? argv[4] : "";
  int depth = argc > 3 ? std::atoi(argv[3]) : 0;
  qm::archive::ExtractOptions opts;
  opts.checkpoint = [&](std::string_view step) {
    if (step == killAt) std::raise(SIGKILL);
  };
  // "writing": killed once the first bytes of the first file are on their way.
  qm::archive::ProgressFn progress = [&](std::string_view phase, std::int64_t bytes, std::int64_t) {
    if (killAt == "writing" && phase == "extracting" && bytes > 0) std::raise(SIGKILL);
  };
  auto r = qm::archive::ExtractVerifiedNestedProgress(qm::Context(), argv[1], argv[2], depth, progress,
                                                      qm::archive::Limits{}, opts);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", r->c_str());
  return 0;
}
