// The records exchanged with the quillmoss server, with their JSON encoders and decoders.
//
// Field names are the wire keys. Every encoder writes its keys in the order the server documents and leaves
// out the keys marked "omitted when empty"; a nested record is always written. Decoders ignore unknown keys,
// leave missing keys (and JSON null) at the zero value, and turn a type mismatch into an error value. A time
// field that holds the zero time (qm::Time{}) is written as "0001-01-01T00:00:00Z" and that text reads back
// as the zero time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qm::api {

// A JSON object of free values ("meta" of a dedupe claim, "data" of a completion report). Written with its
// keys in ascending byte order.
using Table = std::map<std::string, Json>;

// ---- identity and pairing ----

struct ClientMetadata {
  std::string version;
  std::string platform;
  std::string arch;
  std::string variant;
  std::string build_commit;
  std::string build_date;
};

struct ClientProtocolInfo {
  std::string instance_id;
  std::vector<int> protocol_versions;
  std::vector<std::string> capabilities;
};

// The instance id as passed, protocol versions 1, 2, 3 and the six capabilities this client implements.
ClientProtocolInfo CurrentProtocolInfo(std::string_view instanceID);

struct RegisterStartRequest {
  std::string client_name;
  std::string platform;
  std::string arch;
  std::string version;
  std::string variant;
  std::string build_commit;
  std::string build_date;
  ClientProtocolInfo protocol;  // its keys are written at the same level
};

struct RegisterStartResponse {
  std::string pairing_id;
  std::string pairing_code;
  Time expires_at{};
  std::int64_t poll_after_seconds = 0;
};

struct RegisterPollRequest {
  std::string pairing_id;
};

struct RegisterPollResponse {
  std::string status;  // "PENDING", "APPROVED", "EXPIRED", "REJECTED"
  std::int64_t poll_after_seconds = 0;
  std::string client_id;
  std::string client_token;
};

struct RuntimeConfigResponse {
  std::string client_name;
  std::int64_t poll_interval_sec = 0;
  std::int64_t max_parallel_downloads = 0;
  std::int64_t bandwidth_limit_kib_per_sec = 0;
  std::int64_t heartbeat_interval_sec = 0;
  std::int64_t heartbeat_extend_sec = 0;
  std::int64_t dedupe_claim_ttl_sec = 0;
};

// ---- lease ----

struct LeaseRequest {
  std::string client_id;
  ClientMetadata metadata;      // keys at the same level
  ClientProtocolInfo protocol;  // keys at the same level
};

struct IRCSourceSelection {
  std::string mode;
  std::vector<std::string> tried_source_ids;
};

struct ArchiveProcessing {
  bool enabled = false;
  std::string layout;  // "separate" or "same"
  bool delete_original = false;
  std::int64_t nested_depth = 0;
  // Layout "separate" or "same", depth 0..3, and a disabled block carries no deletion and depth 0.
  bool Validate() const;
};

struct QueryInfo {
  std::string name;
  std::string query_id;
};

struct CounterInfo {
  std::string value;
  std::int64_t numeric = 0;
  std::int64_t pad = 0;
  std::int64_t step = 0;
};

struct EffectiveSearch {
  std::optional<CounterInfo> counter;
};

struct Candidate {
  std::string title;
  std::string candidate_id;
};

struct DedupeInfo {
  std::string dedupe_key;
};

struct QualityInfo {
  std::string selected;
  std::string requested;
};

struct IRCXDCCInfo {
  std::string host;
  std::int64_t port = 0;
  bool tls = false;
  std::string tls_verification;
  std::string tls_spki_pin_sha256;
  std::string network;
  std::string channel;
  std::string bot;
  Json package;  // any JSON value (pack number or text); null when absent
  std::string filename;
  std::vector<std::string> prerequisite_channels;
  std::string command_target_kind;
  std::string command_target;
  std::string download_command;
};

struct InstructionOutput {
  std::string dir;
  std::string filename_video;
  std::string filename_subtitle;
};

struct DownloadInstruction {
  std::string download_method;
  std::string source_id;
  std::string mode;  // "single", empty or "xdcc"
  QualityInfo quality;
  std::string provider;
  std::string group_key;
  std::string video_url;
  std::string subtitle_url;
  std::int64_t expected_size = 0;
  std::optional<IRCXDCCInfo> irc;
  std::string dedupe_key;
  std::string website_url;
  std::string candidate_id;
  std::optional<InstructionOutput> output;
};

struct DownloadPayload {
  DownloadInstruction instruction;
  std::optional<std::string> download_path;      // null when absent
  std::optional<std::string> filename_template;  // null when absent
};

struct JobPayload {
  std::int64_t schema_version = 0;
  std::optional<IRCSourceSelection> irc_source_selection;
  std::optional<ArchiveProcessing> archive_processing;
  std::optional<QueryInfo> query;
  std::optional<DedupeInfo> dedupe;
  std::optional<DownloadPayload> download;
  std::optional<EffectiveSearch> effective_search;
  std::vector<Candidate> candidates;
};

struct Lease {
  std::string attempt_id;
  Time expires_at{};
};

struct LeasedJob {
  std::string job_id;
  std::string type;
  JobPayload payload;
  Lease lease;
};

struct LeaseResponse {
  std::optional<LeasedJob> job;  // none when the server has no job
  std::int64_t retry_after_seconds = 0;
};

// ---- completion, dedupe claim, heartbeat ----

struct CompleteResult {
  std::string status;  // "SUCCESS", "FAILED", "RETRYABLE_ERROR", "NOT_FOUND_YET", "CANCELED", "PAUSED"
  std::string error;
  Table data;
};

