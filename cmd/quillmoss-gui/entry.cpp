#include "entry.h"

#include "service_shell.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/bootstrap.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "config/load.h"
#include "desktop/shell.h"
#include "instance/lock.h"
#include "localization/localizer.h"

namespace qm::entry {
namespace {

constexpr std::chrono::milliseconds kTeardownWait{1000};

}  // namespace

bool hasVersionFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--version" || a == "-version") return true;
  }
  return false;
}

int Main(const std::vector<std::string>& args) {
  // A peer that closes its end (an IRC server, a TLS handshake cut short by our own cancel, a closed log
  // pipe) must fail that one write with EPIPE, not end the whole program.
  std::signal(SIGPIPE, SIG_IGN);
  const buildinfo::Info info = buildinfo::Current();
  if (hasVersionFlag(args)) {
    std::string text = info.VersionText() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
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

  app::BootstrapOptions bootOptions;
  bootOptions.protectPlainSecrets = loaded.plainSecretsRead;
  auto boot = app::Bootstrap(std::move(cfg), info, std::move(bootOptions));
  if (!boot) {
    log::printf("client bootstrap failed: {}", boot.error());
    log::fatal(loc.UserError(boot.error()));
  }

  // The shell starts the service, runs the release check and the window until the user quits (the tray's
  // Quit, or SIGINT/SIGTERM), then pauses the service and waits a bounded time for the run to end.
  ServiceShell shell(*boot->service);
  desktop::ShellDeps deps;
  deps.service = &shell;
  if (auto st = desktop::Run(Context::background(), deps); !st) {
    log::printf("desktop client stopped with error: {}", st.error());
    log::fatal(loc.UserError(st.error()));
  }
  (void)lock->Release();
  // The shell has given the run its quit bound already. What the run still tears down gets a moment more
  // (an archive worker that ended within its own stop wait is joined at once); one that a disk holds is not
  // waited for: the process ends. Only an idle service is taken down in order.
  app::EndWithin(*boot->service, kTeardownWait, "desktop");
  boot->service.reset();
  return 0;
}

}  // namespace qm::entry
