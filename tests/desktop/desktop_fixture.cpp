/*
 * Makes a test's configuration in memory and carries one whole program run from start-up to stop.
 * The run bootstraps the service, lets the test wire the shell, then hands the thread to the GUI
 * loop, where two timers share control: one polls the test's step, the other ends the loop at the
 * limit. After the loop, the helper work is joined before the stop of the service is awaited.
 */
#include "desktop_fixture.h"

#include <gtest/gtest.h>

#include "app/bootstrap.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "desktop/main_view.h"
#include "desktop/shell.h"
#include "service_shell.h"

namespace qm::desktop::testing {

config::Config programConfig(const std::string& dir, const std::string& baseURL, const std::string& name,
                             bool paired) {
  config::Config cfg;
  cfg.ConfigPath = dir + "/config/quillmoss/client.json";
  cfg.ServerBaseURL = baseURL;
  cfg.ClientName = name;
  if (paired) {
    cfg.ClientID = "c1";
    cfg.ClientToken = "t1";
  }
  cfg.DownloadDir = dir + "/downloads";
  cfg.InstanceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  return cfg;
}

bool runProgram(const config::Config& cfg, Beside& beside,
                const std::function<void(ShellDeps&, app::Service&)>& wire,
                const std::function<bool(MainView&)>& step, std::chrono::seconds limit,
                const std::function<void(app::BootstrapOptions&)>& withOptions, const std::string& language) {
  app::BootstrapOptions options;
  options.service.console = [](std::string_view) {};
  if (withOptions) withOptions(options);
  buildinfo::Info info = buildinfo::Current();
  if (!language.empty()) info.Language = language;
  auto boot = app::Bootstrap(cfg, info, options);
  if (!boot) {
    ADD_FAILURE() << boot.error().text();
    return false;
  }
  entry::ServiceShell shell(*boot->service);
  bool done = false;
  ShellDeps deps;
  deps.service = &shell;
  deps.options.handleSignals = false;
  // Called before onReady is set below, so an onReady given by wire is replaced.
  wire(deps, *boot->service);
  deps.options.onReady = [&](MainView& view) {
    view.app().after(limit, [&] { view.quit(); });
    view.app().every(100ms, [&] {
      // The poll can fire again before the loop has ended; a finished step is not called twice.
      if (done) return;
      if (step(view)) {
        done = true;
        view.quit();
      }
    });
  };
  EXPECT_TRUE(desktop::Run(Context::background(), deps));
  beside.join();
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  EXPECT_TRUE(boot->service->WaitStopped(ctx));
  return done;
}

}  // namespace qm::desktop::testing
