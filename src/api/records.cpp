/*
 * Converts the API records to and from JSON. Encoders build an object key by key and call each
 * other for nested records; helpers ending in Metadata and Protocol write into the caller's
 * object, which keeps those keys at the same level. Each decoder makes a Reader over the JSON
 * value, pulls its keys one after another and returns the reader's status at the end, so one bad
 * key does not stop the reads after it. Errors from nested decoders go back to the outer Reader,
 * which keeps the first. A caller has to look at the returned status before using the record.
 */
#include "api/records.h"

#include <fmt/format.h>

namespace qm::api {

namespace {

// A field reader that also keeps the error of a nested record, so that a mismatch deep inside an answer names
// the field where it happened. The first error in key order is the one reported.
class Reader : public JsonReader {
 public:
  using JsonReader::JsonReader;
  // Keeps e only if nothing failed earlier in this reader, whether in a plain field or in another
  // nested record. Without the check of the base status, a later nested failure would hide an
  // earlier mismatch of the outer record.
  void nestedError(const Error& e) {
    if (!inner_ && JsonReader::status()) inner_ = e;
  }
  // The nested error goes first because it was stored only while the base reader was still without
  // error, so it is the older of the two. In DownloadInstruction, a bad "quality" followed by a
  // bad "expected_size" reports the quality error; a bad "source_id" followed by a bad "quality"
  // leaves inner_ unset and reports source_id.
  Status status() const {
    if (inner_) return fail(*inner_);
    return JsonReader::status();
  }

