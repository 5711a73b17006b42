#include "download/irc/dcc_receive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <future>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/log.h"
#include "base/oserror.h"
#include "base/sha256.h"
#include "base/text.h"
#include "download/irc/dcc_partial.h"
#include "download/irc/dcc_resume.h"
#include "download/irc/irc_watch.h"
#include "download/irc/reverse_dcc.h"
#include "download/irc/secret_redactor.h"
#include "download/irc/xdcc_errors.h"
#include "filepermissions/completed_file.h"

namespace qm::download {
namespace {

using Clock = IRCConn::Clock;

// SHA-256 whose digest so far can be taken at every checkpoint without ending it.
class RunningSha256 {
 public:
  RunningSha256() : ctx_(EVP_MD_CTX_new()), copy_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~RunningSha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_CTX_free(copy_);
  }
  RunningSha256(const RunningSha256&) = delete;
  RunningSha256& operator=(const RunningSha256&) = delete;
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hexSoFar() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX_copy_ex(copy_, ctx_);
    EVP_DigestFinal_ex(copy_, out, &len);
    return toHex(out, len);
  }

 private:
  EVP_MD_CTX* ctx_;
  EVP_MD_CTX* copy_;
};

// A deadline that follows the stream: moved to now + limit before a wait, but only once a second, as each
// move costs a wake-up of the connection.
class StallDeadline {
 public:
  StallDeadline(std::chrono::nanoseconds limit)
      : limit_(std::chrono::duration_cast<Clock::duration>(limit)) {}
  template <typename Set>
  void arm(Set set) {
    auto now = Clock::now();
    if (now - armed_ < std::chrono::seconds(1)) return;
    armed_ = now;
    set(now + limit_);
  }

 private:
  Clock::duration limit_;
  Clock::time_point armed_{};
};

// The data connection as a byte source whose silence is bounded. The deadline is armed inside Read, after any
// wait of the bandwidth limit that wraps this reader, so our own waits never count as the sender's silence.
class DataReader : public Reader {
 public:
  DataReader(IRCConn& c, std::chrono::nanoseconds stall) : c_(c), deadline_(stall) {}
  ReadResult Read(char* buf, std::size_t len) override {
    deadline_.arm([this](Clock::time_point t) { c_.setReadDeadline(t); });
    return c_.read(buf, len);
  }

 private:
  IRCConn& c_;
  StallDeadline deadline_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  qm::Status close(const std::string& path) {
    int f = fd;
    fd = -1;
    if (f >= 0 && ::close(f) != 0) return fail(pathError("close", path, errno));
    return ok();
  }
};

qm::Status writeFull(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

// Nothing at path: ok. Something: "download_target_exists". Another failure: its error.
qm::Status targetFree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return fail("download_target_exists");
  if (errno != ENOENT) return fail(pathError("lstat", path, errno));
  return ok();
}

Error incomplete(std::int64_t received, std::int64_t expected) {
  return XDCCTransferIncompleteError{received, std::max<std::int64_t>(0, expected)}.error();
}

// Waits up to grace for what a sender does after its last announced byte: true when it sends more. Its end
// of stream, a failed connection or a quiet grace give false.
bool moreAfterTheEnd(IRCConn& data, std::chrono::nanoseconds grace) {
  data.setReadDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(grace));
  char extra = 0;
  return data.read(&extra, 1).n > 0;
}

// The bytes of a stream that must never be continued (a reverse-DCC peer that could not be told from a
// stranger, or any stream after a resume request went wrong) ended short: they are dropped, so that no
// later attempt can continue a file begun by whoever connected first, or from wherever the bot began.
void discardPartial(std::string_view road, const std::string& dest, std::int64_t received,
                    std::string_view why) {
  const std::string part = dccPartPath(dest);
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
    log::printf("{}: could not discard the partial file {}: {}", road, part,
                pathError("remove", part, errno).text());
    return;
  }
  log::printf("{}: discarded {} bytes {}; they are never resumed", road, received, why);
}

}  // namespace

std::vector<std::string> dccWatchedChannels(const XDCCOptions& options) {
  std::vector<std::string> out;
  const std::string main = trim(options.Channel);
  for (const auto& c : options.Channels) {
    if (!equalFold(toLower(trim(c)), toLower(main))) out.push_back(c);
  }
  if (!out.empty()) out.push_back(options.Channel);
  return out;
}

