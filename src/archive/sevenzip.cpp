#include "archive/sevenzip.h"

#include <sys/stat.h>
#include <zlib.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "archive/extractor.h"
#include "archive/liveness.h"
#include "archive/volumes.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/text.h"
#include "platform/spawn.h"

namespace qm::archive {
namespace {

using platform::ChildProcess;
using platform::SpawnOptions;

SpawnOptions sevenZipOptions(const std::string& program, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(program);
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.stderrLimit = SevenZipStderrLimit;
  // Output beyond a bound fails the run rather than being cut silently; the program and anything it
  // started go together when the run is ended.
  o.failOnOverflow = true;
  o.ownProcessGroup = true;
  return o;
}

// A run that could not start or was ended by us: its error, with an output beyond its bound under our code.
// An error of an ended context already wraps the context's reason.
Error spawnFailure(const Error& e) {
  if (is(e, platform::ErrSpawnOutputLimit)) return Error(ErrSevenZipOutputLimit);
  return e;
}

// A run that exited with failure. When the context ended meanwhile the program may have stopped on its own
// before our kill reached it; the failure is then the context's, not the archive's.
Error exitFailure(const Context& ctx, const std::string& program, const platform::SpawnResult& r) {
  if (auto reason = ctx.err()) return Error::wrap(*reason, fmt::format("{}: %w", program));
  return Error(r.describe());
}

// While a 7-Zip run goes on, the bytes it reads and writes are its signs of life, and nothing else: a test,
// or a decoder working through a solid block, writes nothing to us for long stretches but keeps reading the
// archive, while a decoder caught in a loop (a crafted archive can do that) burns processor time and moves
// no byte, so processor time never counts. The counters are rchar and wchar of /proc/<pid>/io, the bytes
// passed through its read and write calls: they see an archive served from the page cache or a network
// mount and the output written into our pipe, where read_bytes and write_bytes (what reached the storage
// layer) would show nothing for a healthy run. They sum all of the program's threads; those of its own
// children count once it has reaped them. A child of ours needs no rights beyond ours to read them.
class ChildPulse {
 public:
  ChildPulse(const Context& ctx, pid_t pid)
      : thread_([this, ctx, pid](std::stop_token stop) {
          std::string last;
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, stop, kPulseEvery, [&] { return stop.stop_requested(); })) {
            std::string now = ioCounters(pid);
            if (!now.empty() && now != last) beat(ctx);
            last = std::move(now);
          }
        }) {}
  ChildPulse(const ChildPulse&) = delete;
  ChildPulse& operator=(const ChildPulse&) = delete;

 private:
  static constexpr auto kPulseEvery = std::chrono::milliseconds(250);

