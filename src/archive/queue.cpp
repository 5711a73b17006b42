/*
 * Keeps the queue's job records on disk and settles which object may work the folder. A record is
 * reached by hashing client and job into a file name; load then reads, decodes and checks it, and
 * save encodes it and hands it to the atomic writer. Enqueueing and retrying hold mu from the load
 * to the save, so two calls on one object cannot overwrite each other's change; load, save and
 * list take no lock themselves. Ownership is separate: it rests on a file lock, or on a claim
 * inside the process where the file system has no locks, and enqueueing, retrying and the look-ups
 * work without it.
 */
#include "archive/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "archive/byte_source.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/sha256.h"

namespace qm::archive {
namespace {

// The limit is checked on loading: a record with 128 cleanup files is accepted, one with 129 is
// refused.
constexpr int kMaxCleanupFiles = 128;

// Temporary record files of an older program, whose names do not say who wrote them: a writer that has not
// renamed its file within an hour is not coming back for it.
constexpr auto kUntaggedTempAge = std::chrono::hours(1);

// The queue folders that objects of this process own without a file lock, by the owner file's identity.
std::mutex claimsMu;
// Guarded by claimsMu. Device and inode form the key, so two different paths to the same folder
// still meet in one claim.
std::set<std::pair<dev_t, ino_t>> claims;

// This process's claim on the folder of the owner file fd, released with the last copy of the pointer;
// empty while another object holds it.
std::shared_ptr<void> claimLocally(int fd) {
  // The shared pointer's deleter runs this destructor even through shared_ptr<void>, so dropping
  // the last copy frees the key for the next object.
  struct Claim {
    std::pair<dev_t, ino_t> key;
    ~Claim() {
      std::lock_guard lock(claimsMu);
      claims.erase(key);
    }
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  std::lock_guard lock(claimsMu);
  if (!claims.insert(key).second) return nullptr;
  // The Claim is built in place from the key. A temporary one would erase the key again in its own
  // destructor.
  return std::make_shared<Claim>(key);
}

// Tells "this file system cannot lock" from "somebody else holds the lock"; only the first may
// lead to the local claim.
bool noFileLocks(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS;
}

bool knownStatus(std::string_view s) {
  return s == StatusQueued || s == StatusExtracting || s == StatusCompleted || s == StatusFailed;
}

// Empty is accepted because a record may carry no layout; Policy::validated turns it into
// "separate" before a new record is written.
bool validLayout(std::string_view l) {
  return l.empty() || l == "separate" || l == "same";
}

// An absent file is a success with found false and an empty string. The flag is needed because an
// empty file that exists returns the same string, with found true.
Result<std::string> readRecordFile(const std::string& path, bool& found) {
  found = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail(pathError("lstat", path, errno));
  }
  // Checked before opening, so that a link, a device or an oversized file is refused without being
  // opened.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MaxRecordBytes))
    return fail(ErrQueueInvalidFile);
  // The path can change after the look-up. O_NOFOLLOW makes a link put there fail with ELOOP, and
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP) return fail(ErrQueueInvalidFile);
    return fail(pathError("open", path, errno));
  }
  // Read one byte beyond the limit: a file that grew since the look-up is refused all the same.
  std::string out(MaxRecordBytes + 1, '\0');
  const ssize_t got = qm::readFull(fd.get(), out.data(), out.size());
  if (got < 0) return fail(pathError("read", path, errno));
  // A file of exactly 131072 bytes passes; reading 131073 means it is over the limit.
  if (static_cast<std::size_t>(got) > MaxRecordBytes) return fail(ErrQueueInvalidFile);
  out.resize(static_cast<std::size_t>(got));
  found = true;
  return out;
}

}  // namespace

// Works on a copy, so the caller's policy keeps its empty layout while the result has it spelled
// out.
Result<Policy> Policy::validated() const {
  if (!validLayout(Layout)) return fail(ErrLayoutInvalid);
  Policy p = *this;
  if (p.Layout.empty()) p.Layout = "separate";
  return p;
}

