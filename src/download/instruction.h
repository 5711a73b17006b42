// The download instruction of a leased job, checked and normalised before anything is fetched. Every refusal
// is a fixed English text that the job loop reports to the server as the error code, so the texts matter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/json.h"

namespace qm::download {

struct InstructionOutput {
  std::string Dir;
  std::string FilenameVideo;  // never empty after parsing
  std::string FilenameSubtitle;
};

struct IRCInstruction {
  std::string Host;
  std::int64_t Port = 0;
  bool TLS = false;
  std::string TLSVerification;
  std::string TLSSPKIPinSHA256;
  std::string Channel;
  std::string Bot;
  std::int64_t Package = 0;
  std::string Filename;
  std::string DownloadMethod;
  std::string SourceID;
  std::string CommandTargetKind;
  std::string CommandTarget;
  std::string DownloadCommand;
  std::string Network;
  std::vector<std::string>
      PrerequisiteChannels;  // prerequisites first, the main channel last unless among them
};

struct IRCXDCCPlan {
  IRCInstruction IRC;
  InstructionOutput Output;
};

struct ParsedInstruction {
  std::string Mode;
  std::string VideoURL;
  std::int64_t ExpectedSize = 0;
  InstructionOutput Output;
  std::optional<IRCInstruction> IRC;  // only for mode "xdcc"
  std::string DedupeKey;
  std::string Provider;
  std::string CandidateID;
  std::string WebsiteURL;
  api::QualityInfo Quality;
};

// downloadPath is the payload's download_path (nullopt when the payload has none).
qm::Result<ParsedInstruction> ParseDownloadInstruction(const std::optional<std::string>& downloadPath,
                                                       const api::DownloadInstruction& instruction);
qm::Result<IRCXDCCPlan> BuildIRCXDCCPlan(const std::optional<std::string>& downloadPath,
                                         const api::DownloadInstruction& instruction);

// The display form of the output path, with "/" separators.
std::string RelativeOutputPath(const InstructionOutput& output);

// The rules of an "irc_command" source; the XDCC entry applies them again to its options.
qm::Status validateIRCCommandSource(std::string_view sourceID, std::string_view host, std::int64_t port,
                                    std::string_view channel, std::string_view bot, std::string_view filename,
                                    std::string_view targetKind, std::string_view target,
                                    std::string_view command);
bool validIRCChannel(std::string_view name);
// A letter, then at most 29 letters, digits or _[]{}|`^-.
bool validBotName(std::string_view name);
qm::Status validateCommandOutput(std::string_view dir, std::string_view filename, std::string_view subtitle);
qm::Result<std::int64_t> parseRequiredPackage(const Json& value);
// True when s holds a byte below 0x20 or 0x7F.
bool hasIRCControls(std::string_view s);

}  // namespace qm::download