qm::Result<Result> receiveDCCStream(const Context& ctx, IRCConn& data, std::string_view destIn,
                                    Progress& progress, std::int64_t bytesPerSec, std::int64_t offset,
                                    dccPartialMeta* meta, const DCCTuning& tuning) {
  const std::string dest(destIn);
  const std::string part = dccPartPath(dest);
  const std::string metaPath = dccMetaPath(dest);

  Fd file;
  if (offset > 0) {
    file.fd = ::open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  } else if (meta != nullptr) {
    if (auto st = writeDCCMeta(metaPath, *meta); !st) return fail(st.error());
    file.fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    file.fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (file.fd < 0) return fail(pathError("open", part, errno));

  RunningSha256 digest;
  if (offset > 0) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != offset)
      return fail("dcc_partial_changed");
    std::vector<char> buf(1 << 20);
    for (std::int64_t left = offset; left > 0;) {
      ssize_t r =
          ::read(file.fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(pathError("read", part, errno));
      if (r == 0) return fail("dcc_partial_changed");
      digest.update(buf.data(), static_cast<std::size_t>(r));
      left -= r;
    }
    if (meta != nullptr && digest.hexSoFar() != meta->checkpoint_sha256)
      return fail("dcc_partial_changed_during_resume");
  }

  progress.Downloaded.store(offset);
  std::int64_t total = offset;
  std::int64_t lastCheckpoint = offset;
  // The new record's temporary file is written and flushed on a task of its own while the partial file is
  // flushed: the file system can commit both at once, which takes a good part off what a checkpoint costs.
  // The record only takes its name once both are on disk.
  auto checkpoint = [&]() -> qm::Status {
    if (meta == nullptr) return ok();
    dccPartialMeta next = *meta;
    next.checkpoint_bytes = total;
    next.checkpoint_sha256 = digest.hexSoFar();
    auto tmp = std::async(std::launch::async, [&] { return flushDCCMetaTemp(metaPath, next); });
    const int syncErr = ::fdatasync(file.fd) != 0 ? errno : 0;
    auto flushed = tmp.get();
    if (syncErr != 0) {
      if (flushed) ::unlink(flushed->c_str());
      return fail(pathError("sync", part, syncErr));
    }
    if (!flushed) return fail(flushed.error());
    if (auto st = commitDCCMetaTemp(*flushed, metaPath); !st) return st;
    *meta = std::move(next);
    return ok();
  };
  // Write-back of what arrived is started well before the checkpoint waits for it.
  std::int64_t writebackFrom = offset;
  auto startWriteback = [&] {
    if (total - writebackFrom < (1 << 20)) return;
    ::sync_file_range(file.fd, writebackFrom, total - writebackFrom, SYNC_FILE_RANGE_WRITE);
    writebackFrom = total;
  };

  DataReader raw(data, tuning.stallTimeout);
  std::unique_ptr<RateLimitedReader> limited;
  if (bytesPerSec > 0) limited = std::make_unique<RateLimitedReader>(raw, bytesPerSec, &ctx);
  Reader& reader = limited ? static_cast<Reader&>(*limited) : raw;
  StallDeadline ackDeadline(tuning.stallTimeout);
  std::vector<char> buf(kDCCBlockBytes);
  auto publish = [&]() -> qm::Result<Result> {
    if (auto st = checkpoint(); !st) return fail(st.error());
    if (auto st = file.close(part); !st) return fail(st.error());
    if (auto st = targetFree(dest); !st) return fail(st.error());
    if (auto st = filepermissions::PublishCompletedFile(part, dest); !st) return fail(st.error());
    ::unlink(metaPath.c_str());
    sweepDCCMetaTemps(dest);
    return Result{dest, total};
  };

  for (;;) {
    if (ctx.canceled()) {
      (void)checkpoint();
      return fail(ctx.errOrCanceled());
    }
    ReadResult r = reader.Read(buf.data(), buf.size());
    if (r.n > 0) {
      const auto n = static_cast<std::int64_t>(r.n);
      const std::int64_t expected = progress.Expected.load();
      if (expected > 0 && total + n > expected) return fail("dcc_received_more_than_announced");
      if (auto st = writeFull(file.fd, buf.data(), r.n, part); !st) return fail(st.error());
      digest.update(buf.data(), r.n);
      total += n;
      progress.Downloaded.store(total);
      const auto low = static_cast<std::uint32_t>(total);
      const unsigned char ack[4] = {static_cast<unsigned char>(low >> 24),
                                    static_cast<unsigned char>(low >> 16),
                                    static_cast<unsigned char>(low >> 8), static_cast<unsigned char>(low)};
      ackDeadline.arm([&](Clock::time_point t) { data.setWriteDeadline(t); });
      if (auto st = data.writeAll(std::string_view(reinterpret_cast<const char*>(ack), 4)); !st) {
        (void)checkpoint();
        if (ctx.canceled()) return fail(ctx.errOrCanceled());
        if (is(st.error(), ErrIOTimeout)) {
          log::printf("DCC acknowledgement not taken for {}; ending the receive at {} bytes",
                      formatDuration(tuning.stallTimeout), total);
          return fail(incomplete(total, expected));
        }
        return fail(Error::wrap(st.error(), "xdcc_ack_write_failed: %w"));
      }
      // Every announced byte is here. A sender that holds the connection open after the last one would only
      // run us into the stall time, so its silence for a short grace completes the file as its end of stream
      // does; bytes that come within the grace, at once or after a pause, make the stream longer than
      // announced.
      if (expected > 0 && total == expected) {
        if (moreAfterTheEnd(data, tuning.overrunGrace)) return fail("dcc_received_more_than_announced");
        if (ctx.canceled()) {
          (void)checkpoint();
          return fail(ctx.errOrCanceled());
        }
        return publish();
      }
      startWriteback();
      if (total - lastCheckpoint >= kDCCCheckpointBytes) {
        if (auto st = checkpoint(); !st) return fail(st.error());
        lastCheckpoint = total;
      }
    }
    if (!r.err) continue;
    const std::int64_t expected = progress.Expected.load();
    if (is(*r.err, ErrEOF)) {
      if (expected > 0 && total != expected) {
        (void)checkpoint();
        return fail(incomplete(total, expected));
      }
      if (total == 0) return fail("dcc_empty_transfer");
      return publish();
    }
    (void)checkpoint();
    // A read cut short by the closer (or the watch) is never the sender's end of stream.
    if (ctx.canceled()) return fail(ctx.errOrCanceled());
    if (is(*r.err, ErrIOTimeout)) {
      log::printf("DCC sender silent for {}; ending the receive at {} bytes",
                  formatDuration(tuning.stallTimeout), total);
      return fail(incomplete(total, expected));
    }
    return fail(*r.err);
  }
}

