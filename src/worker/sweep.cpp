/*
 * Clears a download folder of what ended transfers left behind: partial files, their resume
 * records and stale DCC no-resume marks. Files are recognised by suffix, but a partial file or
 * record is removed only if its record's content or one of this client's receipts shows that it is
 * ours. The receipts' targets are collected first, then one recursive walk passes each match to
 * its visitor, which applies its own age rule and counts removals. Trouble with a single entry
 * skips that entry and does not stop the sweep.
 */
#include "worker/sweep.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/text.h"
#include "download/irc/dcc_partial.h"
#include "worker/journal_fs.h"

namespace qm::worker {
namespace {

// Larger files are not read at all: records count as foreign, receipts and marks are passed over.
constexpr std::int64_t MaxRecordBytes = 1 << 20;
constexpr auto DefaultTTL = std::chrono::hours(24 * 7);

// The resume record read as the union of the HTTP and the DCC form.
struct partMeta {
  std::string url;
  std::string kind;
  std::int64_t version = 0;
  std::string source_sha256;
  std::int64_t expected_bytes = 0;
  std::int64_t checkpoint_bytes = 0;
  std::string checkpoint_sha256;
  bool hasURL = false;  // the HTTP form always writes "url"
};

// Missing also covers a record that cannot be looked up or read; Foreign has no sign of ours;
// Invalid is ours by its form but unusable for a resume.
enum class RecordState { Missing, Foreign, Invalid, Valid };

RecordState readRecord(const std::string& path) {
  auto info = fs::lookNoFollow(path);
  if (!info || !info->has_value()) return RecordState::Missing;
  // The lookup does not follow links, so a symbolic link is not a regular file and counts as
  // foreign.
  if (!S_ISREG((*info)->st_mode) || (*info)->st_size > MaxRecordBytes) return RecordState::Foreign;
  auto text = fs::readIfExists(path);
  if (!text || !text->has_value()) return RecordState::Missing;
  auto j = parseJson(**text);
  if (!j || !j->is_object()) return RecordState::Foreign;
  partMeta m;
  JsonReader rd(*j, "partMeta");
  rd.str("url", m.url);
  rd.str("kind", m.kind);
  rd.i64("version", m.version);
  rd.str("source_sha256", m.source_sha256);
  rd.i64("expected_bytes", m.expected_bytes);
  rd.i64("checkpoint_bytes", m.checkpoint_bytes);
  rd.str("checkpoint_sha256", m.checkpoint_sha256);
  // Tested apart from the value: an empty "url" still marks the record as ours, though not as
  // valid by itself.
  m.hasURL = j->contains("url") && (*j)["url"].is_string();
  bool ours = m.hasURL || m.kind == "dcc_resume";
  if (!ours) return RecordState::Foreign;
  if (!rd.status()) return RecordState::Invalid;
  // A URL that is not blank is enough for the HTTP form; the sizes and hashes are checked for DCC
  // records only.
  if (!trimSpace(m.url).empty()) return RecordState::Valid;
  // With 1000 expected bytes, a checkpoint of 400 needs a 64-character hash, a checkpoint of 0
  // needs none, and one of 1200 is invalid.
  bool dcc = m.kind == "dcc_resume" && m.version == 1 && m.source_sha256.size() == 64 &&
             m.expected_bytes > 0 && m.checkpoint_bytes >= 0 && m.checkpoint_bytes <= m.expected_bytes &&
             (m.checkpoint_bytes == 0 || m.checkpoint_sha256.size() == 64);
  return dcc ? RecordState::Valid : RecordState::Invalid;
}

// The targets of this client's receipts: their partial files and records are ours even without a record.
std::set<std::string> receiptTargets(const DownloadJournal* journal, std::string_view clientID) {
  std::set<std::string> out;
  // An empty result only narrows the sweep: ownership then rests on the resume records alone.
  if (journal == nullptr || clientID.empty()) return out;
  auto entries = fs::listDir(journal->Dir);
  if (!entries || !entries->has_value()) return out;
  for (const fs::DirEntry& e : **entries) {
    if (e.dir || e.link || !hasSuffix(e.name, ".json")) continue;
    std::string path = joinPath(journal->Dir, e.name);
    auto info = fs::lookNoFollow(path);
    if (!info || !info->has_value() || !S_ISREG((*info)->st_mode) || (*info)->st_size > MaxRecordBytes)
      continue;
    auto r = readHistoryReceipt(path);
    if (!r || r->clientID != clientID) continue;
    // A receipt counts only under the file name that the journal gives its client and job, so a
    // renamed copy claims no target.
    auto own = journal->filename(r->clientID, r->jobID);
    if (own && baseName(*own) == e.name) out.insert(r->targetPath);
  }
  return out;
}

bool isExtractionFolder(const std::string& name) {
  std::string lower = toLower(name);
  return hasPrefix(lower, ".quillmoss-extract-") || hasSuffix(lower, ".extracted");
}

Time modTime(const struct stat& info) {
  return fromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// The state of one walk. The time is taken once, so all ages are measured against the same moment.
struct Sweep {
  Time now;
  std::chrono::nanoseconds ttl;
  std::set<std::string> owned;
  int parts = 0;
  int metas = 0;
  int orphans = 0;
  int marks = 0;

  // path minus suffix is the target of one of this client's receipts.
  bool ownedTarget(const std::string& path, std::string_view suffix) const {
    // Callers have matched the suffix already, so the length cannot go below zero. "/d/a.bin.part"
    // without ".part" gives "/d/a.bin", which must equal a receipt's target exactly.
    return owned.count(path.substr(0, path.size() - suffix.size())) > 0;
  }

  // Handles a record whose partial file is gone. No age is asked for, since such a record has
  // nothing left to resume.
  void visitRecord(const std::string& path) {
    std::string part = path.substr(0, path.size() - std::string_view(".meta.json").size());
    auto st = fs::lookFollow(part);
    if (!st || st->has_value()) return;  // only a partial file known to be gone makes an orphan
    RecordState state = readRecord(path);
    if (state == RecordState::Missing) return;
    if (state == RecordState::Foreign && !ownedTarget(path, ".part.meta.json")) return;
    if (fs::removeFile(path)) ++orphans;
  }

  void visitPart(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      log::printf("cleanup: info fail {}: {}", printableName(path), errnoText(errno));
      return;
    }
    std::string record = path + ".meta.json";
    RecordState state = readRecord(record);
    bool ours = state == RecordState::Valid || state == RecordState::Invalid || ownedTarget(path, ".part");
    if (!ours) return;  // someone else's "*.part"
    bool stale = now - modTime(info) > ttl;
    // A fresh partial file is kept only with a valid record. One of ours whose record is missing,
    // foreign or invalid goes whatever its age; an age equal to the limit is not yet stale.
    if (!stale && state == RecordState::Valid) return;
    // The partial file goes first; if that fails, its record stays beside it.
    if (auto rm = fs::removeFile(path); !rm) {
      log::printf("cleanup: skip {}: {}", printableName(path), rm.error());
      return;
    }
    ++parts;
    if (state == RecordState::Missing) return;
    if (fs::removeFile(record)) ++metas;
  }

  // A DCC no-resume mark outlives its partial file on purpose (it stands until the file is published); its
  // job renews it at every attempt, so only a stale one is left by a job that ended.
  void visitNoResumeMark(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MaxRecordBytes) return;
    if (now - modTime(info) <= ttl) return;
    auto text = fs::readIfExists(path);
    if (!text || !text->has_value()) return;
    auto j = parseJson(**text);
    // The suffix alone does not prove a mark; its content must name the expected kind.
    if (!j || !j->is_object() || !j->contains("kind") || (*j)["kind"] != download::kDCCNoResumeKind) return;
    if (fs::removeFile(path)) ++marks;
  }

