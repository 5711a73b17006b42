/*
 * Carries a partly received file from one attempt to the next, with the disk as the only state:
 * each function works from the paths it is given or derives from the destination.
 * prepareDCCPartial runs before a transfer, weighs the stored record against the offer and the
 * bytes on disk, and yields an offset with the record to go on from. While bytes arrive, records
 * are replaced in two steps, flushDCCMetaTemp and then commitDCCMetaTemp, so a reader meets the
 * old record or the new one but no half-written one. Data that cannot be proved goes through
 * quarantineDCCPartial. The no-resume mark is a separate file whose mere existence counts.
 */
#include "download/irc/dcc_partial.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "download/http_download.h"

namespace qm::download {
namespace {

// lstat: 1 a regular file (size in out), 0 nothing there, -1 with errno for any other failure, 2 something
// that is not a regular file.
int lookAt(const std::string& path, std::int64_t& size) {
  struct stat st {};
  // On -1 the caller must read errno before its next system call. size is left untouched unless
  // something was found.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  size = st.st_size;
  return S_ISREG(st.st_mode) ? 1 : 2;
}

// A missing file counts as success, so callers need not look first and an interrupted cleanup can
// be repeated.
qm::Status removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  return ok();
}

// Removes the regular files of dir whose name doomed picks, logging each as what.
template <typename Pick>
void removeFilesIn(const std::string& dir, Pick doomed, std::string_view what) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered first and unlinked after the directory is closed, as removing entries
  // during readdir leaves it open which ones are still returned.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (doomed(std::string_view(e->d_name))) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string path = joinPath(dir, name);
    std::int64_t size = 0;
    // A folder or symbolic link with a matching name stays. A failed unlink is passed over, so
    // this cleanup never fails its caller.
    if (lookAt(path, size) == 1 && ::unlink(path.c_str()) == 0) log::printf("removed {} {}", what, path);
  }
}

// Removes the quarantined copies of part other than the one named keep (partial files and their records).
void removeOlderQuarantines(const std::string& part, const std::string& keep) {
  const std::string prefix = baseName(part) + std::string(kDCCUnverifiedInfix);
  const std::string keepBase = baseName(keep);
  auto older = [&](std::string_view name) {
    if (!hasPrefix(name, prefix)) return false;
    std::string_view stamp = name.substr(prefix.size());
    std::string_view owner = name;
    // 10 is the length of ".meta.json". For "a.part.unverified-17.meta.json" stamp becomes "17"
    // and owner "a.part.unverified-17", so a record is kept or removed together with its partial
    // file.
    if (hasSuffix(stamp, ".meta.json")) {
      stamp.remove_suffix(10);
      owner.remove_suffix(10);
    }
    // The digits test spares names that merely share the prefix, such as
    // "a.part.unverified-17.bak".
    return allDigits(stamp) && owner != keepBase;
  };
  removeFilesIn(dirName(part), older, "older unverified DCC partial");
}

// ".dcc-meta-" and 8 hex digits that name the record a temporary file is written for.
std::string metaTempPrefix(const std::string& metaPath) {
  // Only the base name is hashed, so the writer and the sweep get the same prefix however the
  // folder's path is spelled.
  return std::string(kDCCMetaTempPrefix) + sha256Hex(baseName(metaPath)).substr(0, 8);
}

}  // namespace

std::string encodeDCCMeta(const dccPartialMeta& m) {
  Json j = Json::object();
  j["kind"] = m.kind;
  j["version"] = m.version;
  j["source_sha256"] = m.source_sha256;
  j["expected_bytes"] = m.expected_bytes;
  j["checkpoint_bytes"] = m.checkpoint_bytes;
  putOmitEmpty(j, "checkpoint_sha256", m.checkpoint_sha256);
  return dumpCompact(j);
}

qm::Result<dccPartialMeta> decodeDCCMeta(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("dcc meta: not a JSON object");
  dccPartialMeta m;
  // The struct's defaults are valid values. They are cleared so that a record lacking its kind or
  // version cannot pass the check in prepareDCCPartial.
  m.kind.clear();
  m.version = 0;
  JsonReader r(*j, "dcc meta");
  r.str("kind", m.kind);
  r.i64("version", m.version);
  r.str("source_sha256", m.source_sha256);
  r.i64("expected_bytes", m.expected_bytes);
  r.i64("checkpoint_bytes", m.checkpoint_bytes);
  r.str("checkpoint_sha256", m.checkpoint_sha256);
  if (auto st = r.status(); !st) return fail(st.error());
  return m;
}

std::string dccPartPath(std::string_view dest) {
  return std::string(dest) + std::string(kPartSuffix);
}

std::string dccMetaPath(std::string_view dest) {
  return std::string(dest) + std::string(kPartMetaSuffix);
}