  // The rchar and wchar lines of /proc/<pid>/io as one text; empty once the process is gone.
  static std::string ioCounters(pid_t pid) {
    std::string out;
    if (auto io = readFileIfExists(fmt::format("/proc/{}/io", pid)); io && *io) {
      for (const std::string& line : split(**io, "\n")) {
        if (line.starts_with("rchar:") || line.starts_with("wchar:")) out.append(line).push_back(' ');
      }
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Runs 7-Zip with the archive as its last argument and returns its standard output.
Result<std::string> runCaptured(const Context& ctx, const std::string& program, std::vector<std::string> args,
                                std::size_t stdoutLimit) {
  auto child = ChildProcess::start(ctx, sevenZipOptions(program, std::move(args)));
  if (!child) return fail(spawnFailure(child.error()));
  std::string out;
  std::optional<Error> stop;
  Result<platform::SpawnResult> done = fail(ErrCanceled);
  {
    ChildPulse pulse(ctx, (*child)->pid());
    char buf[65536];
    while (true) {
      auto r = (*child)->read(buf, sizeof buf);
      if (!r || *r == 0) break;
      if (*r > stdoutLimit - out.size()) {
        stop = Error(ErrSevenZipOutputLimit);
        break;
      }
      out.append(buf, *r);
    }
    if (stop) (*child)->kill();
    done = (*child)->wait();
  }
  if (!done) return fail(spawnFailure(done.error()));
  if (stop) return fail(*stop);
  if (!done->success()) return fail(exitFailure(ctx, program, *done));
  return out;
}

Result<std::string> runListing(const Context& ctx, const std::string& program, const std::string& archive) {
  return runCaptured(ctx, program, {"l", "-slt", "-ba", "-sccUTF-8", "-p-", "-bsp0", archive},
                     MaxSevenZipListingBytes);
}

Status runTest(const Context& ctx, const std::string& program, const std::string& archive) {
  auto r = runCaptured(ctx, program, {"t", "-p-", "-bso0", "-bsp0", archive}, SevenZipStderrLimit);
  if (!r) return fail(r.error());
  return ok();
}

bool multiVolume(const std::string& source, const std::vector<std::string>& volumes) {
  return volumes.size() >= 2 || volumeLeader(source);
}

// The program's standard output as a stream for the entry gate.
class ChildOutput : public ByteSource {
 public:
  explicit ChildOutput(ChildProcess& child) : child_(child) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    auto r = child_.read(buf, n);
    if (!r) return fail(spawnFailure(r.error()));
    return *r;
  }

 private:
  ChildProcess& child_;
};

// Passes bytes through and keeps their CRC-32.
class CrcSource : public ByteSource {
 public:
  explicit CrcSource(ByteSource& in) : in_(in), crc_(::crc32(0L, Z_NULL, 0)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    auto r = in_.read(buf, n);
    if (r && *r > 0) crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(*r));
    return r;
  }
  std::uint32_t value() const { return static_cast<std::uint32_t>(crc_); }

 private:
  ByteSource& in_;
  uLong crc_;
};

// One extract run: its standard output holds the data of `entries` one after the other, in listing order
// (folders and empty files add no bytes). Without a name the run extracts the whole archive, so a solid
// block is decoded once; with a name it extracts that entry alone. Each piece is cut at its listed size
// and, where the listing gives one, checked against its CRC-32, so that pieces shifted against the
// listing fail even when the program reports success.
Status streamEntries(Extractor& ex, const std::string& program, const std::string& archive,
                     std::span<const SevenZipEntry> entries, const std::string* name) {
  const Context& ctx = ex.context();
  std::vector<std::string> args{"x", "-so", "-spd", "-sccUTF-8", "-p-", "-bsp0", archive};
  if (name) args.push_back(*name);
  auto child = ChildProcess::start(ctx, sevenZipOptions(program, std::move(args)));
  if (!child) return fail(Error::wrap(spawnFailure(child.error()), "archive_7zip_extract_failed: %w"));
  ChildOutput out(**child);
  ChildPulse pulse(ctx, (*child)->pid());

  Status entry = ok();
  for (const SevenZipEntry& e : entries) {
    if (auto reason = ctx.err()) {
      entry = fail(*reason);
      break;
    }
    if (e.dir) {
      entry = ex.writeDir(e.name);
    } else {
      CrcSource piece(out);
      entry = ex.writeFile(e.name, e.size, piece);
      if (entry && e.crc && piece.value() != *e.crc) entry = fail(ErrSevenZipStreamMismatch);
    }
    if (!entry) break;
  }
  if (entry) {
    char extra = 0;
    auto more = out.read(&extra, 1);
    if (!more && ctx.err()) {
      entry = fail(more.error());
    } else if (!more || *more != 0) {
      entry = fail(ErrSevenZipStreamMismatch);
    }
  }
  if (!entry) (*child)->kill();
  auto done = (*child)->wait();
  if (!entry) return entry;
  if (!done) {
    if (auto reason = ctx.err()) return fail(*reason);
    return fail(Error::wrap(spawnFailure(done.error()), "archive_7zip_extract_failed: %w"));
  }
  if (!done->success()) {
    if (auto reason = ctx.err()) return fail(*reason);
    return fail(Error::wrap(Error(done->describe()), "archive_7zip_extract_failed: %w"));
  }
  return ok();
}

}  // namespace

