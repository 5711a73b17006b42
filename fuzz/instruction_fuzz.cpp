// A leased job's download instruction with the output-path rules: parsing never crashes, and every path a
// parsed instruction leads to stays inside the download folder. The input is a leased job as the server
// sends it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/records.h"
#include "download/instruction.h"
#include "fuzz_check.h"
#include "worker/output_paths.h"

namespace {

std::string root;

void checkInside(const qm::Result<std::string>& path) {
  if (!path) return;
  const std::string normal = std::filesystem::path(*path).lexically_normal().string();
  QM_FUZZ_CHECK(*path == normal);
  QM_FUZZ_CHECK(normal.starts_with(root + "/") && normal.size() > root.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qm-fuzz-instruction.XXXXXX";
  QM_FUZZ_CHECK(mkdtemp(dir) != nullptr);
  root = dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto job = qm::api::decode<qm::api::LeasedJob>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!job || !job->payload.download) return 0;
  const auto& d = *job->payload.download;
  auto parsed = qm::download::ParseDownloadInstruction(d.download_path, d.instruction);
  if (!parsed) return 0;
  QM_FUZZ_CHECK(!parsed->Output.FilenameVideo.empty());
  (void)qm::download::RelativeOutputPath(parsed->Output);
  auto video = qm::worker::safeDownloadPath(root, parsed->Output.Dir, parsed->Output.FilenameVideo);
  checkInside(video);
  if (!parsed->Output.FilenameSubtitle.empty())
    checkInside(qm::worker::safeDownloadPath(root, parsed->Output.Dir, parsed->Output.FilenameSubtitle));
  if (video) {
    auto chosen = qm::worker::chooseNewJobOutput(*video, job->job_id);
    checkInside(chosen);
    if (chosen)
      QM_FUZZ_CHECK(std::filesystem::path(*chosen).parent_path() ==
                    std::filesystem::path(*video).parent_path());
  }
  return 0;
}
