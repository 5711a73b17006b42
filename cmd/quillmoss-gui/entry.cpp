#include "entry.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "app/bootstrap.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "config/load.h"
#include "instance/lock.h"
#include "localization/localizer.h"

namespace qm::entry {
namespace {

// How long the exit waits for an interrupted job to be released to the server.
constexpr auto kStopWait = std::chrono::seconds(7);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Stands where the desktop shell's Run will be called: it returns when the user quits. Until the shell is
// wired in, the program runs without a window and quits on SIGINT or SIGTERM. The signals are blocked in
// every thread (the mask is set before bootstrap starts any), so only this wait receives them.
void runShell(app::Service& service) {
  sigset_t set = stopSignals();
  int sig = 0;
  sigwait(&set, &sig);
  (void)service.Stop();
  auto [ctx, cancel] = withTimeout(Context::background(), kStopWait);
  (void)service.WaitStopped(ctx);
  cancel.cancel();
}

}  // namespace

bool hasVersionFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--version" || a == "-version") return true;
  }
  return false;
}

int Main(const std::vector<std::string>& args) {
  const buildinfo::Info info = buildinfo::Current();
  if (hasVersionFlag(args)) {
    std::string text = info.VersionText() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  for (const auto& line : info.StartLogLines()) log::line(line);
  const localization::Localizer loc = localization::New(info.Language);

  auto lock = instance::Acquire("quillmoss-gui");
  if (!lock) {
    if (is(lock.error(), instance::ErrAlreadyRunning)) log::fatal(loc.T("cli.gui_already_running"));
    log::fatal(lock.error().text());
  }

  auto loaded = config::Load(&loc, args, std::cerr);
  if (loaded.exitCode) {
    (void)lock->Release();
    return *loaded.exitCode;
  }
  config::Config cfg = std::move(loaded.config);
  // This program has no local web interface and no headless mode, and opens no browser on its own.
  cfg.EnableWebUI = false;
  cfg.Headless = false;
  cfg.OpenBrowser = false;
  cfg.NoBrowser = true;

  auto boot = app::Bootstrap(std::move(cfg), info);
  if (!boot) {
    log::printf("client bootstrap failed: {}", boot.error());
    log::fatal(loc.UserError(boot.error()));
  }

  runShell(*boot->service);
  boot->service.reset();
  (void)lock->Release();
  return 0;
}

}  // namespace qm::entry