// The version, both identifiers, source, digest, status and time are written unconditionally. A
// field left out here must read back as its default in decodeItem, so the two functions have to
// change together.
std::string encodeItem(const Item& it) {
  Json j;
  j["version"] = it.Version;
  j["client_id"] = it.ClientID;
  j["job_id"] = it.JobID;
  j["source"] = it.Source;
  j["sha256"] = it.SHA256;
  j["status"] = it.Status;
  putOmitEmpty(j, "destination", it.Destination);
  putOmitEmpty(j, "error_code", it.ErrorCode);
  j["updated_at"] = formatRFC3339Nano(it.UpdatedAt);
  putOmitEmpty(j, "layout", it.Layout);
  putOmitEmpty(j, "policy_snapshot", it.PolicySnapshot);
  putOmitEmpty(j, "nested_depth", static_cast<std::int64_t>(it.NestedDepth));
  putOmitEmpty(j, "delete_original", it.DeleteOriginal);
  putOmitEmpty(j, "staging_dir", it.StagingDir);
  putOmitEmpty(j, "cleanup_pending", it.CleanupPending);
  if (!it.CleanupFiles.empty()) {
    Json files = Json::array();
    for (const auto& f : it.CleanupFiles) {
      Json o;
      o["path"] = f.Path;
      o["sha256"] = f.SHA256;
      files.push_back(std::move(o));
    }
    j["cleanup_files"] = std::move(files);
  }
  putOmitEmpty(j, "original_deleted", it.OriginalDeleted);
  putOmitEmpty(j, "volume_signature", it.VolumeSignature);
  putOmitEmpty(j, "phase", it.Phase);
  putOmitEmpty(j, "progress_bytes", it.ProgressBytes);
  putOmitEmpty(j, "progress_total_bytes", it.ProgressTotalBytes);
  return dumpCompact(j);
}

// Checks the form of the JSON only; the limits on depth, layout, status and file count are applied
// by load. Field errors are collected by the reader and asked for once, after the last field.
Result<Item> decodeItem(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: cannot unmarshal into a queue record");
  JsonReader rd(*j, "queue record");
  Item it;
  // Overrides the default of 1, so that a record without a version stays at 0 and load refuses it.
  it.Version = 0;
  rd.i32("version", it.Version);
  rd.str("client_id", it.ClientID);
  rd.str("job_id", it.JobID);
  rd.str("source", it.Source);
  rd.str("sha256", it.SHA256);
  rd.str("status", it.Status);
  rd.str("destination", it.Destination);
  rd.str("error_code", it.ErrorCode);
  std::string updated;
  rd.str("updated_at", updated);
  rd.str("layout", it.Layout);
  rd.boolean("policy_snapshot", it.PolicySnapshot);
  rd.i32("nested_depth", it.NestedDepth);
  rd.boolean("delete_original", it.DeleteOriginal);
  rd.str("staging_dir", it.StagingDir);
  rd.boolean("cleanup_pending", it.CleanupPending);
  if (const Json* files = rd.array("cleanup_files")) {
    for (const auto& f : *files) {
      if (!f.is_object()) return fail("json: cannot unmarshal cleanup_files");
      JsonReader fr(f, "cleanup file");
      CleanupFile cf;
      fr.str("path", cf.Path);
      fr.str("sha256", cf.SHA256);
      if (auto s = fr.status(); !s) return fail(s.error());
      it.CleanupFiles.push_back(std::move(cf));
    }
  }
  rd.boolean("original_deleted", it.OriginalDeleted);
  rd.str("volume_signature", it.VolumeSignature);
  rd.str("phase", it.Phase);
  rd.i64("progress_bytes", it.ProgressBytes);
  rd.i64("progress_total_bytes", it.ProgressTotalBytes);
  if (auto s = rd.status(); !s) return fail(s.error());
  if (!updated.empty()) {
    auto t = parseRFC3339(updated);
    if (!t) return fail(t.error());
    it.UpdatedAt = *t;
  }
  return it;
}

// The cut to 100 bytes comes before the character check, so what lies beyond it cannot spoil the
// code. "archive_queue_invalid_json: bad text" gives "archive_queue_invalid_json", while "disk
// full: x" contains a space and gives the fallback.
std::string compactQueueError(const Error& err) {
  std::string_view t = err.text();
  t = t.substr(0, t.find(':'));
  t = t.substr(0, std::min<std::size_t>(t.size(), 100));
  bool clean = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
  return clean ? std::string(t) : std::string("archive_extraction_failed");
}

Result<std::string> Queue::itemPath(const std::string& clientID, const std::string& jobID) const {
  if (Dir.empty() || clientID.empty() || jobID.empty()) return fail(ErrQueueIdentityMissing);
  std::string key = clientID;
  // The zero byte keeps the pairs apart: without it, client "ab" with job "c" and client "a" with
  // job "bc" would share one record.
  key.push_back('\0');
  key += jobID;
  return joinPath(Dir, sha256Hex(key) + ".json");
}