  void walk(const std::string& dir) {
    auto entries = fs::listDir(dir);
    if (!entries) {
      log::printf("cleanup: skip {}: {}", printableName(dir), entries.error());
      return;
    }
    if (!entries->has_value()) return;  // removed while the sweep ran
    std::vector<fs::DirEntry> list = std::move(**entries);
    // In name order "a.part" comes before "a.part.meta.json", so the pair is judged together. The
    // list is a snapshot: a record removed with its partial file is met again and then found
    // missing.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const fs::DirEntry& e : list) {
      std::string path = joinPath(dir, e.name);
      if (e.dir) {
        // Extraction folders hold an archive's own content, whatever its names.
        if (!isExtractionFolder(e.name)) walk(path);
        continue;
      }
      // Partial files and records match in any letter case, while the no-resume suffix must match
      // exactly.
      std::string lower = toLower(e.name);
      if (hasSuffix(lower, ".part.meta.json")) {
        visitRecord(path);
      } else if (hasSuffix(lower, ".part")) {
        visitPart(path);
      } else if (hasSuffix(e.name, download::kDCCNoResumeSuffix)) {
        visitNoResumeMark(path);
      }
    }
  }
};

}  // namespace

// Errors come back only for the root itself; a blank or absent root is nothing to do. A ttl of
// zero or less means seven days, and a null journal or an empty client ID leaves out ownership by
// receipts.
Status CleanupPartialsTTL(std::string_view root, std::chrono::nanoseconds ttl, const DownloadJournal* journal,
                          std::string_view clientID) {
  std::string trimmed = trim(root);
  if (trimmed.empty()) return ok();
  auto st = fs::lookFollow(trimmed);
  if (!st) return fail(st.error());
  if (!st->has_value()) return ok();
  Sweep sweep{.now = qm::now(),
              .ttl = ttl <= std::chrono::nanoseconds::zero() ? DefaultTTL : ttl,
              .owned = receiptTargets(journal, clientID)};
  // The root as the journal records targets: absolute, without "." or doubled separators.
  auto abs = absolutePath(trimmed);
  if (!abs) return fail(abs.error());
  sweep.walk(*abs);
  if (sweep.parts > 0 || sweep.metas > 0 || sweep.orphans > 0) {
    log::printf("cleanup: removed part={} meta={} orphan_meta={} under {}", sweep.parts, sweep.metas,
                sweep.orphans, trimmed);
  }
  if (sweep.marks > 0)
    log::printf("cleanup: removed {} stale DCC no-resume marks under {}", sweep.marks, trimmed);
  return ok();
}

}  // namespace qm::worker
