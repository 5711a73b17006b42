#include "app/pairing.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "api/client.h"
#include "app/service.h"
#include "base/log.h"
#include "base/text.h"
#include "config/persist.h"

namespace qm::app {
namespace {

// The longest wait between polls that a server answer can ask for; anything longer is taken as this much.
constexpr std::int64_t kMaxPollSeconds = 24 * 3600;

Context::Clock::duration pollDelay(std::int64_t seconds, std::chrono::milliseconds fallback) {
  if (seconds <= 0) return fallback;
  return std::chrono::seconds(std::min(seconds, kMaxPollSeconds));
}

}  // namespace

std::string pairingBanner(const localization::Localizer* loc, std::string_view code,
                          std::string_view pageURL) {
  std::string c = trim(code);
  if (c.empty()) return {};
  localization::Localizer english = localization::New("en");
  const localization::Localizer& l = loc ? *loc : english;
  const std::string rule(70, '=');
  std::string out;
  auto line = [&](std::string_view s) {
    out.append(s);
    out.push_back('\n');
  };
  line("");
  line(rule);
  line("  QUILLMOSS - " + toUpper(l.T("pairing.card_title")));
  line(rule);
  line("");
  line("  " + l.T("pairing.enter_code"));
  line("");
  line(std::string(10, ' ') + ">>>  " + c + "  <<<");
  line("");
  line("  " + l.T("cli.open", {{"URL", std::string(pageURL)}}));
  line("");
  line(rule);
  line("");
  return out;
}

std::string pairingPageURL(std::string_view serverBaseURL) {
  std::string base(serverBaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/clients/new";
}

std::string normalizeArch(std::string_view arch) {
  std::string a = toLower(trimSpace(arch));
  if (a == "386" || a == "x86" || a == "i386" || a == "i686") return "386";
  if (a == "arm") return "arm";
  if (a == "amd64" || a == "x86_64") return "amd64";
  if (a == "arm64" || a == "aarch64") return "arm64";
  return std::string(arch);
}

std::string compiledPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string compiledArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return normalizeArch("x86_64");
#elif defined(__aarch64__)
  return normalizeArch("aarch64");
#elif defined(__i386__)
  return normalizeArch("i386");
#elif defined(__arm__)
  return normalizeArch("arm");
#else
  return "unknown";
#endif
}

void Service::pairAndMaybeRun(const Context& ctx) {
  struct ClearPairing {
    Service* s;
    ~ClearPairing() {
      std::lock_guard lock(s->mu_);
      s->pairing_ = false;
    }
  } clearPairing{this};

  std::string base;
  {
    std::lock_guard cfgLock(cfg_->mu);
    base = cfg_->cfg.ServerBaseURL;
  }
  auto client = api::Client::New(base, "", "", options_.pairingClient);
  std::string platform = trimSpace(info_.Platform).empty() ? compiledPlatform() : info_.Platform;
  std::string arch = trimSpace(info_.Arch).empty() ? compiledArch() : info_.Arch;
  auto failed = [&](const Error& err, bool alsoError) {
    // A pause, shutdown or re-pairing that cuts a request short ends the flow; it is no pairing failure.
    if (ctx.canceled()) return;
    // The window shows only the user text; the cause goes to the log once.
    log::printf("pairing failed: {}", err);
    state_->PairingFailed(err);
    if (alsoError) state_->Error(err);
  };

  for (;;) {  // one pass per pairing code
    if (ctx.canceled()) return;
    api::RegisterStartRequest req;
    std::string pageURL;
    {
      std::lock_guard cfgLock(cfg_->mu);
      req.client_name = cfg_->cfg.ClientName;
      req.protocol = api::CurrentProtocolInfo(cfg_->cfg.InstanceID);
      pageURL = pairingPageURL(cfg_->cfg.ServerBaseURL);
    }
    req.platform = platform;
    req.arch = arch;
    req.version = info_.Version;
    req.variant = info_.Variant;
    req.build_commit = info_.BuildCommit;
    req.build_date = info_.BuildDate;
    auto started = client->RegisterStart(ctx, req);
    if (!started) return failed(started.error(), true);

    state_->StartPairing(started->pairing_code, pageURL, started->expires_at);
    writeConsole(pairingBanner(&localizer_, started->pairing_code, pageURL));
    auto interval = pollDelay(started->poll_after_seconds, options_.pairingPollFallback);

    std::optional<api::RegisterPollResponse> approved;
    for (;;) {
      if (!ctx.wait_for(interval)) return;
      auto poll = client->RegisterPoll(ctx, api::RegisterPollRequest{started->pairing_id});
      if (!poll) return failed(poll.error(), true);
      const std::string& status = poll->status;
      if (status == "PENDING") {
        state_->PairingPending("pairing_waiting");
        if (poll->poll_after_seconds > 0)
          interval = pollDelay(poll->poll_after_seconds, options_.pairingPollFallback);
        continue;
      }
      if (status == "EXPIRED" || status == "REJECTED") {
        state_->PairingPending(status == "EXPIRED" ? "pairing_expired_new_code"
                                                   : "pairing_rejected_new_code");
        break;
      }
      if (status == "APPROVED") {
        approved = *poll;
        break;
      }
      return failed(errorf("unknown pairing status: {}", status), false);
    }
    if (!approved) continue;  // a new code

    if (trimSpace(approved->client_id).empty() || trimSpace(approved->client_token).empty()) {
      return failed(Error("pairing approved but credentials missing"), false);
    }
    Time at = clockNow();
    Credentials used;
    std::optional<Error> persistErr;
    {
      std::unique_lock runLock(mu_);
      // A pause, shutdown or re-pairing cancels under this lock. An approval that arrives after it must not
      // store credentials that the re-pairing has just cleared (or hand them to the API client after the
      // re-pairing task has blanked it): the next start would then run with a record and an API client that
      // disagree.
      if (ctx.canceled()) return;
      std::lock_guard cfgLock(cfg_->mu);
      config::Config& cfg = cfg_->cfg;
      cfg.ClientID = approved->client_id;
      cfg.ClientToken = approved->client_token;
      cfg.PairedAt = at;
      cfg.RevokedAt.reset();
      cfg.AuthPausedAt.reset();
      api_->setCredentials(cfg.ClientID, cfg.ClientToken);
      running_ = true;
      runLock.unlock();
      used = {cfg.ClientID, cfg.ClientToken};
      base = cfg.ServerBaseURL;
    }
    // Written with no lock held that the window takes.
    if (auto st = cfg_->persistCurrent(); !st) persistErr = st.error();
    if (persistErr) {
      {
        std::lock_guard lock(mu_);
        running_ = false;
      }
      return failed(*persistErr, false);
    }
    state_->PairingApproved(used.id);
    state_->SetIdentity(base, used.id);
    state_->SetRunning(true);
    std::shared_ptr<JobRunner> runner = factory_(state_);
    run(runner, ctx, used);
    return;
  }
}

}  // namespace qm::app