// An absent record is a success with false; a record that is present but breaks a rule is an
// error, so callers do not mistake it for a free place.
Result<std::pair<bool, Item>> Queue::load(const std::string& path) const {
  bool found = false;
  auto text = readRecordFile(path, found);
  if (!text) return fail(text.error());
  if (!found) return std::pair<bool, Item>{false, Item{}};
  auto it = decodeItem(*text);
  if (!it) return fail(Error::wrap(it.error(), "archive_queue_invalid_json: %w"));
  // The name is computed again from the identifiers inside, so a record copied or renamed to
  // another name is refused. The comparison is textual: the path must be built from the same Dir,
  // as itemPath and list do.
  auto own = itemPath(it->ClientID, it->JobID);
  if (!own || *own != path || it->Version != 1 || !Supported(it->Source) || it->SHA256.size() != 64) {
    return fail(ErrQueueInvalidRecord);
  }
  if (it->NestedDepth < 0 || it->NestedDepth > MaxNestedDepth) return fail(ErrQueueInvalidDepth);
  if (!validLayout(it->Layout)) return fail(ErrQueueInvalidLayout);
  if (it->CleanupFiles.size() > static_cast<std::size_t>(kMaxCleanupFiles))
    return fail(ErrQueueTooManyVolumes);
  if (!knownStatus(it->Status)) return fail(ErrQueueInvalidStatus);
  return std::pair<bool, Item>{true, std::move(*it)};
}

// Creates the folder on the first save. The temporary name begins with RecordTempPrefix, which is
// how tryOwnLocked finds what an ended writer left.
Status Queue::save(const std::string& path, const Item& it) const {
  if (auto s = makeDirs(Dir, 0700); !s) return s;
  return writeFileAtomic(path, encodeItem(it), 0600, recordTempPrefix());
}

std::string recordTempPrefix() {
  return writerTempPrefix(RecordTempPrefix);
}

Result<std::vector<std::string>> Queue::list() const {
  DIR* d = ::opendir(Dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(pathError("open", Dir, errno));
  }
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Leaves out the owner lock file and the ".starts" counts, which share the folder.
    if (!n.ends_with(".json")) continue;
    std::string path = joinPath(Dir, n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    out.push_back(std::move(path));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(pathError("readdir", Dir, err));
  std::sort(out.begin(), out.end());
  return out;
}

// Repeating a call with the same values succeeds without writing, whatever state the record is in,
// so it does not restart a failed job; Retry does that. Different values for a known job are an
// error and leave the record as it is.
Status Queue::EnqueuePlanned(const std::string& clientID, const std::string& jobID, const std::string& source,
                             const std::string& digest, const Policy& policy, int nestedDepth) {
  auto p = policy.validated();
  if (!p) return fail(p.error());
  if (nestedDepth < 0 || nestedDepth > MaxNestedDepth) return fail(ErrNestedDepthInvalid);
  if (!Supported(source) || digest.size() != 64) return fail(ErrQueueInvalidSource);
  std::lock_guard lock(mu);
  auto path = itemPath(clientID, jobID);
  if (!path) return fail(path.error());
  auto loaded = load(*path);
  if (!loaded) return fail(loaded.error());
  if (loaded->first) {
    const Item& it = loaded->second;
    if (it.Source != source || it.SHA256 != digest) return fail(ErrQueueSourceChanged);
    // Compared with the validated layout, so an empty layout matches a stored "separate". A record
    // without a policy snapshot is refused here even if its values agree.
    if (!it.PolicySnapshot || it.Layout != p->Layout || it.DeleteOriginal != p->DeleteOriginal ||
        it.NestedDepth != nestedDepth) {
      return fail(ErrQueuePolicyChanged);
    }
    return ok();
  }
  Item it;
  it.ClientID = clientID;
  it.JobID = jobID;
  it.Source = source;
  it.SHA256 = digest;
  it.Status = StatusQueued;
  it.Layout = p->Layout;
  it.PolicySnapshot = true;
  it.NestedDepth = nestedDepth;
  it.DeleteOriginal = p->DeleteOriginal;
  it.UpdatedAt = now();
  return save(*path, it);
}

// Accepts failed records only and resets what the earlier run recorded. Identity, source, digest
// and nesting depth stay.
Status Queue::Retry(const std::string& clientID, const std::string& jobID) {
  std::lock_guard lock(mu);
  auto path = itemPath(clientID, jobID);
  if (!path) return fail(path.error());
  auto loaded = load(*path);
  if (!loaded) return fail(loaded.error());
  if (!loaded->first || loaded->second.ClientID != clientID) return fail(ErrQueueJobNotFound);
  Item it = std::move(loaded->second);
  if (it.Status != StatusFailed) return fail(ErrQueueNotFailed);
  it.Status = StatusQueued;
  it.Destination.clear();
  it.ErrorCode.clear();
  // With a snapshot, the layout and the deletion choice were fixed at enqueueing and survive the
  // retry; without one they are dropped.
  if (!it.PolicySnapshot) {
    it.Layout.clear();
    it.DeleteOriginal = false;
  }
  it.StagingDir.clear();
  it.CleanupPending = false;
  it.CleanupFiles.clear();
  it.OriginalDeleted = false;
  it.VolumeSignature.clear();
  it.Phase.clear();
  it.ProgressBytes = 0;
  it.ProgressTotalBytes = 0;
  it.UpdatedAt = now();
  // Saved before the count is removed: if the save fails, the record is still failed and keeps its
  // count.
  if (auto s = save(*path, it); !s) return s;
  // A retried record starts its count of cut-off runs afresh.
  ::unlink(startsPath(*path).c_str());
  return ok();
}

// The path must end in ".json", as those from itemPath and list do: "/q/ab.json" becomes
// "/q/ab.starts".
std::string startsPath(const std::string& recordPath) {
  return recordPath.substr(0, recordPath.size() - std::string_view(".json").size()) + ".starts";
}

// mu is not recursive, so code that already holds it must call tryOwnLocked instead.
Result<bool> Queue::TryOwn() {
  std::lock_guard lock(mu);
  return tryOwnLocked();
}

// Needs mu held. True means this object owns the folder, also when it did before; false means
// another holder or an interrupted attempt, worth trying later; other failures are errors.
Result<bool> Queue::tryOwnLocked() {
  if (owner_.valid()) return true;
  if (Dir.empty()) return fail(ErrQueueIdentityMissing);
  std::string path = joinPath(Dir, OwnerLockName);
  // Creates the lock file but not its folder, so a folder that does not exist yet is an error
  // here.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  // A lock of the open file itself: two objects of one process exclude each other as two processes do.
  const int rc = LockOwnerFile ? LockOwnerFile(fd.get()) : ::flock(fd.get(), LOCK_EX | LOCK_NB);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK || err == EINTR) return false;
    if (!noFileLocks(err)) return fail(pathError("lock", path, err));
    auto claim = claimLocally(fd.get());
    if (!claim) return false;
    if (!noLockLogged_) {
      log::printf(
          "archive queue folder has no file locks ({}): worked without a lock, by this program's one "
          "worker",
          errnoText(err));
    }
    noLockLogged_ = true;
    localClaim_ = std::move(claim);
  }
  // Until this move the descriptor is local, and each early return closes it. From here on the
  // member keeps it open, and the lock with it.
  owner_ = std::move(fd);
  // Only what a writer that has ended left: any process on this configuration (the agent beside the
  // desktop program, a start while another still runs) may be inside a record's save right now, and the
  // folder's owner is not the only writer (enqueueing never takes the folder).
  auto swept = removeOrphanedTempFiles(Dir, {RecordTempPrefix}, kUntaggedTempAge);
  // A failed sweep is ignored: the folder is owned all the same.
  if (swept && *swept > 0) log::printf("archive queue cleanup: {} temporary files", *swept);
  return true;
}

