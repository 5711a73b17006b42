#include "worker/task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/text.h"
#include "download/http_download.h"
#include "download/instruction.h"
#include "download/irc/rules/network.h"
#include "download/irc/rules/nick.h"
#include "download/irc/xdcc_entry.h"
#include "download/irc/xdcc_errors.h"
#include "worker/journal.h"
#include "worker/runner.h"

namespace qm::worker {

void TaskState::end() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool TaskState::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool TaskState::waitEnd(std::chrono::nanoseconds d) const {
  return waitEndUntil(std::chrono::steady_clock::now() + d);
}

bool TaskState::waitEndUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return ended_; });
}

namespace {

// A published file that failed its verification does not stay at the target: a later lease would find a
// finished-looking file there and could take it for this job's download. It goes, and the job downloads
// again.
void discardRejected(const std::string& target, const Error& why) {
  if (::unlink(target.c_str()) != 0) {
    if (errno != ENOENT)
      log::printf("remove rejected download {}: {}", printableName(target), errnoText(errno));
    return;
  }
  (void)syncDir(dirName(target));
  log::printf("removed rejected download {}: {}", printableName(target), why);
}

// The configuration lock, when the runner has one.
std::unique_lock<std::mutex> lockConfig(std::mutex* mu) {
  return mu != nullptr ? std::unique_lock<std::mutex>(*mu) : std::unique_lock<std::mutex>();
}

// What an IRC job takes from the configuration record, gathered under the configuration lock.
struct IRCJobValues {
  std::string nick;
  std::shared_ptr<std::string> preferredNick = std::make_shared<std::string>();
  int position = -1;
  std::string username, realname;
  config::IRCNickServ nickServ;
  config::IRCSASL sasl;
  bool reverseDCC = false;
  int reversePortMin = 0, reversePortMax = 0;
};

Result<IRCJobValues> resolveIRCNetwork(Runner& r, const download::IRCInstruction& irc) {
  IRCJobValues v;
  v.nick = r.IRCNick;
  if (r.IRCConfig == nullptr) return v;
  auto lk = lockConfig(r.ircMu);
  config::Config* cfg = r.IRCConfig;
  bool changed = irc::EnsureDefaultNick(cfg);
  // A job that names only a legacy network address has no host to save a network under.
  irc::EnsuredNetwork net;
  if (!trimSpace(irc.Host).empty())
    net = irc::EnsureNetwork(cfg, irc.Host, static_cast<int>(irc.Port), irc.TLS, irc.Channel);
  changed = changed || net.changed;
  if (net.network != nullptr) {
    changed = irc::RememberJobChannels(net.network, irc.PrerequisiteChannels) || changed;
    v.reverseDCC = cfg->IRC.ReverseDCCEnabled;
    v.reversePortMin = cfg->IRC.ReverseDCCPortMin;
    v.reversePortMax = cfg->IRC.ReverseDCCPortMax;
    v.position = net.index;
    *v.preferredNick = trim(net.network->Nick);
    v.nick = irc::EffectiveNick(cfg, net.network);
    if (net.network->NickServ.RegistrationPending || net.network->NickServ.RequiresRegistration)
      return fail("irc_registration_pending: complete NickServ registration in local WebUI");
    v.username = net.network->Username;
    v.realname = net.network->Realname;
    v.nickServ = net.network->NickServ;
    v.sasl = net.network->SASL;
  } else if (trimSpace(r.IRCNick).empty()) {
    v.nick = irc::EffectiveNick(cfg, nullptr);
  }
  // Written after the lock is released: the window reads the record under it.
  lk = {};
  if (changed && r.PersistConfig) {
    if (auto st = r.PersistConfig(); !st) log::printf("persist irc network config failed: {}", st.error());
  }
  return v;
}

// The transfer engine calls this with the nick the server accepted; a new one is saved on the network.
std::function<void(const std::string&)> nickHook(Runner& r, const IRCJobValues& v) {
  return [&r, position = v.position, preferred = v.preferredNick](const std::string& selected) {
    if (r.IRCConfig == nullptr || position < 0) return;
    std::string nick = trim(selected);
    if (nick.empty()) return;
    auto lk = lockConfig(r.ircMu);
    auto& networks = r.IRCConfig->IRC.Networks;
    if (static_cast<std::size_t>(position) >= networks.size()) return;
    config::IRCNetwork& net = networks[static_cast<std::size_t>(position)];
    if (equalFold(nick, *preferred) || equalFold(nick, net.Nick)) return;
    net.Nick = nick;
    *preferred = nick;
    lk = {};
    if (r.PersistConfig) {
      if (auto st = r.PersistConfig(); !st) log::printf("persist selected irc nick failed: {}", st.error());
    }
  };
}

// By identity: the texts of these errors quote the peer, and a peer's words must not add our suffix.
bool needsNetworkContext(const Error& err) {
  namespace dl = download;
  return is(err, dl::ErrRegisteredNickRequired) || is(err, dl::ErrNickServIdentifyFailed) ||
         is(err, dl::ErrNickServRegisterFailed) || is(err, dl::ErrSASLAuthFailed);
}

}  // namespace

