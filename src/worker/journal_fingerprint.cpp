/*
 * Hashes an instruction's serialised form, so instructions that encode to the same text share a
 * fingerprint; an exception while encoding becomes a failed Result.
 */
#include "api/records.h"
#include "base/json.h"
#include "base/sha256.h"
#include "worker/journal.h"

namespace qm::worker {

Result<std::string> instructionFingerprint(const api::DownloadInstruction& instruction) {
  std::string encoded;
  try {
    encoded = dumpCompact(api::toJson(instruction));
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return sha256Hex(encoded);
}

}  // namespace qm::worker
