// quillmoss-agent: the client without a window, for end-to-end tests, benchmarks and the demo. It loads the
// configuration like the desktop program (same options, files and environment), bootstraps the service,
// starts it (pairing first when no credentials are stored) and runs the release check; SIGINT or SIGTERM
// shuts the run down and waits a bounded time for it to end. Not a product mode: users run quillmoss-gui.
//
// Exit status: 0 after a signal, 1 when bootstrap fails or the start is refused, 2 for an option error.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/bootstrap.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "config/load.h"
#include "localization/localizer.h"

namespace {

constexpr auto kStopWait = std::chrono::seconds(7);

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  // Every thread inherits the blocked signals, so that only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that closes its end fails that one write with EPIPE instead of ending the program.
  signal(SIGPIPE, SIG_IGN);

  const buildinfo::Info info = buildinfo::Current();
  for (const auto& line : info.StartLogLines()) log::line(line);
  const localization::Localizer loc = localization::New(info.Language);
  auto loaded = config::Load(&loc, std::vector<std::string>(argv + 1, argv + argc), std::cerr);
  if (loaded.exitCode) return *loaded.exitCode;

  auto boot = app::Bootstrap(std::move(loaded.config), info);
  if (!boot) {
    log::printf("client bootstrap failed: {}", boot.error());
    log::fatal(loc.UserError(boot.error()));
  }
  auto service = boot->service;

  auto [life, endLife] = withCancel(Context::background());
  std::jthread updates([service, ctx = life] { service->RunUpdateChecker(ctx); });

  int status = 0;
  if (auto st = service->Start(); !st) {
    log::printf("start refused: {}", st.error());
    status = 1;
  } else {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    log::printf("agent stopping signal={}", sig);
    (void)service->Shutdown();
    app::EndWithin(*service, kStopWait, "agent");
  }
  endLife.cancel();
  updates.join();
  return status;
}