void Queue::Disown() {
  std::lock_guard lock(mu);
  owner_.reset();
  localClaim_.reset();
}

// Takes stopMu_ and not mu, so it need not wait for an operation that holds mu. Clearing the path
// makes a second call remove nothing.
void Queue::RecordStop() {
  std::lock_guard lock(stopMu_);
  stopped_ = true;
  if (countPath_.empty()) return;
  ::unlink(countPath_.c_str());
  countPath_.clear();
}

// A record that cannot be loaded is skipped, so one damaged file does not hide the rest; failing
// to list the folder is still an error.
Result<std::vector<Item>> Queue::History(const std::string& clientID, int limit) {
  std::lock_guard lock(mu);
  auto paths = list();
  if (!paths) return fail(paths.error());
  std::vector<Item> out;
  for (const auto& p : *paths) {
    auto loaded = load(p);
    if (!loaded || !loaded->first || loaded->second.ClientID != clientID) continue;
    out.push_back(std::move(loaded->second));
  }
  std::sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.UpdatedAt > b.UpdatedAt; });
  // Limits of 0, -5 and 500 all become 100. The cut follows the sort, so the newest records are
  // the ones kept.
  if (limit < 1 || limit > 100) limit = 100;
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// A job without a record gives false, not an error. A completed record still counts as unfinished
// while cleanup is pending or a staging folder is noted.
Result<bool> Queue::FinishedForJob(const std::string& clientID, const std::string& jobID) {
  std::lock_guard lock(mu);
  auto path = itemPath(clientID, jobID);
  if (!path) return fail(path.error());
  auto loaded = load(*path);
  if (!loaded) return fail(loaded.error());
  return loaded->first && loaded->second.settled();
}

}  // namespace qm::archive