 private:
  // Set at most once in a reader's life; unset means that no nested failure came first.
  std::optional<Error> inner_;
};

// Optional form, which overload resolution prefers for std::optional fields. The record is decoded
// into a local and moved over only on success, so a failed decode or an absent key leaves out as
// it was and never half filled.
template <typename T>
void nested(Reader& r, const char* key, std::optional<T>& out) {
  if (const Json* v = r.raw(key)) {
    T rec{};
    if (auto st = fromJson(*v, rec); !st) return r.nestedError(st.error());
    out = std::move(rec);
  }
}

// Form for a record that is held by value. It decodes straight into out, so after a failure out
// can hold the fields read before and after the bad one.
template <typename T>
void nested(Reader& r, const char* key, T& out) {
  if (const Json* v = r.raw(key)) {
    if (auto st = fromJson(*v, out); !st) r.nestedError(st.error());
  }
}

// Reads a time through timeFromJson. On failure the parser's own error is dropped and replaced by
// a mismatch that names this key, and out keeps its earlier value; with no value under the key
// nothing is touched.
void timeField(Reader& r, const char* key, Time& out) {
  if (const Json* v = r.raw(key)) {
    auto t = timeFromJson(*v);
    if (!t) return r.mismatch(key, "time");
    out = *t;
  }
}

// Same as timeField, but a key without a value leaves the optional unset, which lets the caller
// tell "no time" from the zero time.
void optTimeField(Reader& r, const char* key, std::optional<Time>& out) {
  if (const Json* v = r.raw(key)) {
    auto t = timeFromJson(*v);
    if (!t) return r.mismatch(key, "time");
    out = *t;
  }
}

// Fills a list of int, with the range checked for each item. A bad item ends the loop with a
// mismatch for the whole key, and the items before it stay in out: [1, "x"] leaves {1}. An absent
// list leaves out alone, while an empty one clears it.
void intList(Reader& r, const char* key, std::vector<int>& out) {
  const Json* v = r.array(key);
  if (!v) return;
  out.clear();
  for (const auto& item : *v) {
    // A null item counts as the zero value and keeps its place, so [1, null, 3] becomes {1, 0, 3}.
    if (item.is_null()) {
      out.push_back(0);
    } else if (item.is_number_integer() && item.get<std::int64_t>() >= INT32_MIN &&
               item.get<std::int64_t>() <= INT32_MAX &&
               !(item.is_number_unsigned() && item.get<std::uint64_t>() > INT32_MAX)) {
      out.push_back(static_cast<int>(item.get<std::int64_t>()));
    } else {
      return r.mismatch(key, "[]int");
    }
  }
}

// Replaces the whole table when the key holds an object; old entries do not survive beside new
// ones. Values are taken as they are, of whatever JSON type, with no check.
void table(Reader& r, const char* key, Table& out) {
  const Json* v = r.object(key);
  if (!v) return;
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = it.value();
}

// An empty table leaves no key behind, so a reader of the JSON cannot tell an empty table from an
// absent one.
void putTable(Json& j, const char* key, const Table& t) {
  if (!t.empty()) j[key] = sortedObject(t);
}

// Adds to the object passed in instead of returning a new one, so the same code serves
// ClientMetadata alone and LeaseRequest, where these keys sit beside client_id. readMetadata is
// the counterpart; a key added here has to be added there too.
void putMetadata(Json& j, const ClientMetadata& m) {
  putOmitEmpty(j, "version", m.version);
  putOmitEmpty(j, "platform", m.platform);
  putOmitEmpty(j, "arch", m.arch);
  putOmitEmpty(j, "variant", m.variant);
  putOmitEmpty(j, "build_commit", m.build_commit);
  putOmitEmpty(j, "build_date", m.build_date);
}

// Also written into the caller's object. Its key names must stay different from those of the
// records that embed it, since a second assignment to the same key would replace the first value.
void putProtocol(Json& j, const ClientProtocolInfo& p) {
  putOmitEmpty(j, "instance_id", p.instance_id);
  if (!p.protocol_versions.empty()) j["protocol_versions"] = p.protocol_versions;
  putOmitEmpty(j, "capabilities", p.capabilities);
}

void readMetadata(Reader& r, ClientMetadata& m) {
  r.str("version", m.version);
  r.str("platform", m.platform);
  r.str("arch", m.arch);
  r.str("variant", m.variant);
  r.str("build_commit", m.build_commit);
  r.str("build_date", m.build_date);
}

// Reads from the outer record's reader, because the protocol keys have no object of their own. An
// error here is therefore a plain mismatch of the outer record, not a nested one.
void readProtocol(Reader& r, ClientProtocolInfo& p) {
  r.str("instance_id", p.instance_id);
  intList(r, "protocol_versions", p.protocol_versions);
  r.strList("capabilities", p.capabilities);
}

}  // namespace

Json timeToJson(Time t) {
  return formatRFC3339Nano(t);
}

Result<Time> timeFromJson(const Json& j) {
  // The type is tested before get, which must not be asked for a string from another type. JSON
  // null is an error here too; the field readers decide about absent values before they call this.
  if (!j.is_string()) return fail("parsing time: not a string");
  return parseRFC3339(j.get<std::string>());
}

std::string encodeBody(const Json& j) {
  return dumpCompact(j) + "\n";
}

ClientProtocolInfo CurrentProtocolInfo(std::string_view instanceID) {
  return ClientProtocolInfo{
      .instance_id = std::string(instanceID),
      .protocol_versions = {1, 2, 3},
      .capabilities = {"http_download", "xdcc_pack", "irc_command", "irc_tls_policy", "job_pause",
                       "archive_extract"},
  };
}

bool ArchiveProcessing::Validate() const {
  // Checked first and for disabled blocks too, so a default-constructed record, with its empty
  // layout, is not valid.
  if (layout != "separate" && layout != "same") return false;
  if (nested_depth < 0 || nested_depth > 3) return false;
  // An enabled block may use any depth that passed the range check and may delete the original. A
  // disabled one must ask for nothing: enabled=false with nested_depth=1 gives false, and so does
  // enabled=false with delete_original=true.
  return enabled || (!delete_original && nested_depth == 0);
}

std::string describe(const APIErrorResponse& e) {
  // Doubled braces print one literal brace each, and the three single pairs take the values.
  // Message "gone", error "canceled" and no time give "{gone canceled <nil>}".
  return fmt::format("{{{} {} {}}}", e.message, e.error,
                     e.canceled_at ? formatRFC3339Nano(*e.canceled_at) : "<nil>");
}

// ---- encoders ----

Json toJson(const ClientMetadata& m) {
  // Starting from an explicit object matters in records whose keys can all be left out: the result
  // is then {} and not null. The assignments in the encoders follow the documented key order, so
  // keep that order when adding a field.
  Json j = Json::object();
  putMetadata(j, m);
  return j;
}

Json toJson(const ClientProtocolInfo& p) {
  Json j = Json::object();
  putProtocol(j, p);
  return j;
}

Json toJson(const RegisterStartRequest& r) {
  Json j = Json::object();
  // These four keys are written even when empty, unlike in putMetadata, which is why this encoder
  // does not use that helper.
  j["client_name"] = r.client_name;
  j["platform"] = r.platform;
  j["arch"] = r.arch;
  j["version"] = r.version;
  putOmitEmpty(j, "variant", r.variant);
  putOmitEmpty(j, "build_commit", r.build_commit);
  putOmitEmpty(j, "build_date", r.build_date);
  putProtocol(j, r.protocol);
  return j;
}

Json toJson(const RegisterStartResponse& r) {
  Json j = Json::object();
  j["pairing_id"] = r.pairing_id;
  j["pairing_code"] = r.pairing_code;
  j["expires_at"] = timeToJson(r.expires_at);
  j["poll_after_seconds"] = r.poll_after_seconds;
  return j;
}

Json toJson(const RegisterPollRequest& r) {
  Json j = Json::object();
  j["pairing_id"] = r.pairing_id;
  return j;
}

Json toJson(const RegisterPollResponse& r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["poll_after_seconds"] = r.poll_after_seconds;
  putOmitEmpty(j, "client_id", r.client_id);
  putOmitEmpty(j, "client_token", r.client_token);
  return j;
}

Json toJson(const RuntimeConfigResponse& r) {
  Json j = Json::object();
  putOmitEmpty(j, "client_name", r.client_name);
  j["poll_interval_sec"] = r.poll_interval_sec;
  j["max_parallel_downloads"] = r.max_parallel_downloads;
  j["bandwidth_limit_kib_per_sec"] = r.bandwidth_limit_kib_per_sec;
  j["heartbeat_interval_sec"] = r.heartbeat_interval_sec;
  j["heartbeat_extend_sec"] = r.heartbeat_extend_sec;
  j["dedupe_claim_ttl_sec"] = r.dedupe_claim_ttl_sec;
  return j;
}

Json toJson(const LeaseRequest& r) {
  Json j = Json::object();
  j["client_id"] = r.client_id;
  // Metadata and protocol both land in the same object as client_id; no wrapping key is written
  // for either.
  putMetadata(j, r.metadata);
  putProtocol(j, r.protocol);
  return j;
}

Json toJson(const IRCSourceSelection& s) {
  Json j = Json::object();
  j["mode"] = s.mode;
  j["tried_source_ids"] = s.tried_source_ids;  // a list without the omit mark is written, empty or not
  return j;
}

Json toJson(const ArchiveProcessing& a) {
  Json j = Json::object();
  j["enabled"] = a.enabled;
  j["layout"] = a.layout;
  j["delete_original"] = a.delete_original;
  j["nested_depth"] = a.nested_depth;
  return j;
}

Json toJson(const QueryInfo& q) {
  Json j = Json::object();
  j["name"] = q.name;
  j["query_id"] = q.query_id;
  return j;
}

Json toJson(const CounterInfo& c) {
  Json j = Json::object();
  j["value"] = c.value;
  j["numeric"] = c.numeric;
  j["pad"] = c.pad;
  j["step"] = c.step;
  return j;
}

Json toJson(const EffectiveSearch& e) {
  Json j = Json::object();
  if (e.counter) j["counter"] = toJson(*e.counter);
  return j;
}

Json toJson(const Candidate& c) {
  Json j = Json::object();
  j["title"] = c.title;
  j["candidate_id"] = c.candidate_id;
  return j;
}

Json toJson(const DedupeInfo& d) {
  Json j = Json::object();
  j["dedupe_key"] = d.dedupe_key;
  return j;
}

Json toJson(const QualityInfo& q) {
  Json j = Json::object();
  putOmitEmpty(j, "selected", q.selected);
  putOmitEmpty(j, "requested", q.requested);
  return j;
}

Json toJson(const IRCXDCCInfo& i) {
  Json j = Json::object();
  putOmitEmpty(j, "host", i.host);
  putOmitEmpty(j, "port", i.port);
  putOmitEmpty(j, "tls", i.tls);
  putOmitEmpty(j, "tls_verification", i.tls_verification);
  putOmitEmpty(j, "tls_spki_pin_sha256", i.tls_spki_pin_sha256);
  putOmitEmpty(j, "network", i.network);
  putOmitEmpty(j, "channel", i.channel);
  putOmitEmpty(j, "bot", i.bot);
  // The package may be a number or text, so only null counts as absent; 0 or an empty text is
  // still written.
  if (!i.package.is_null()) j["package"] = i.package;
  putOmitEmpty(j, "filename", i.filename);
  putOmitEmpty(j, "prerequisite_channels", i.prerequisite_channels);
  putOmitEmpty(j, "command_target_kind", i.command_target_kind);
  putOmitEmpty(j, "command_target", i.command_target);
  putOmitEmpty(j, "download_command", i.download_command);
  return j;
}

Json toJson(const InstructionOutput& o) {
  Json j = Json::object();
  putOmitEmpty(j, "dir", o.dir);
  j["filename_video"] = o.filename_video;
  putOmitEmpty(j, "filename_subtitle", o.filename_subtitle);
  return j;
}

Json toJson(const DownloadInstruction& d) {
  Json j = Json::object();
  putOmitEmpty(j, "download_method", d.download_method);
  putOmitEmpty(j, "source_id", d.source_id);
  j["mode"] = d.mode;
  // Written even if the selection holds nothing, in which case it is an empty object; irc and
  // output below appear only when set.
  j["quality"] = toJson(d.quality);
  putOmitEmpty(j, "provider", d.provider);
  putOmitEmpty(j, "group_key", d.group_key);
  putOmitEmpty(j, "video_url", d.video_url);
  putOmitEmpty(j, "subtitle_url", d.subtitle_url);
  putOmitEmpty(j, "expected_size", d.expected_size);
  if (d.irc) j["irc"] = toJson(*d.irc);
  putOmitEmpty(j, "dedupe_key", d.dedupe_key);
  putOmitEmpty(j, "website_url", d.website_url);
  putOmitEmpty(j, "candidate_id", d.candidate_id);
  if (d.output) j["output"] = toJson(*d.output);
  return j;
}

Json toJson(const DownloadPayload& p) {
  Json j = Json::object();
  j["instruction"] = toJson(p.instruction);
  // Both keys are present in every payload, with null for an unset value. An optional that holds
  // an empty text is written as "", not null. Both branches are made Json so that the conditional
  // has one type.
  j["download_path"] = p.download_path ? Json(*p.download_path) : Json(nullptr);
  j["filename_template"] = p.filename_template ? Json(*p.filename_template) : Json(nullptr);
  return j;
}

Json toJson(const JobPayload& p) {
  Json j = Json::object();
  putOmitEmpty(j, "schema_version", p.schema_version);
  if (p.irc_source_selection) j["irc_source_selection"] = toJson(*p.irc_source_selection);
  if (p.archive_processing) j["archive_processing"] = toJson(*p.archive_processing);
  if (p.query) j["query"] = toJson(*p.query);
  if (p.dedupe) j["dedupe"] = toJson(*p.dedupe);
  if (p.download) j["download"] = toJson(*p.download);
  if (p.effective_search) j["effective_search"] = toJson(*p.effective_search);
  // An empty list leaves the key out, unlike tried_source_ids in IRCSourceSelection.
  if (!p.candidates.empty()) {
    Json list = Json::array();
    for (const auto& c : p.candidates) list.push_back(toJson(c));
    j["candidates"] = std::move(list);
  }
  return j;
}

Json toJson(const Lease& l) {
  Json j = Json::object();
  j["attempt_id"] = l.attempt_id;
  j["expires_at"] = timeToJson(l.expires_at);
  return j;
}

Json toJson(const LeasedJob& l) {
  Json j = Json::object();
  j["job_id"] = l.job_id;
  j["type"] = l.type;
  j["payload"] = toJson(l.payload);
  j["lease"] = toJson(l.lease);
  return j;
}

Json toJson(const LeaseResponse& r) {
  Json j = Json::object();
  // The key is written with null when there is no job, so the answer has the same two keys in both
  // cases.
  j["job"] = r.job ? toJson(*r.job) : Json(nullptr);
  j["retry_after_seconds"] = r.retry_after_seconds;
  return j;
}

Json toJson(const CompleteResult& r) {
  Json j = Json::object();
  j["status"] = r.status;
  putOmitEmpty(j, "error", r.error);
  putTable(j, "data", r.data);
  return j;
}

Json toJson(const CompleteRequest& r) {
  Json j = Json::object();
  j["client_id"] = r.client_id;
  j["attempt_id"] = r.attempt_id;
  j["result"] = toJson(r.result);
  return j;
}

Json toJson(const DedupeClaimRequest& r) {
  Json j = Json::object();
  j["client_id"] = r.client_id;
  j["job_id"] = r.job_id;
  j["attempt_id"] = r.attempt_id;
  j["dedupe_key"] = r.dedupe_key;
  j["ttl_seconds"] = r.ttl_seconds;
  j["quality"] = toJson(r.quality);
  putTable(j, "meta", r.meta);
  return j;
}

Json toJson(const DedupeClaimResponse& r) {
  Json j = Json::object();
  j["status"] = r.status;
  putOmitEmpty(j, "claim_id", r.claim_id);
  // Not optional in the record, so it is written for every status; a claim without a lease time
  // carries the zero time.
  j["lease_expires_at"] = timeToJson(r.lease_expires_at);
  putOmitEmpty(j, "result_job_id", r.result_job_id);
  if (r.result) j["result"] = toJson(*r.result);
  return j;
}

Json toJson(const ProgressInfo& p) {
  Json j = Json::object();
  j["phase"] = p.phase;
  j["pct"] = p.pct;
  putOmitEmpty(j, "bytes_done", p.bytes_done);
  putOmitEmpty(j, "bytes_total", p.bytes_total);
  putOmitEmpty(j, "speed_bps", p.speed_bps);
  return j;
}

Json toJson(const HeartbeatRequest& r) {
  Json j = Json::object();
  j["client_id"] = r.client_id;
  j["attempt_id"] = r.attempt_id;
  j["extend_seconds"] = r.extend_seconds;
  if (r.progress) j["progress"] = toJson(*r.progress);
  putOmitEmpty(j, "dedupe_key", r.dedupe_key);
  return j;
}

Json toJson(const HeartbeatResponse& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["lease_expires_at"] = timeToJson(r.lease_expires_at);
  return j;
}

Json toJson(const APIErrorResponse& r) {
  Json j = Json::object();
  putOmitEmpty(j, "message", r.message);
  j["error"] = r.error;
  if (r.canceled_at) j["canceled_at"] = timeToJson(*r.canceled_at);
  return j;
}

// ---- decoders ----

Status fromJson(const Json& j, ClientMetadata& out) {
  // The pattern for all decoders: the field calls note a mismatch in r and return normally, and
  // status() hands it out at the end. Leaving out that last call would lose the error.
  Reader r(j, "ClientMetadata");
  readMetadata(r, out);
  return r.status();
}

Status fromJson(const Json& j, ClientProtocolInfo& out) {
  Reader r(j, "ClientProtocolInfo");
  readProtocol(r, out);
  return r.status();
}

Status fromJson(const Json& j, RegisterStartRequest& out) {
  Reader r(j, "RegisterStartRequest");
  r.str("client_name", out.client_name);
  r.str("platform", out.platform);
  r.str("arch", out.arch);
  r.str("version", out.version);
  r.str("variant", out.variant);
  r.str("build_commit", out.build_commit);
  r.str("build_date", out.build_date);
  readProtocol(r, out.protocol);
  return r.status();
}

Status fromJson(const Json& j, RegisterStartResponse& out) {
  Reader r(j, "RegisterStartResponse");
  r.str("pairing_id", out.pairing_id);
  r.str("pairing_code", out.pairing_code);
  timeField(r, "expires_at", out.expires_at);
  r.i64("poll_after_seconds", out.poll_after_seconds);
  return r.status();
}

Status fromJson(const Json& j, RegisterPollRequest& out) {
  Reader r(j, "RegisterPollRequest");
  r.str("pairing_id", out.pairing_id);
  return r.status();
}

Status fromJson(const Json& j, RegisterPollResponse& out) {
  Reader r(j, "RegisterPollResponse");
  r.str("status", out.status);
  r.i64("poll_after_seconds", out.poll_after_seconds);
  r.str("client_id", out.client_id);
  r.str("client_token", out.client_token);
  return r.status();
}

Status fromJson(const Json& j, RuntimeConfigResponse& out) {
  Reader r(j, "RuntimeConfigResponse");
  r.str("client_name", out.client_name);
  r.i64("poll_interval_sec", out.poll_interval_sec);
  r.i64("max_parallel_downloads", out.max_parallel_downloads);
  r.i64("bandwidth_limit_kib_per_sec", out.bandwidth_limit_kib_per_sec);
  r.i64("heartbeat_interval_sec", out.heartbeat_interval_sec);
  r.i64("heartbeat_extend_sec", out.heartbeat_extend_sec);
  r.i64("dedupe_claim_ttl_sec", out.dedupe_claim_ttl_sec);
  return r.status();
}

Status fromJson(const Json& j, LeaseRequest& out) {
  Reader r(j, "LeaseRequest");
  r.str("client_id", out.client_id);
  readMetadata(r, out.metadata);
  readProtocol(r, out.protocol);
  return r.status();
}

Status fromJson(const Json& j, IRCSourceSelection& out) {
  Reader r(j, "IRCSourceSelection");
  r.str("mode", out.mode);
  r.strList("tried_source_ids", out.tried_source_ids);
  return r.status();
}

Status fromJson(const Json& j, ArchiveProcessing& out) {
  // Only the JSON types are looked at. Validate is not called, so a layout of "other" or a depth
  // of 9 decodes without error and the caller has to run the check itself.
  Reader r(j, "ArchiveProcessing");
  r.boolean("enabled", out.enabled);
  r.str("layout", out.layout);
  r.boolean("delete_original", out.delete_original);
  r.i64("nested_depth", out.nested_depth);
  return r.status();
}

Status fromJson(const Json& j, QueryInfo& out) {
  Reader r(j, "QueryInfo");
  r.str("name", out.name);
  r.str("query_id", out.query_id);
  return r.status();
}

Status fromJson(const Json& j, CounterInfo& out) {
  Reader r(j, "CounterInfo");
  r.str("value", out.value);
  r.i64("numeric", out.numeric);
  r.i64("pad", out.pad);
  r.i64("step", out.step);
  return r.status();
}

Status fromJson(const Json& j, EffectiveSearch& out) {
  Reader r(j, "EffectiveSearch");
  nested(r, "counter", out.counter);
  return r.status();
}

Status fromJson(const Json& j, Candidate& out) {
  Reader r(j, "Candidate");
  r.str("title", out.title);
  r.str("candidate_id", out.candidate_id);
  return r.status();
}

Status fromJson(const Json& j, DedupeInfo& out) {
  Reader r(j, "DedupeInfo");
  r.str("dedupe_key", out.dedupe_key);
  return r.status();
}

Status fromJson(const Json& j, QualityInfo& out) {
  Reader r(j, "QualityInfo");
  r.str("selected", out.selected);
  r.str("requested", out.requested);
  return r.status();
}

Status fromJson(const Json& j, IRCXDCCInfo& out) {
  Reader r(j, "IRCXDCCInfo");
  r.str("host", out.host);
  r.i64("port", out.port);
  r.boolean("tls", out.tls);
  r.str("tls_verification", out.tls_verification);
  r.str("tls_spki_pin_sha256", out.tls_spki_pin_sha256);
  r.str("network", out.network);
  r.str("channel", out.channel);
  r.str("bot", out.bot);
  // Copied without a type check, since the field accepts any JSON value.
  if (const Json* v = r.raw("package")) out.package = *v;
  r.str("filename", out.filename);
  r.strList("prerequisite_channels", out.prerequisite_channels);
  r.str("command_target_kind", out.command_target_kind);
  r.str("command_target", out.command_target);
  r.str("download_command", out.download_command);
  return r.status();
}

Status fromJson(const Json& j, InstructionOutput& out) {
  Reader r(j, "InstructionOutput");
  r.str("dir", out.dir);
  r.str("filename_video", out.filename_video);
  r.str("filename_subtitle", out.filename_subtitle);
  return r.status();
}

Status fromJson(const Json& j, DownloadInstruction& out) {
  Reader r(j, "DownloadInstruction");
  r.str("download_method", out.download_method);
  r.str("source_id", out.source_id);
  r.str("mode", out.mode);
  // Held by value, so this uses the in-place form of nested; irc and output are optional and use
  // the other one.
  nested(r, "quality", out.quality);
  r.str("provider", out.provider);
  r.str("group_key", out.group_key);
  r.str("video_url", out.video_url);
  r.str("subtitle_url", out.subtitle_url);
  r.i64("expected_size", out.expected_size);
  nested(r, "irc", out.irc);
  r.str("dedupe_key", out.dedupe_key);
  r.str("website_url", out.website_url);
  r.str("candidate_id", out.candidate_id);
  nested(r, "output", out.output);
  return r.status();
}

Status fromJson(const Json& j, DownloadPayload& out) {
  Reader r(j, "DownloadPayload");
  nested(r, "instruction", out.instruction);
  // The presence test comes first so that an absent key leaves the optional unset. The text goes
  // through a local because the optional has no string to read into yet. The optional is set even
  // when str notes a mismatch, so only the status tells whether the value counts.
  if (r.raw("download_path")) {
    std::string s;
    r.str("download_path", s);
    out.download_path = s;
  }
  if (r.raw("filename_template")) {
    std::string s;
    r.str("filename_template", s);
    out.filename_template = s;
  }
  return r.status();
}

Status fromJson(const Json& j, JobPayload& out) {
  Reader r(j, "JobPayload");
  r.i64("schema_version", out.schema_version);
  nested(r, "irc_source_selection", out.irc_source_selection);
  nested(r, "archive_processing", out.archive_processing);
  nested(r, "query", out.query);
  nested(r, "dedupe", out.dedupe);
  nested(r, "download", out.download);
  nested(r, "effective_search", out.effective_search);
  if (const Json* list = r.array("candidates")) {
    out.candidates.clear();
    for (const auto& item : *list) {
      Candidate c;
      // Decoding stops at the first bad candidate; those before it stay in the list and the bad
      // one is not added. The break only ends this loop, and the error reaches the caller through
      // status().
      if (auto st = fromJson(item, c); !st) {
        r.nestedError(st.error());
        break;
      }
      out.candidates.push_back(std::move(c));
    }
  }
  return r.status();
}

Status fromJson(const Json& j, Lease& out) {
  Reader r(j, "Lease");
  r.str("attempt_id", out.attempt_id);
  timeField(r, "expires_at", out.expires_at);
  return r.status();
}

Status fromJson(const Json& j, LeasedJob& out) {
  Reader r(j, "LeasedJob");
  r.str("job_id", out.job_id);
  r.str("type", out.type);
  nested(r, "payload", out.payload);
  nested(r, "lease", out.lease);
  return r.status();
}

Status fromJson(const Json& j, LeaseResponse& out) {
  Reader r(j, "LeaseResponse");
  // Without a job the optional stays unset, and the retry delay is read in either case.
  nested(r, "job", out.job);
  r.i64("retry_after_seconds", out.retry_after_seconds);
  return r.status();
}

Status fromJson(const Json& j, CompleteResult& out) {
  Reader r(j, "CompleteResult");
  // Taken as free text; the decoder does not compare it with the known status values, so code that
  // switches on it needs a branch for others.
  r.str("status", out.status);
  r.str("error", out.error);
  table(r, "data", out.data);
  return r.status();
}

Status fromJson(const Json& j, CompleteRequest& out) {
  Reader r(j, "CompleteRequest");
  r.str("client_id", out.client_id);
  r.str("attempt_id", out.attempt_id);
  nested(r, "result", out.result);
  return r.status();
}

Status fromJson(const Json& j, DedupeClaimRequest& out) {
  Reader r(j, "DedupeClaimRequest");
  r.str("client_id", out.client_id);
  r.str("job_id", out.job_id);
  r.str("attempt_id", out.attempt_id);
  r.str("dedupe_key", out.dedupe_key);
  r.i64("ttl_seconds", out.ttl_seconds);
  nested(r, "quality", out.quality);
  table(r, "meta", out.meta);
  return r.status();
}

Status fromJson(const Json& j, DedupeClaimResponse& out) {
  Reader r(j, "DedupeClaimResponse");
  r.str("status", out.status);
  r.str("claim_id", out.claim_id);
  timeField(r, "lease_expires_at", out.lease_expires_at);
  r.str("result_job_id", out.result_job_id);
  nested(r, "result", out.result);
  return r.status();
}

Status fromJson(const Json& j, ProgressInfo& out) {
  Reader r(j, "ProgressInfo");
  r.str("phase", out.phase);
  r.i64("pct", out.pct);
  // Optional counters keep "not reported" apart from a reported 0, which plain integers such as
  // pct cannot do.
  r.optI64("bytes_done", out.bytes_done);
  r.optI64("bytes_total", out.bytes_total);
  r.optI64("speed_bps", out.speed_bps);
  return r.status();
}

Status fromJson(const Json& j, HeartbeatRequest& out) {
  Reader r(j, "HeartbeatRequest");
  r.str("client_id", out.client_id);
  r.str("attempt_id", out.attempt_id);
  r.i64("extend_seconds", out.extend_seconds);
  nested(r, "progress", out.progress);
  r.str("dedupe_key", out.dedupe_key);
  return r.status();
}

Status fromJson(const Json& j, HeartbeatResponse& out) {
  Reader r(j, "HeartbeatResponse");
  r.boolean("ok", out.ok);
  timeField(r, "lease_expires_at", out.lease_expires_at);
  return r.status();
}

Status fromJson(const Json& j, APIErrorResponse& out) {
  Reader r(j, "APIErrorResponse");
  r.str("message", out.message);
  r.str("error", out.error);
  // Left unset when the error carries no cancellation time; describe then prints "<nil>" and the
  // encoder leaves the key out.
  optTimeField(r, "canceled_at", out.canceled_at);
  return r.status();
}

}  // namespace qm::api