Result<std::string> sevenZipBinary() {
  for (const char* name : {"7zz", "7z"}) {
    if (auto path = platform::lookPath(name)) return *path;
  }
  return fail(ErrSevenZipMissing);
}

Result<std::int64_t> sevenZipEstimate(const Context& ctx, const std::string& source, const Limits& given) {
  const Limits limits = given.withDefaults();
  auto program = sevenZipBinary();
  if (!program) return fail(program.error());
  auto archive = absolutePath(source);
  if (!archive) return fail(archive.error());
  auto listing = runListing(ctx, *program, *archive);
  if (!listing) return fail(Error::wrap(listing.error(), "archive_7zip_list_failed: %w"));
  auto volumes = collectVolumes(source);
  if (!volumes) return fail(volumes.error());
  auto entries = parseSevenZipList(*listing, limits, multiVolume(source, *volumes));
  if (!entries) return fail(entries.error());
  std::int64_t total = 0;
  for (const auto& e : *entries) {
    if (!e.dir) total += e.size;
  }
  return total;
}

Status extractSevenZip(Extractor& ex, const std::string& source, const std::vector<std::string>& volumes) {
  const Context& ctx = ex.context();
  const Limits& limits = ex.limits();
  auto program = sevenZipBinary();
  if (!program) return fail(program.error());
  auto archive = absolutePath(source);
  if (!archive) return fail(archive.error());

  const bool multi = multiVolume(source, volumes);
  if (multi) {
    if (auto t = runTest(ctx, *program, *archive); !t) {
      return fail(Error::wrap(t.error(), "archive_volume_incomplete_or_corrupt: %w"));
    }
  }
  auto listing = runListing(ctx, *program, *archive);
  if (!listing) {
    if (auto reason = ctx.err()) return fail(*reason);
    return fail(Error::wrap(listing.error(), "archive_7zip_list_failed: %w"));
  }
  auto entries = parseSevenZipList(*listing, limits, multi);
  if (!entries) return fail(entries.error());

  std::int64_t volumeBytes = 0;
  for (const auto& v : volumes) {
    struct stat st {};
    if (::lstat(v.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) {
      return fail(ErrInvalidSourceSize);
    }
    volumeBytes += st.st_size;
    if (volumeBytes > MaxVolumeSetBytes) return fail(ErrVolumeSizeLimit);
  }
  if (volumeBytes < 1) return fail(ErrInvalidSourceSize);
  std::int64_t fileBytes = 0;
  bool everyPieceHasCrc = true;
  for (const auto& e : *entries) {
    if (e.dir) continue;
    fileBytes += e.size;
    if (e.size > 0 && !e.crc) everyPieceHasCrc = false;
  }
  if (static_cast<std::uint64_t>(fileBytes / volumeBytes) > limits.MaxCompressionRatio) {
    return fail(ErrCompressionRatio);
  }

  // Every name, conflict and the entry count are checked before anything is written.
  for (const auto& e : *entries) {
    if (auto r = ex.reserve(e.name, e.dir); !r) return fail(r.error());
  }
  ex.clearReservations();

  // One run for the whole archive, unless a piece of the stream could not be checked against the listing:
  // then one run per file, each cut to its own entry by the program.
  if (everyPieceHasCrc) return streamEntries(ex, *program, *archive, *entries, nullptr);
  for (const auto& e : *entries) {
    if (auto reason = ctx.err()) return fail(*reason);
    if (e.dir) {
      if (auto s = ex.writeDir(e.name); !s) return s;
      continue;
    }
    if (auto s = streamEntries(ex, *program, *archive, std::span(&e, 1), &e.name); !s) return s;
  }
  return ok();
}

}  // namespace qm::archive
