#include "app/service.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "download/irc/rules/nick.h"
#include "worker/runner.h"

namespace qm::app {

void StopSignal::Set(std::string mode) {
  std::unique_lock lock(mu_);
  mode_ = std::move(mode);
}

std::string StopSignal::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

void DoneSignal::complete() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::completed() const {
  std::lock_guard lock(mu_);
  return done_;
}

Status DoneSignal::wait(const Context& ctx) const {
  // The callback takes mu_ only to order its notification after a waiter has started waiting.
  auto reg = ctx.on_cancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || ctx.canceled(); });
  if (done_) return ok();
  return fail(ctx.errOrCanceled());
}

Service::Service(std::shared_ptr<ConfigHolder> cfg, buildinfo::Info info, std::shared_ptr<api::Client> api,
                 std::shared_ptr<observe::State> state, localization::Localizer localizer,
                 RunnerFactory factory, ServiceOptions options)
    : cfg_(std::move(cfg)),
      info_(std::move(info)),
      api_(std::move(api)),
      state_(std::move(state)),
      localizer_(std::move(localizer)),
      factory_(std::move(factory)),
      options_(std::move(options)) {
  auto [ctx, cancel] = withCancel(Context::background());
  life_ = ctx;
  endLife_ = cancel;
}

Service::~Service() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  (void)Shutdown();
  endLife_.cancel();
  tasks_.joinAll();  // every run ends with its context, the re-pairing task with life_
}