struct CompleteRequest {
  std::string client_id;  // replaced by the client's own id when sent
  std::string attempt_id;
  CompleteResult result;
};

struct DedupeClaimRequest {
  std::string client_id;  // replaced by the client's own id when sent
  std::string job_id;
  std::string attempt_id;
  std::string dedupe_key;
  std::int64_t ttl_seconds = 0;
  QualityInfo quality;
  Table meta;
};

struct DedupeClaimResponse {
  std::string status;  // "CLAIMED", "IN_PROGRESS", "ALREADY_SUCCEEDED"
  std::string claim_id;
  Time lease_expires_at{};
  std::string result_job_id;
  std::optional<CompleteResult> result;
};

struct ProgressInfo {
  std::string phase;  // "starting", "downloading", "verifying"
  std::int64_t pct = 0;
  std::optional<std::int64_t> bytes_done;
  std::optional<std::int64_t> bytes_total;
  std::optional<std::int64_t> speed_bps;
};

struct HeartbeatRequest {
  std::string client_id;  // replaced by the client's own id when sent
  std::string attempt_id;
  std::int64_t extend_seconds = 0;
  std::optional<ProgressInfo> progress;
  std::string dedupe_key;
};

struct HeartbeatResponse {
  bool ok = false;
  Time lease_expires_at{};
};

struct APIErrorResponse {
  std::string message;
  std::string error;
  std::optional<Time> canceled_at;
};
// "{message error canceled_at}" as failure texts print the record ("<nil>" for no cancellation time).
std::string describe(const APIErrorResponse& e);

// ---- JSON ----

// Encoders: one JSON object per record, keys in declared order.
Json toJson(const ClientMetadata&);
Json toJson(const ClientProtocolInfo&);
Json toJson(const RegisterStartRequest&);
Json toJson(const RegisterStartResponse&);
Json toJson(const RegisterPollRequest&);
Json toJson(const RegisterPollResponse&);
Json toJson(const RuntimeConfigResponse&);
Json toJson(const LeaseRequest&);
Json toJson(const IRCSourceSelection&);
Json toJson(const ArchiveProcessing&);
Json toJson(const QueryInfo&);
Json toJson(const CounterInfo&);
Json toJson(const EffectiveSearch&);
Json toJson(const Candidate&);
Json toJson(const DedupeInfo&);
Json toJson(const QualityInfo&);
Json toJson(const IRCXDCCInfo&);
Json toJson(const InstructionOutput&);
Json toJson(const DownloadInstruction&);
Json toJson(const DownloadPayload&);
Json toJson(const JobPayload&);
Json toJson(const Lease&);
Json toJson(const LeasedJob&);
Json toJson(const LeaseResponse&);
Json toJson(const CompleteResult&);
Json toJson(const CompleteRequest&);
Json toJson(const DedupeClaimRequest&);
Json toJson(const DedupeClaimResponse&);
Json toJson(const ProgressInfo&);
Json toJson(const HeartbeatRequest&);
Json toJson(const HeartbeatResponse&);
Json toJson(const APIErrorResponse&);

// Decoders: fill out from j (an object or null). A non-object, or a key of the wrong type, is an error;
// out may then be partly filled.
Status fromJson(const Json& j, ClientMetadata& out);
Status fromJson(const Json& j, ClientProtocolInfo& out);
Status fromJson(const Json& j, RegisterStartRequest& out);
Status fromJson(const Json& j, RegisterStartResponse& out);
Status fromJson(const Json& j, RegisterPollRequest& out);
Status fromJson(const Json& j, RegisterPollResponse& out);
Status fromJson(const Json& j, RuntimeConfigResponse& out);
Status fromJson(const Json& j, LeaseRequest& out);
Status fromJson(const Json& j, IRCSourceSelection& out);
Status fromJson(const Json& j, ArchiveProcessing& out);
Status fromJson(const Json& j, QueryInfo& out);
Status fromJson(const Json& j, CounterInfo& out);
Status fromJson(const Json& j, EffectiveSearch& out);
Status fromJson(const Json& j, Candidate& out);
Status fromJson(const Json& j, DedupeInfo& out);
Status fromJson(const Json& j, QualityInfo& out);
Status fromJson(const Json& j, IRCXDCCInfo& out);
Status fromJson(const Json& j, InstructionOutput& out);
Status fromJson(const Json& j, DownloadInstruction& out);
Status fromJson(const Json& j, DownloadPayload& out);
Status fromJson(const Json& j, JobPayload& out);
Status fromJson(const Json& j, Lease& out);
Status fromJson(const Json& j, LeasedJob& out);
Status fromJson(const Json& j, LeaseResponse& out);
Status fromJson(const Json& j, CompleteResult& out);
Status fromJson(const Json& j, CompleteRequest& out);
Status fromJson(const Json& j, DedupeClaimRequest& out);
Status fromJson(const Json& j, DedupeClaimResponse& out);
Status fromJson(const Json& j, ProgressInfo& out);
Status fromJson(const Json& j, HeartbeatRequest& out);
Status fromJson(const Json& j, HeartbeatResponse& out);
Status fromJson(const Json& j, APIErrorResponse& out);

// Parses text as one JSON value and decodes it into a fresh record. Empty text fails, as does anything after
// the value other than white space.
template <typename T>
Result<T> decode(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  T out{};
  if (auto st = fromJson(*j, out); !st) return fail(st.error());
  return out;
}

// The wire form of a request body: compact JSON followed by one line break.
std::string encodeBody(const Json& j);

// Times on the wire: RFC 3339 (fraction allowed on reading); the zero time is "0001-01-01T00:00:00Z".
Json timeToJson(Time t);
Result<Time> timeFromJson(const Json& j);

}  // namespace qm::api
