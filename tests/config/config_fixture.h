// A private configuration folder, data folder and environment for each configuration test, and the log lines
// written meanwhile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/temp_dir.h"

namespace qm::config {

// Base for tests that load or save configuration. Paths are redirected before the test body runs,
// so default locations resolve below the temporary root instead of the user's own folders.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env("XDG_CONFIG_HOME", root.path() + "/cfg");
    env("XDG_DATA_HOME", root.path() + "/data");
    env("HOME", root.path() + "/home");
    // Clears what the surrounding shell may have set; otherwise a developer's own CLIENT_TOKEN or
    // LOG_LEVEL would change the expected defaults.
    for (const char* name : kVariables) unset(name);
    // The callback holds a pointer to this fixture, so it must be taken out before the fixture is
    // destroyed. Lines are appended without a separator and pile up over several loads until a
    // test clears them.
    log::setOutput([this](std::string_view line) { logged += line; });
  }
  // Runs before the members go away, so a later log line cannot reach a dead string.
  void TearDown() override { log::setOutput({}); }

  // The setting lasts as long as the fixture, not just the current block. Calling it again for the
  // same name puts a newer value on top.
  void env(const std::string& name, const std::string& value) {
    vars.push_back(std::make_unique<qm::testing::ScopedEnv>(name, value.c_str()));
  }
  // A null value stands for a variable that is not set, which differs from one set to empty text.
  void unset(const std::string& name) {
    vars.push_back(std::make_unique<qm::testing::ScopedEnv>(name, nullptr));
  }

  std::string configDir() const { return root.path() + "/cfg/quillmoss"; }
  std::string clientJson() const { return configDir() + "/client.json"; }
  std::string secretsJson() const { return configDir() + "/irc-secrets.json"; }
  // Writes a file below the test's root; name is relative to it.
  std::string write(const std::string& name, const std::string& content) { return root.write(name, content); }
  std::string read(const std::string& name) { return root.read(name); }

  // A variable that the configuration starts to read belongs in this list as well, or tests will
  // depend on the machine they run on.
  static constexpr const char* kVariables[] = {"SERVER_BASE_URL",
                                               "CLIENT_NAME",
                                               "CLIENT_ID",
                                               "CLIENT_TOKEN",
                                               "DOWNLOAD_DIR",
                                               "QUILLMOSS_EXTRACT_ARCHIVES",
                                               "QUILLMOSS_EXTRACT_LAYOUT",
                                               "QUILLMOSS_EXTRACT_DELETE_ORIGINAL",
                                               "QUILLMOSS_EXTRACT_NESTED_DEPTH",
                                               "HEARTBEAT_INTERVAL_SECONDS",
                                               "HEARTBEAT_EXTEND_SECONDS",
                                               "DEDUPE_CLAIM_TTL_SECONDS",
                                               "MAX_CONCURRENT_DOWNLOADS",
                                               "LOG_LEVEL",
                                               "QUILLMOSS_WEBUI",
                                               "QUILLMOSS_OPEN_BROWSER",
                                               "QUILLMOSS_NO_BROWSER",
                                               "QUILLMOSS_WEBUI_ADDR",
                                               "QUILLMOSS_WEBUI_PASSWORD_FILE",
                                               "QUILLMOSS_WEBUI_LAN_NO_PASSWORD",
                                               "IRC_NICK"};

  qm::testing::TempDir root;
  std::string logged;

 private:
  // Declared after the root folder and therefore destroyed before it.
  std::vector<std::unique_ptr<qm::testing::ScopedEnv>> vars;
};

}  // namespace qm::config