void Service::writeConsole(std::string_view text) const {
  if (options_.console) {
    options_.console(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Status Service::Start() {
  Status st;
  {
    std::lock_guard lock(mu_);
    st = startLocked();
  }
  tasks_.reap();  // joins finished tasks, outside every lock
  return st;
}

Status Service::startLocked() {
  if (running_ || pairing_) return ok();
  if (closing_) return fail("service is shutting down");
  Credentials creds;
  {
    std::lock_guard cfgLock(cfg_->mu);
    if (cfg_->cfg.AuthPausedAt) return fail(kAuthPausedText);
  }
  if (runnerDone_ && !runnerDone_->completed()) return fail(kStillStoppingText);
  bool nickMade = false;
  {
    std::lock_guard cfgLock(cfg_->mu);
    config::Config& cfg = cfg_->cfg;
    cfg.IRC = cfg.IRC.WithDefaults();
    nickMade = irc::EnsureDefaultNick(&cfg);
    creds = {cfg.ClientID, cfg.ClientToken};
  }
  if (nickMade) {
    // Start is a button of the window: the file is written beside it, not under the run-state lock.
    tasks_.spawn([holder = cfg_] {
      if (auto st = holder->persistCurrent(); !st) log::printf("persist default nick failed: {}", st.error());
    });
  }

  auto signal = std::make_shared<StopSignal>();
  worker::StopModeGetter getter = [signal] { return signal->Mode(); };
  auto [ctx, cancel] = withCancel(withValue(Context::background(), worker::StopModeKey, getter));
  runCtx_ = ctx;
  cancelRun_ = cancel;
  hasRun_ = true;
  stopSignal_ = signal;
  auto done = std::make_shared<DoneSignal>();
  runnerDone_ = done;

  if (!trimSpace(creds.id).empty() && !trimSpace(creds.token).empty()) {
    running_ = true;
    state_->SetPaired(true);
    state_->SetRunning(true);
    std::shared_ptr<JobRunner> runner = factory_(state_);
    tasks_.spawn([this, runner, ctx, creds, done] {
      run(runner, ctx, creds);
      done->complete();
    });
    return ok();
  }
  pairing_ = true;
  // The window follows at once: a failure shown from an earlier attempt gives way to the new one.
  state_->PairingRequested();
  tasks_.spawn([this, ctx, done] {
    pairAndMaybeRun(ctx);
    done->complete();
  });
  return ok();
}

void Service::run(const std::shared_ptr<JobRunner>& runner, const Context& ctx, const Credentials& used) {
  Status result = runner ? runner->Run(ctx) : Status(fail("runner factory gave no runner"));
  bool authEnd = !result && (is(result.error(), worker::ErrAuthenticationSuspended) ||
                             is(result.error(), worker::ErrClientRevokedOrDeleted));
  bool stale = false;
  if (authEnd) {
    std::optional<Error> persistErr;
    const bool revoked = is(result.error(), worker::ErrClientRevokedOrDeleted);
    const Time at = clockNow();
    // A re-pairing made while this run was ending has replaced or cleared the credentials it used: the
    // refusal was about those old credentials, and pausing now would undo the new pairing. Both changes are
    // saves of the holder, so the check and the pause are one step against the re-pairing's.
    auto st = cfg_->save([&](config::Config& cfg) -> Status {
      stale = cfg.ClientID != used.id || cfg.ClientToken != used.token;
      if (stale) return fail("credentials replaced");
      cfg.AuthPausedAt = at;
      if (revoked) config::MarkRevoked(cfg, at);
      return ok();
    });
    if (!st && !stale) persistErr = st.error();
    if (stale) {
      log::line("run ended with refused credentials that are no longer stored; no authentication pause set");
    } else {
      if (persistErr) log::printf("authentication pause persistence failed: {}", *persistErr);
      log::line("client automatically paused: server repeatedly rejected credentials; re-pair required");
    }
  }
  bool cancellation = !result && stoppedBy(ctx, result.error());
  if (!result && !stale && !cancellation) state_->Error(result.error());
  std::lock_guard lock(mu_);
  forgetRunLocked();
}

void Service::forgetRunLocked() {
  running_ = false;
  runCtx_.reset();
  cancelRun_ = Canceler();
  hasRun_ = false;
  stopSignal_.reset();
  state_->SetRunning(false);
  state_->SetConnected(false);
}

Status Service::stopWith(const char* mode) {
  std::lock_guard lock(mu_);
  ++settingsRestartGeneration_;
  if (stopSignal_) stopSignal_->Set(mode);
  if (hasRun_) cancelRun_.cancel();
  pairing_ = false;
  forgetRunLocked();
  return ok();
}

Status Service::Pause() {
  return stopWith("pause");
}

Status Service::Shutdown() {
  return stopWith("shutdown");
}

Status Service::WaitStopped(const Context& ctx) const {
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard lock(mu_);
    done = runnerDone_;
  }
  if (!done) return ok();
  return done->wait(ctx);
}

Status Service::WaitIdle(const Context& ctx) {
  if (!tasks_.waitFinished(ctx)) return fail(ctx.errOrCanceled());
  return ok();
}

void EndWithin(Service& service, std::chrono::milliseconds bound, std::string_view program) {
  auto [ctx, cancel] = withTimeout(Context::background(), bound);
  const char* left = nullptr;
  if (!service.WaitStopped(ctx)) {
    left = "the run";
  } else if (!service.WaitIdle(ctx)) {
    left = "the run's teardown (a disk write of its archive worker)";
  }
  cancel.cancel();
  if (left == nullptr) return;
  log::printf(
      "{}: {} did not end within {}; exiting without it, unfinished work is taken up at the next start",
      program, left, formatDuration(bound));
  std::fflush(nullptr);
  std::_Exit(0);
}

Status Service::StartRePair() {
  (void)Shutdown();
  bool inMemory = false;
  {
    std::lock_guard cfgLock(cfg_->mu);
    if (cfg_->cfg.ConfigPath.empty()) {
      config::ForgetCredentials(cfg_->cfg);
      inMemory = true;
    }
  }
  if (!inMemory) {
    auto st = cfg_->save([](config::Config& cfg) {
      config::ForgetCredentials(cfg);
      return ok();
    });
    if (!st) return st;
  }
  std::lock_guard lock(mu_);
  state_->SetPaired(false);
  state_->SetConnected(false);
  if (closing_) {
    api_->setCredentials("", "");
    return ok();
  }
  // The interrupted run still reports its job's release to the server with the credentials it ran with, so
  // the API client forgets them only once that run has ended (or the bounded wait is over).
  tasks_.spawn([this] {
    auto [ctx, cancel] = withTimeout(life_, options_.rePairWait);
    (void)WaitStopped(ctx);
    cancel.cancel();
    api_->setCredentials("", "");
    (void)Start();
  });
  return ok();
}

observe::Snapshot Service::Snapshot() const {
  if (!state_) return {};
  return state_->Snapshot();
}

bool Service::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Service::pairing() const {
  std::lock_guard lock(mu_);
  return pairing_;
}

}  // namespace qm::app
