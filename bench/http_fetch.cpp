// Fetches one address into a file with the client's HTTP download (resume record, limit and all), for the
// benchmark in bench/http_download.sh. Prints the bytes and the seconds taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download/http_download.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL DEST [BYTES_PER_SEC]\n", argv[0]);
    return 2;
  }
  std::int64_t limit = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 0;
  auto t0 = std::chrono::steady_clock::now();
  auto out =
      qm::download::DownloadToFile(qm::Context::background(), nullptr, argv[1], argv[2], 0, limit, nullptr);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (out.error) {
    std::fprintf(stderr, "download failed: %s\n", out.error->text().c_str());
    return 1;
  }
  std::printf("bytes=%lld seconds=%.3f\n", static_cast<long long>(out.result->Bytes), secs);
  return 0;
}
