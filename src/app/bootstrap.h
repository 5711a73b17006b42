// Turning the loaded configuration and the build information into a ready service.
#pragma once

#include <functional>
#include <memory>

#include "app/service.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "observe/state.h"
#include "runtime/config_manager.h"

namespace qm::worker {
class Runner;
}

namespace qm::app {

struct BootstrapResult {
  std::shared_ptr<Service> service;
  std::shared_ptr<observe::State> state;
};

struct BootstrapOptions {
  api::ClientOptions apiClient;  // the service API client's HTTP settings (60 s time-out)
  ServiceOptions service;
  // Builds the runner factory from what bootstrap made; empty uses the job runner of this program.
  std::function<RunnerFactory(const std::shared_ptr<api::Client>&, const std::shared_ptr<ConfigHolder>&,
                              const std::shared_ptr<runtime::ConfigManager>&)>
      makeFactory;
  // The loaded files held secrets in plain text (an older client wrote them): write the record back at once
  // so they are stored protected; a failure is logged and start-up goes on.
  bool protectPlainSecrets = false;
};

// Checks, settles the authentication pause, the instance id and a requested re-pairing, builds the API
// client, the IRC defaults, the observed state with the process log routed into it, the server-driven
// settings (refreshed once when credentials are stored) and the runner factory. The service owns cfg from
// now on.
Result<BootstrapResult> Bootstrap(config::Config cfg, const buildinfo::Info& info,
                                  BootstrapOptions options = {});

// The job runner factory of the program: a fresh worker runner per run, sharing the API client, the download
// HTTP client, the configuration record with its lock, and the settings holder. adjust, when given, sees each
// runner once it is filled in (tests slow its disk or shorten its waits).
RunnerFactory makeRunnerFactory(std::shared_ptr<api::Client> api, std::shared_ptr<ConfigHolder> cfg,
                                std::shared_ptr<runtime::ConfigManager> settings,
                                std::function<void(worker::Runner&)> adjust = {});

// Whether debug logging is on: log level "debug" (any case, trimmed) or QUILLMOSS_DEBUG "1" or "true".
bool debugLogging(std::string_view logLevel);

// The local server-driven settings built from the configuration, with the defaults applied.
runtime::Config localRuntimeConfig(const config::Config& cfg);

}  // namespace qm::app