download::DownloadOutcome Runner::runXDCCTransfer(TaskState& s, const download::ParsedInstruction& inst,
                                                  const std::string& target) {
  const download::IRCInstruction& irc = *inst.IRC;
  auto values = resolveIRCNetwork(*this, irc);
  if (!values) return {.result = std::nullopt, .progress = nullptr, .error = values.error()};
  // Credentials never travel over a connection whose server was not verified.
  if (irc.TLSVerification == "unverified" &&
      (values->nickServ.Enabled || values->sasl.Enabled || !values->nickServ.Password.empty() ||
       !values->sasl.Password.empty()))
    return {.result = std::nullopt,
            .progress = nullptr,
            .error = Error("irc_tls_unverified_credentials_not_allowed")};

  auto progress = s.progress.load();
  if (progress) progress->Expected.store(0);  // the bot's offer gives the size
  runtime::Config rc = currentRuntimeConfig();
  std::int64_t bps = rc.BandwidthLimitKiBPerSec > 0 ? rc.BandwidthLimitBytesPerSec() : 0;
  download::XDCCOptions o;
  o.Nick = values->nick;
  o.Host = irc.Host;
  o.Port = irc.Port;
  o.TLS = irc.TLS;
  o.TLSVerification = irc.TLSVerification;
  o.TLSSPKIPinSHA256 = irc.TLSSPKIPinSHA256;
  o.Network = irc.Network;
  o.Channels = irc.PrerequisiteChannels;
  o.Channel = irc.Channel;
  o.Bot = irc.Bot;
  o.Package = irc.Package;
  o.DownloadMethod = irc.DownloadMethod;
  o.SourceID = irc.SourceID;
  o.CommandTargetKind = irc.CommandTargetKind;
  o.CommandTarget = irc.CommandTarget;
  o.DownloadCommand = irc.DownloadCommand;
  o.Filename = irc.Filename;
  o.Username = values->username;
  o.Realname = values->realname;
  o.NickServEnabled = values->nickServ.Enabled;
  o.NickServPassword = values->nickServ.Password;
  o.NickServCommand = values->nickServ.Command;
  o.SASLEnabled = values->sasl.Enabled;
  o.SASLUsername = values->sasl.Username;
  o.SASLPassword = values->sasl.Password;
  o.OnNickSelected = nickHook(*this, *values);
  o.ReverseDCCEnabled = values->reverseDCC;
  o.ReverseDCCPortMin = values->reversePortMin;
  o.ReverseDCCPortMax = values->reversePortMax;
  // Refused before any connection: the network would only ever read a piece of it, and every later attempt
  // would send the same password again.
  if (download::identifiesAfterRegistration(o)) {
    if (auto st = download::checkNickServPassword(o.NickServPassword); !st)
      return {.result = std::nullopt,
              .progress = nullptr,
              .error = Error::wrap(st.error(), fmt::format("%w; network={}", irc.Host))};
  }
  download::DownloadOutcome out = download::DownloadXDCCToFile(s.ctx, target, bps, progress, std::move(o));
  if (out.error && needsNetworkContext(*out.error))
    out.error = Error::wrap(*out.error, fmt::format("%w; network={}", irc.Host));
  return out;
}

