/*
 * Checks the JSON form of the API records in both directions, with literal text as the reference.
 * Records go through toJson and dumpCompact into a string, so the order of keys counts as much as
 * their values. The other way, decode turns text into a result that holds either the record or an
 * error with a readable text. The tests share no state and need no server, so each can run alone
 * and in any order.
 */
#include "api/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qm::api {
namespace {

// Empty values leave out exactly the keys marked "omitted when empty"; nested records are always written.
TEST(Records, EncodersOmitOnlyTheMarkedKeys) {
  // The got column is encoded while the table is built; name only labels a failing row.
  struct Case {
    const char* name;
    Json got;
    const char* want;
  } cases[] = {
      {"instruction", toJson(DownloadInstruction{}), R"({"mode":"","quality":{}})"},
      {"irc block", toJson(IRCXDCCInfo{}), R"({})"},
      {"irc package 0 is a value", toJson(IRCXDCCInfo{.package = 0}), R"({"package":0})"},
      {"payload", toJson(JobPayload{}), R"({})"},
      {"download payload", toJson(DownloadPayload{}),
       R"({"instruction":{"mode":"","quality":{}},"download_path":null,"filename_template":null})"},
      {"output", toJson(InstructionOutput{}), R"({"filename_video":""})"},
      {"lease answer", toJson(LeaseResponse{}), R"({"job":null,"retry_after_seconds":0})"},
      {"heartbeat", toJson(HeartbeatRequest{}), R"({"client_id":"","attempt_id":"","extend_seconds":0})"},
      {"progress", toJson(ProgressInfo{.phase = "starting", .bytes_total = 0}),
       R"({"phase":"starting","pct":0,"bytes_total":0})"},
      {"api error", toJson(APIErrorResponse{}), R"({"error":""})"},
      {"complete", toJson(CompleteRequest{}), R"({"client_id":"","attempt_id":"","result":{"status":""}})"},
      {"claim", toJson(DedupeClaimRequest{}),
       R"({"client_id":"","job_id":"","attempt_id":"","dedupe_key":"","ttl_seconds":0,"quality":{}})"},
      {"config", toJson(RuntimeConfigResponse{}),
       R"({"poll_interval_sec":0,"max_parallel_downloads":0,"bandwidth_limit_kib_per_sec":0,)"
       R"("heartbeat_interval_sec":0,"heartbeat_extend_sec":0,"dedupe_claim_ttl_sec":0})"},
      {"register start", toJson(RegisterStartRequest{}),
       R"({"client_name":"","platform":"","arch":"","version":""})"},
      {"poll answer", toJson(RegisterPollResponse{}), R"({"status":"","poll_after_seconds":0})"},
      {"source selection", toJson(IRCSourceSelection{}), R"({"mode":"","tried_source_ids":[]})"},
  };
  // EXPECT rather than ASSERT, so one run reports every row that differs and not just the first.
  for (const auto& tc : cases) EXPECT_EQ(dumpCompact(tc.got), tc.want) << tc.name;
}

TEST(Records, KeyOrderAndSortedTables) {
  // The data keys are given as zeta, bytes, Alpha and come out sorted by byte value, where
  // capitals precede small letters: Alpha, bytes, zeta. The record's own keys are not sorted,
  // since status stays ahead of data, and the empty error is left out.
  CompleteResult r{.status = "SUCCESS", .error = "", .data = {{"zeta", 1}, {"bytes", 5}, {"Alpha", "x"}}};
  EXPECT_EQ(dumpCompact(toJson(r)), R"({"status":"SUCCESS","data":{"Alpha":"x","bytes":5,"zeta":1}})");

  // The fields are set in another order than they are written: candidate_id is assigned first but
  // follows irc in the text. The encoder fixes the order, so moving a line there changes the wire
  // form.
  DownloadInstruction d;
  d.candidate_id = "c";
  d.irc =
      IRCXDCCInfo{.host = "irc.example", .port = 6697, .tls = true, .package = "#5", .download_command = "x"};
  d.mode = "xdcc";
  // 2 to the 40th is 1099511627776, too large for 32 bits, so a narrowing anywhere on the way to
  // the text would show.
  d.expected_size = 1LL << 40;
  d.output = InstructionOutput{.filename_video = "v.mkv"};
  EXPECT_EQ(
      dumpCompact(toJson(d)),
      R"({"mode":"xdcc","quality":{},"expected_size":1099511627776,"irc":{"host":"irc.example","port":6697,)"
      R"("tls":true,"package":"#5","download_command":"x"},"candidate_id":"c","output":{"filename_video":"v.mkv"}})");

  // 1767323045 seconds after 1970 is 2026-01-02T03:04:05Z. The encoder writes it as a string, and
  // describe below prints the bare values in the same order without their keys.
  APIErrorResponse e{.message = "m", .error = "job_canceled", .canceled_at = fromUnix(1767323045)};
  EXPECT_EQ(dumpCompact(toJson(e)),
            R"({"message":"m","error":"job_canceled","canceled_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(describe(e), "{m job_canceled 2026-01-02T03:04:05Z}");
}

TEST(Records, DecodeIgnoresUnknownKeysAndKeepsZeroForMissingOnes) {
  // Unknown keys sit at two depths, "extra" inside the job and "future" at the top, because
  // tolerance has to hold in nested records too. The keys left out, such as dedupe, must end as
  // empty optionals.
  auto lease = decode<LeaseResponse>(R"({
    "job": {"job_id": "j1", "type": "download", "extra": [1, 2],
            "payload": {"schema_version": 3, "download": {"instruction": {"mode": "single", "video_url": "u",
                        "irc": {"package": 7}}, "download_path": null},
                        "candidates": [{"title": "t", "candidate_id": "c1"}],
                        "archive_processing": {"enabled": true, "layout": "same", "nested_depth": 2}},
            "lease": {"attempt_id": "a1", "expires_at": "2026-01-02T03:04:05.123456789+01:00"}},
    "retry_after_seconds": 4, "future": {"x": 1}})");
  ASSERT_TRUE(lease) << lease.error().text();
  ASSERT_TRUE(lease->job);
  const LeasedJob& job = *lease->job;
  EXPECT_EQ(job.job_id, "j1");
  EXPECT_EQ(job.payload.schema_version, 3);
  ASSERT_TRUE(job.payload.download);
  EXPECT_FALSE(job.payload.download->download_path) << "null is absent";
  EXPECT_EQ(job.payload.download->instruction.video_url, "u");
  ASSERT_TRUE(job.payload.download->instruction.irc);
  // The package is held as a JSON value, so a number stays a number here while the encoder test
  // above passes the string "#5" through the same field.
  EXPECT_EQ(job.payload.download->instruction.irc->package, Json(7));
  EXPECT_FALSE(job.payload.dedupe);
  ASSERT_EQ(job.payload.candidates.size(), 1u);
  ASSERT_TRUE(job.payload.archive_processing);
  EXPECT_TRUE(job.payload.archive_processing->Validate());
  // The offset is applied and all nine fraction digits survive: 03:04:05 at +01:00 is 02:04:05 in
  // UTC.
  EXPECT_EQ(formatRFC3339Nano(job.lease.expires_at), "2026-01-02T02:04:05.123456789Z");
  EXPECT_EQ(lease->retry_after_seconds, 4);

  auto none = decode<LeaseResponse>(R"({"job":null,"retry_after_seconds":30})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->job);
  EXPECT_EQ(none->retry_after_seconds, 30);
}

TEST(Records, DecodeErrors) {
  // In turn: no input at all, a second document after the first, an array where a record belongs,
  // a string for a boolean, and a time that cannot be parsed. None of them may yield a partly
  // filled record.
  EXPECT_FALSE(decode<HeartbeatResponse>(""));
  EXPECT_FALSE(decode<HeartbeatResponse>("{} {}"));
  EXPECT_FALSE(decode<HeartbeatResponse>("[]"));
  EXPECT_FALSE(decode<HeartbeatResponse>(R"({"ok":"yes"})"));
  EXPECT_FALSE(decode<HeartbeatResponse>(R"({"lease_expires_at":"tomorrow"})"));
  auto deep = decode<LeaseResponse>(R"({"job":{"payload":{"download":{"instruction":{"mode":5}}}}})");
  ASSERT_FALSE(deep) << "a mismatch deep inside fails the whole answer";
  // The text names the innermost record and its key, not the path down from LeaseResponse.
  EXPECT_EQ(deep.error().text(), "json: cannot unmarshal into DownloadInstruction.mode of type string");
  EXPECT_FALSE(decode<DedupeClaimRequest>(R"({"meta":[1]})"));
  EXPECT_FALSE(decode<ClientProtocolInfo>(R"({"protocol_versions":[1,"2"]})"));
  EXPECT_TRUE(decode<HeartbeatResponse>("null")) << "null leaves the zero record";
  // The brackets and braces balance, so the depth is the only thing to object to. The search for
  // the message below confirms that the limit, and not a syntax error, ended the decoding.
  auto nested = decode<LeaseResponse>(R"({"job":{"payload":{"package":)" + std::string(100000, '[') +
                                      std::string(100000, ']') + "}}}");
  ASSERT_FALSE(nested) << "nesting past the limit ends as a decode error, not a stack overflow";
  EXPECT_NE(nested.error().text().find("nested deeper than"), std::string::npos) << nested.error().text();
}

TEST(Records, ZeroTimeRoundTrips) {
  EXPECT_EQ(dumpCompact(toJson(Lease{})), R"({"attempt_id":"","expires_at":"0001-01-01T00:00:00Z"})");
  // The year 1 text has to map back to the value isZero recognises, otherwise an unset expiry
  // would turn into a real date after one round trip.
  auto lease = decode<Lease>(R"({"expires_at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(lease);
  EXPECT_TRUE(isZero(lease->expires_at));
  // Any RFC 3339 year is a valid answer and writes back as it came.
  for (const char* text : {"0001-01-01T00:00:00.5Z", "1677-01-01T00:00:00Z", "2300-01-01T00:00:00Z",
                           "9999-12-31T23:59:59.999999999Z"}) {
    // The years 1677 and 2300 are chosen because a signed 64-bit count of nanoseconds from 1970
    // reaches only from September 1677 to April 2262. Doubled braces are literal ones in a fmt
    // format.
    auto far = decode<Lease>(fmt::format(R"({{"attempt_id":"a","expires_at":"{}"}})", text));
    ASSERT_TRUE(far) << text;
    EXPECT_EQ(dumpCompact(toJson(*far)), fmt::format(R"({{"attempt_id":"a","expires_at":"{}"}})", text));
  }
}

TEST(Records, ArchiveProcessingValidate) {
  // Depths 0, 2 and 3 pass in this file while 4 and -1 fail, and the layout is compared with its
  // case, so "Same" is refused. A disabled record passes with layout "same" and no further
  // options.
  struct Case {
    ArchiveProcessing a;
    bool valid;
  } cases[] = {
      {{.enabled = true, .layout = "separate", .delete_original = true, .nested_depth = 3}, true},
      {{.enabled = true, .layout = "same"}, true},
      {{.enabled = false, .layout = "same"}, true},
      {{.enabled = false, .layout = "separate", .delete_original = true}, false},
      {{.enabled = false, .layout = "separate", .nested_depth = 1}, false},
      {{.enabled = true, .layout = "Same"}, false},
      {{.enabled = true, .layout = ""}, false},
      {{.enabled = true, .layout = "same", .nested_depth = 4}, false},
      {{.enabled = true, .layout = "same", .nested_depth = -1}, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.a.Validate(), tc.valid) << dumpCompact(toJson(tc.a));
  }
}

TEST(Records, CurrentProtocolInfo) {
  // The same lists appear in the golden body of the lease request, so a new version or capability
  // has to be added to both literals.
  auto p = CurrentProtocolInfo("inst");
  EXPECT_EQ(
      dumpCompact(toJson(p)),
      R"({"instance_id":"inst","protocol_versions":[1,2,3],"capabilities":["http_download","xdcc_pack",)"
      R"("irc_command","irc_tls_policy","job_pause","archive_extract"]})");
}

}  // namespace
}  // namespace qm::api
