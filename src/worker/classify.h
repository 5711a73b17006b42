// The failure classification of a transfer: which completion status, error code and data a failed download
// reports. The rows are tried in order and the first match decides.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qm::worker {

// The data of a completion report: written as a JSON object with its keys in ascending byte order.
using ReportData = std::map<std::string, Json>;

// Completion statuses.
inline constexpr std::string_view StatusSuccess = "SUCCESS";
inline constexpr std::string_view StatusFailed = "FAILED";
inline constexpr std::string_view StatusRetryable = "RETRYABLE_ERROR";
inline constexpr std::string_view StatusNotFoundYet = "NOT_FOUND_YET";
inline constexpr std::string_view StatusCanceled = "CANCELED";
inline constexpr std::string_view StatusPaused = "PAUSED";

// The IRC part of the instruction as the report names it; all empty for a job without one.
struct ReportIRC {
  std::string host;
  std::string channel;
  std::string bot;
  std::string filename;
};

struct Classification {
  std::string status;
  std::string code;
  ReportData data;
  int row = 0;  // the table row that decided, for the log and the tests
};

Classification classifyFailure(const Error& err, const ReportIRC& irc, std::string_view videoURL,
                               std::string_view dedupeKey);

}  // namespace qm::worker