qm::Result<Result> dccDownload(const Context& ctx, LineReader& irc, std::string_view nick,
                               const DCCOffer& offerIn, Progress& progress, const XDCCOptions& options,
                               std::string_view destIn, std::int64_t bytesPerSec, const DCCTuning& tuning) {
  DCCOffer offer = offerIn;
  offer.Size = std::max<std::int64_t>(0, offer.Size);
  if (progress.Expected.load() < 0) progress.Expected.store(0);
  const std::string dest(destIn);

  // An earlier resume request of this file went unanswered or was answered elsewhere: whatever is left
  // beside D was written after the start of the bot's streams came into doubt and is set aside, and this
  // transfer is taken from byte 0 without a record.
  auto doubt = dccResumeInDoubt(dest);
  if (!doubt) return fail(doubt.error());
  const bool inDoubt = *doubt;
  std::int64_t offset = 0;
  dccPartialMeta meta;
  if (inDoubt) {
    touchDCCResumeDoubt(dest);
    if (auto st = quarantineDCCPartial(dest); !st) return fail(st.error());
    // Without an announced size no length proves that a stream began at byte 0.
    if (offer.Size <= 0) return fail(Error(ErrDCCResumeInDoubtUnsized));
  } else {
    auto prep = prepareDCCPartial(dest, offer, options);
    if (!prep) return fail(prep.error());
    offset = prep->offset;
    meta = prep->meta;
  }

  if (offer.Size > 0 && offset == offer.Size) {
    if (auto st = targetFree(dest); !st) return fail(st.error());
    if (auto st = filepermissions::PublishCompletedFile(dccPartPath(dest), dest); !st)
      return fail(st.error());
    ::unlink(dccMetaPath(dest).c_str());
    sweepDCCMetaTemps(dest);
    progress.Downloaded.store(offset);
    return Result{dest, offset};
  }

  SecretRedactor secrets = ircSecrets(options, nick);
  // The server may rename us while the bot is asked to resume; the watch then goes on with the new nick.
  std::string currentNick(nick);
  if (offset > 0) {
    ResumeAnswer answer = ResumeAnswer::NotAsked;
    if (offer.Port >= 1 && trim(offer.Token).empty()) {
      auto asked =
          negotiateDCCResume(ctx, irc, options.Bot, currentNick, offer, offset, options.ResumeAcceptTimeout);
      if (currentNick != nick)
        log::printf("IRC nick changed by the server during the DCC resume request: {} -> {}", quote(nick),
                    quote(secrets(currentNick)));
      if (!asked) return fail(asked.error());
      answer = *asked;
    }
    // A bot that answers late, or for another position, has still accepted, and sends from where it did:
    // read as the start of the file, on this offer or on a later one that re-offers the same transfer, its
    // stream would be published shifted. The mark comes first, so that a kill before the partial is set
    // aside still leaves nothing to continue; nothing of this offer is read.
    if (answer == ResumeAnswer::Unanswered || answer == ResumeAnswer::Mismatched) {
      const bool late = answer == ResumeAnswer::Unanswered;
      if (auto st = markDCCResumeInDoubt(dest, late ? "resume_not_acknowledged" : "resume_accept_mismatch");
          !st)
        return fail(st.error());
      if (auto st = quarantineDCCPartial(dest); !st) return fail(st.error());
      log::printf(
          "DCC resume {}; the partial was set aside and this offer is not read, later attempts take the "
          "file from zero without resuming until it is complete bot={}",
          late ? "not acknowledged" : "accepted for another position", options.Bot);
      return fail(Error(late ? ErrDCCResumeNotAcknowledged : ErrDCCResumeAcceptMismatch));
    }
    if (answer == ResumeAnswer::Accepted) {
      log::printf("DCC resume accepted bot={} offset={}", options.Bot, offset);
    } else {
      if (auto st = restartDCCFromZero(dest, meta); !st) return fail(st.error());
      offset = 0;
    }
  }

  std::unique_ptr<IRCConn> data;
  // The peer of a reverse transfer whose bot host gives no address to check against; empty otherwise.
  std::string uncheckedPeer;
  if (offer.isReverse()) {
    if (!options.ReverseDCCEnabled)
      return fail(Error::wrap(Error(ErrReverseDCCDisabled), "%w: reverse_dcc_disabled"));
    auto wait = std::max(options.DCCConnectTimeout, tuning.reverseMinWait);
    auto conn = acceptReverseDCC(ctx, irc.conn(), offer, wait, options, tuning);
    if (!conn) return fail(conn.error());
    data = std::move(*conn);
    if (!reverseDCCExpectedPeer(offer)) uncheckedPeer = data->peerAddress();
  } else {
    auto timeout = options.DCCConnectTimeout > std::chrono::nanoseconds::zero() ? options.DCCConnectTimeout
                                                                                : kDefaultDCCConnectTimeout;
    auto conn = dialTCP(ctx, offer.ipText(), offer.Port, timeout);
    if (!conn) {
      if (ctx.canceled()) return fail(conn.error());
      return fail(Error::wrap(Error(ErrDCCConnectFailed), "%w: " + conn.error().text()));
    }
    data = std::move(*conn);
  }
  ConnCloser closer = closeConnOnContext(ctx, *data);

  DCCIRCWatch watch(ctx, irc, *data, currentNick, dccWatchedChannels(options), secrets);
  // Without a record the bytes are never checkpointed, so not even a kill mid-stream leaves them resumable:
  // so it is for the bytes of an unchecked peer, and for any stream while a resume is in doubt.
  const bool recordless = inDoubt || !uncheckedPeer.empty();
  auto received =
      receiveDCCStream(ctx, *data, dest, progress, bytesPerSec, offset, recordless ? nullptr : &meta, tuning);
  std::optional<Error> watchErr = watch.stop();
  closer.stop();
  if (received) {
    if (inDoubt) clearDCCResumeDoubt(dest);
    return received;
  }
  if (!uncheckedPeer.empty()) {
    discardPartial("reverse dcc", dest, progress.Downloaded.load(),
                   fmt::format("from {}, a peer that could not be checked", uncheckedPeer));
  } else if (inDoubt) {
    discardPartial("dcc", dest, progress.Downloaded.load(), "of a stream whose start is in doubt");
  }
  if (watchErr) return fail(*watchErr);
  return received;
}

}  // namespace qm::download