std::string dccSourceFingerprint(const XDCCOptions& o, std::string_view offeredName) {
  // The order and number of these fields are part of the stored format: changing either changes
  // the fingerprint, and partial files begun before are then quarantined instead of continued.
  const std::string parts[] = {o.Host,
                               std::to_string(o.Port),
                               o.TLS ? "true" : "false",
                               o.TLSVerification,
                               o.TLSSPKIPinSHA256,
                               o.Network,
                               o.Channel,
                               o.Bot,
                               std::to_string(o.Package),
                               o.DownloadMethod,
                               o.SourceID,
                               o.CommandTargetKind,
                               o.CommandTarget,
                               o.DownloadCommand,
                               o.Filename,
                               std::string(offeredName)};
  Sha256 h;
  bool first = true;
  for (const auto& p : parts) {
    // Without a separator "ab","c" and "a","bc" would hash alike. The length is given because a
    // view built from the bare literal would end at the NUL and be empty.
    if (!first) h.update(std::string_view("\0", 1));
    first = false;
    h.update(p);
  }
  return h.hexDigest();
}

qm::Result<std::string> flushDCCMetaTemp(const std::string& path, const dccPartialMeta& m) {
  const std::string data = encodeDCCMeta(m);
  // The temporary file sits in the record's own folder because rename replaces a file atomically
  // only within one file system.
  const std::string tmp = joinPath(dirName(path), metaTempPrefix(path) + randomHex(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", tmp, errno));
  // Callers build the error before this runs, so the close and unlink here cannot overwrite the
  // errno it reports.
  auto failWith = [&](Error e) -> qm::Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The mode given to open is reduced by the process's umask; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return failWith(pathError("chmod", tmp, errno));
  // write may take fewer bytes than asked, so each round goes on from done.
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(pathError("write", tmp, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return failWith(pathError("sync", tmp, errno));
  int closing = fd;
  // Cleared before closing, so that failWith does not close the number again: Linux frees it even
  // when close reports an error, and another thread may already have been given it.
  fd = -1;
  if (::close(closing) != 0) return failWith(pathError("close", tmp, errno));
  return tmp;
}

qm::Status commitDCCMetaTemp(const std::string& tmp, const std::string& path) {
  // The folder is not synced: a rename lost in a crash leaves the previous record, whose checkpoint is an
  // older prefix of the same flushed bytes and so still proves them.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because the unlink below may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("rename", tmp, e));
  }
  return ok();
}

qm::Status writeDCCMeta(const std::string& path, const dccPartialMeta& m) {
  auto tmp = flushDCCMetaTemp(path, m);
  if (!tmp) return fail(tmp.error());
  return commitDCCMetaTemp(*tmp, path);
}

void sweepDCCMetaTemps(std::string_view dest) {
  const std::string metaPath = dccMetaPath(dest);
  const std::string prefix = metaTempPrefix(metaPath);
  removeFilesIn(
      dirName(metaPath), [&](std::string_view name) { return hasPrefix(name, prefix); },
      "a DCC record's leftover temporary file");
}

std::string dccNoResumePath(std::string_view dest) {
  return std::string(dest) + std::string(kDCCNoResumeSuffix);
}

qm::Status markDCCResumeInDoubt(std::string_view dest, std::string_view reason) {
  Json j = Json::object();
  j["kind"] = kDCCNoResumeKind;
  j["version"] = 1;
  // dccResumeInDoubt never reads the reason; it is there for whoever inspects the file.
  j["reason"] = reason;
  // The record's temporary prefix, so that a write cut short by a kill is swept with the record's own.
  return writeFileAtomic(dccNoResumePath(dest), dumpCompact(j), 0600, metaTempPrefix(dccMetaPath(dest)));
}

qm::Result<bool> dccResumeInDoubt(std::string_view dest) {
  const std::string mark = dccNoResumePath(dest);
  struct stat st {};
  // Whatever bears the name counts, even a damaged file or a dangling link, so the doubt does not
  // hinge on readable contents.
  if (::lstat(mark.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  // Not knowing is kept apart from "no mark", as the latter would let the caller resume.
  return fail(pathError("lstat", mark, errno));
}

void touchDCCResumeDoubt(std::string_view dest) {
  (void)::utimensat(AT_FDCWD, dccNoResumePath(dest).c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

void clearDCCResumeDoubt(std::string_view dest) {
  const std::string mark = dccNoResumePath(dest);
  // If removal fails the mark still stands, and a later download of this destination is treated as
  // in doubt.
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT)
    log::printf("could not remove the DCC no-resume mark {}: {}", printableName(mark),
                pathError("remove", mark, errno).text());
}

qm::Status quarantineDCCPartial(std::string_view dest) {
  const std::string part = dccPartPath(dest);
  const std::string meta = dccMetaPath(dest);
  std::int64_t size = 0;
  int partState = lookAt(part, size);
  if (partState < 0) return fail(pathError("lstat", part, errno));
  int metaState = lookAt(meta, size);
  if (metaState < 0) return fail(pathError("lstat", meta, errno));
  if (partState == 0 && metaState == 0) return ok();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  const std::string aside = fmt::format("{}{}{}", part, kDCCUnverifiedInfix, ns);
  // The partial file moves first. If the process dies before the record follows, the lone record
  // is deleted by the next prepareDCCPartial. Something other than a regular file is moved too.
  if (partState != 0 && ::rename(part.c_str(), aside.c_str()) != 0)
    return fail(pathError("rename", part, errno));
  if (metaState != 0 && ::rename(meta.c_str(), (aside + ".meta.json").c_str()) != 0)
    return fail(pathError("rename", meta, errno));
  log::printf("DCC partial cannot be safely resumed; retained previous data at {}", aside);
  // Older copies go only after both renames succeeded, so a failure above costs no earlier data.
  removeOlderQuarantines(part, aside);
  return ok();
}

qm::Result<std::string> hashDCCPrefix(const std::string& path, std::int64_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  Sha256 h;
  std::vector<char> buf(1 << 20);
  std::int64_t left = n;
  while (left > 0) {
    // The minimum keeps the last read from going past byte n, as the file may be longer than the
    // prefix.
    ssize_t r = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A read of 0 is the end of the file and sets no errno, so it gets its own error text below.
      int e = r < 0 ? errno : 0;
      ::close(fd);
      if (e != 0) return fail(pathError("read", path, e));
      return fail(fmt::format("read {}: file shorter than {} bytes", path, n));
    }
    h.update(buf.data(), static_cast<std::size_t>(r));
    left -= r;
  }
  ::close(fd);
  return h.hexDigest();
}

qm::Result<dccPreparation> prepareDCCPartial(std::string_view dest, const DCCOffer& offer,
                                             const XDCCOptions& options) {
  const std::string part = dccPartPath(dest);
  const std::string metaPath = dccMetaPath(dest);
  const std::int64_t offered = std::max<std::int64_t>(0, offer.Size);
  dccPreparation fresh;
  fresh.meta.source_sha256 = dccSourceFingerprint(options, offer.Filename);
  fresh.meta.expected_bytes = offered;

  std::int64_t partSize = 0;
  int state = lookAt(part, partSize);
  if (state < 0) return fail(pathError("lstat", part, errno));
  if (state == 0) {
    // A record without its partial file proves nothing.
    if (auto st = removeIfExists(metaPath); !st) return fail(st.error());
    return fresh;
  }
  auto quarantine = [&]() -> qm::Result<dccPreparation> {
    if (auto st = quarantineDCCPartial(dest); !st) return fail(st.error());
    return fresh;
  };
  if (state != 1) return quarantine();
  auto text = readFile(metaPath);
  if (!text) return quarantine();
  auto stored = decodeDCCMeta(*text);
  if (!stored) return quarantine();
  const dccPartialMeta& m = *stored;
  // With 100 bytes offered and a checkpoint at 50, a partial file of 70 bytes qualifies, since
  // bytes arrive between checkpoints, while one of 40 has lost proven data. An offer without a
  // size never resumes.
  bool resumable = m.kind == kDCCMetaKind && m.version == 1 && m.source_sha256 == fresh.meta.source_sha256 &&
                   offered > 0 && m.expected_bytes == offered && m.checkpoint_bytes >= 0 &&
                   m.checkpoint_bytes <= partSize && m.checkpoint_bytes <= offered;
  if (!resumable) return quarantine();
  // No byte is proven yet, so the file is deleted instead of quarantined, which would push out an
  // older copy that may hold more. It has to go: receiveDCCStream creates the partial file with
  // O_EXCL when it keeps a record.
  if (m.checkpoint_bytes == 0) {
    if (auto st = removeIfExists(part); !st) return fail(st.error());
    if (auto st = removeIfExists(metaPath); !st) return fail(st.error());
    return fresh;
  }
  if (m.checkpoint_sha256.size() != 64) return quarantine();
  auto digest = hashDCCPrefix(part, m.checkpoint_bytes);
  // A failed read says nothing about the contents, so both files stay in place for another
  // attempt; only a differing digest moves them aside.
  if (!digest) return fail(digest.error());
  if (*digest != m.checkpoint_sha256) return quarantine();
  // Bytes after the checkpoint are not covered by the digest: 70 bytes with a checkpoint at 50 are
  // cut to 50. receiveDCCStream refuses a file whose size differs from the offset.
  if (partSize > m.checkpoint_bytes && ::truncate(part.c_str(), m.checkpoint_bytes) != 0)
    return fail(pathError("truncate", part, errno));
  return dccPreparation{m.checkpoint_bytes, m};
}

qm::Status restartDCCFromZero(std::string_view dest, dccPartialMeta& meta) {
  // When this fails, meta is left as it was. On success the source fingerprint and expected size
  // stay, as only the progress is void.
  if (auto st = quarantineDCCPartial(dest); !st) return st;
  meta.checkpoint_bytes = 0;
  meta.checkpoint_sha256.clear();
  return ok();
}

}  // namespace qm::download
