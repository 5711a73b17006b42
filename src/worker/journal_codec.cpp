/*
 * Turns a receipt into one compact JSON text and back, with the attempts nested as an array in
 * their stored order. Each direction spells out the keys for itself, so a key added or renamed on
 * one side must follow on the other, or its value is lost at the next rewrite. A decoding failure
 * returns an error, not a partly filled receipt.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "worker/journal.h"

namespace qm::worker {
namespace {

Status readTime(JsonReader& r, const char* key, Time& out) {
  std::string text;
  r.str(key, text);
  // An absent time is legal and leaves the caller's zero value in place; an open attempt relies on
  // this for finished_at.
  if (text.empty()) return ok();
  auto t = parseJournalTime(text);
  // fmt fills in only the key and leaves %w for the wrap, so a bad value reads "updated_at:
  // <cause>".
  if (!t) return fail(Error::wrap(t.error(), fmt::format("{}: %w", key)));
  out = *t;
  return ok();
}

}  // namespace

std::string formatJournalTime(Time t) {
  return formatRFC3339Nano(t);
}

Result<Time> parseJournalTime(std::string_view text) {
  return parseRFC3339(text);
}

std::string encodeReceipt(const DownloadReceipt& r) {
  Json j = Json::object();
  j["version"] = r.version;
  j["client_id"] = r.clientID;
  j["job_id"] = r.jobID;
  j["instruction_sha256"] = r.instructionSHA256;
  j["target_path"] = r.targetPath;
  j["phase"] = r.phase;
  putOmitEmpty(j, "bytes", r.bytes);
  putOmitEmpty(j, "sha256", r.sha256);
  putOmitEmpty(j, "archive_destination", r.archiveDestination);
  putOmitEmpty(j, "archive_destination_kind", r.archiveDestinationKind);
  j["updated_at"] = formatJournalTime(r.updatedAt);
  if (!r.attempts.empty()) {
    Json list = Json::array();
    for (const auto& a : r.attempts) {
      Json o = Json::object();
      o["attempt_id"] = a.attemptID;
      o["started_at"] = formatJournalTime(a.startedAt);
      // Leaving the key out is what marks an attempt as open: decoding then keeps finishedAt zero,
      // and open() is true again.
      if (!a.open()) o["finished_at"] = formatJournalTime(a.finishedAt);
      putOmitEmpty(o, "result", a.result);
      putOmitEmpty(o, "error_code", a.errorCode);
      putOmitEmpty(o, "report_state", a.reportState);
      list.push_back(std::move(o));
    }
    j["attempts"] = std::move(list);
  }
  return dumpCompact(j);
}

Result<DownloadReceipt> decodeReceipt(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(Error("json: cannot unmarshal into value of type object"));
  DownloadReceipt r;
  // The struct defaults to version 1, so without this reset a text lacking the key would pass as a
  // valid version 1 receipt.
  r.version = 0;
  JsonReader rd(*j, "DownloadReceipt");
  rd.i32("version", r.version);
  rd.str("client_id", r.clientID);
  rd.str("job_id", r.jobID);
  rd.str("instruction_sha256", r.instructionSHA256);
  rd.str("target_path", r.targetPath);
  rd.str("phase", r.phase);
  rd.i64("bytes", r.bytes);
  rd.str("sha256", r.sha256);
  rd.str("archive_destination", r.archiveDestination);
  rd.str("archive_destination_kind", r.archiveDestinationKind);
  if (auto st = readTime(rd, "updated_at", r.updatedAt); !st) return fail(st.error());
  if (const Json* list = rd.array("attempts")) {
    for (const auto& item : *list) {
      if (!item.is_object()) return fail(Error("json: cannot unmarshal into DownloadAttempt of type object"));
      DownloadAttempt a;
      JsonReader ar(item, "DownloadAttempt");
      ar.str("attempt_id", a.attemptID);
      ar.str("result", a.result);
      ar.str("error_code", a.errorCode);
      ar.str("report_state", a.reportState);
      if (auto st = readTime(ar, "started_at", a.startedAt); !st) return fail(st.error());
      if (auto st = readTime(ar, "finished_at", a.finishedAt); !st) return fail(st.error());
      if (auto st = ar.status(); !st) return fail(st.error());
      r.attempts.push_back(std::move(a));
    }
  }
  // The field reads above are not checked one by one; the reader's status is where their failures
  // surface.
  if (auto st = rd.status(); !st) return fail(st.error());
  return r;
}

}  // namespace qm::worker
