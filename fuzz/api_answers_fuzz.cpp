// The server's answers (lease, heartbeat, runtime configuration, pairing, errors, the release check):
// decoding never crashes, and what decodes writes out and reads back to the same text. The first byte picks
// the answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.h"
#include "fuzz_check.h"
#include "update/update.h"

namespace {

template <typename T>
void roundTrip(std::string_view text) {
  auto first = qm::api::decode<T>(text);
  if (!first) return;
  const std::string once = qm::dumpCompact(qm::api::toJson(*first));
  auto again = qm::api::decode<T>(once);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(qm::dumpCompact(qm::api::toJson(*again)) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace qm::api;
  switch (data[0] % 8) {
    case 0:
      roundTrip<LeaseResponse>(text);
      break;
    case 1:
      roundTrip<HeartbeatResponse>(text);
      break;
    case 2:
      roundTrip<RuntimeConfigResponse>(text);
      break;
    case 3:
      roundTrip<RegisterStartResponse>(text);
      break;
    case 4:
      roundTrip<RegisterPollResponse>(text);
      break;
    case 5:
      roundTrip<APIErrorResponse>(text);
      break;
    case 6:
      roundTrip<DedupeClaimResponse>(text);
      break;
    case 7: {
      auto release = qm::update::DecodeRelease(text);
      if (release)
        QM_FUZZ_CHECK(release->DownloadPath.starts_with("/downloads/") &&
                      release->DownloadPath.find("..") == std::string::npos);
      break;
    }
  }
  return 0;
}