Status Runner::recordFinishedFile(const Context& ctx, const api::LeasedJob& job, const std::string& target,
                                  const std::string& fingerprint, const std::string& journalDir,
                                  std::int64_t countedBytes, bool checkCount, std::int64_t expectedSize,
                                  bool httpMode, LocalFileHash* hashed) {
  auto h = hashLocalFile(ctx, target);
  if (!h) {
    // A stop in the middle of hashing judges nothing: the file stays for the next lease to verify.
    if (!ctx.canceled() && !isContextEnd(h.error())) discardRejected(target, h.error());
    return fail(h.error());
  }
  if (httpMode && expectedSize > 0 && h->size != expectedSize) {
    log::printf("HTTP source size differs from job estimate: got={} estimated={}", h->size, expectedSize);
  }
  if (checkCount && h->size != countedBytes) {
    Error mismatch = errorf("download_size_mismatch: received={} actual={}", countedBytes, h->size);
    discardRejected(target, mismatch);
    return fail(mismatch);
  }
  if (h->size == 0) {
    // The journal cannot prove an empty file, so an empty download is not left published without a record:
    // it is removed and the job fails.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      log::printf("remove empty download {}: {}", printableName(target), errnoText(errno));
    }
    return fail("download_empty_file: the source delivered no bytes");
  }
  // The published name must survive a crash before the journal says that the file is there.
  if (auto st = syncDir(dirName(target)); !st)
    return fail(Error::wrap(st.error(), "download_flush_failed: %w"));
  DownloadJournal journal{journalDir};
  if (auto st = journal.MarkTransferred(ClientID, job.job_id, fingerprint, h->size, target, h->sha256); !st) {
    return fail(Error::wrap(st.error(), "download_journal_write_failed: %w"));
  }
  if (hashed) *hashed = *h;
  return enqueueArchive(ctx, job, target, h->sha256);
}

void Runner::runDownloadTask(TaskState& s, const TaskInput& in) {
  struct EndSignal {
    TaskState& s;
    ~EndSignal() { s.end(); }
  } endSignal{s};

  const download::ParsedInstruction& inst = *in.instruction;
  std::string mode = trim(inst.Mode);
  if (!mode.empty() && mode != "single" && mode != "xdcc") {
    s.error = Error("unsupported_mode: " + inst.Mode);
    return;
  }
  const bool xdcc = mode == "xdcc";
  if (xdcc && !inst.IRC) {
    s.error = Error("missing instruction.irc");
    return;
  }

  download::DownloadOutcome out;
  if (xdcc) {
    out = runXDCCTransfer(s, inst, in.targetPath);
  } else {
    runtime::Config rc = currentRuntimeConfig();
    std::int64_t bps = rc.BandwidthLimitKiBPerSec > 0 ? rc.BandwidthLimitBytesPerSec() : 0;
    out = download::DownloadToFile(s.ctx, DLHTTP.get(), inst.VideoURL, in.targetPath, inst.ExpectedSize, bps,
                                   s.progress.load());
  }
  if (out.progress) s.progress.store(out.progress);
  if (out.error) {
    s.error = *out.error;
    return;
  }
  if (!out.result) {
    s.error = Error("download_result_missing");
    return;
  }
  s.verifying.store(true);
  Status st = recordFinishedFile(s.ctx, *in.job, in.targetPath, in.fingerprint, in.journalDir,
                                 out.result->Bytes, true, inst.ExpectedSize, !xdcc, nullptr);
  if (!st) {
    s.error = st.error();
    return;
  }
  s.result = *out.result;
}

}  // namespace qm::worker
