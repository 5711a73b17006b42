/*
 * Runs the whole loading path against real files and environment variables in a private folder.
 * Values come from built-in defaults, then the default file, then the environment, then the
 * options; a file named by an option mostly fills what is still empty after that. Each test writes
 * files or sets variables, loads, and looks at the resulting configuration, the text printed for
 * the user and the captured log. Several tests load repeatedly, so settings made earlier in a test
 * still apply further down unless they are unset.
 */
#include "config/load.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "config/persist.h"
#include "config_fixture.h"

namespace qm::config {
namespace {

using namespace std::chrono_literals;

// Adds a shortcut for loading and keeps the printed output of the latest run.
class LoadTest : public ConfigTest {
 protected:
  // Replaces the output of the previous run, whereas the captured log keeps growing. The arguments
  // hold options alone, without a program name.
  LoadResult load(const std::vector<std::string>& args = {}, const localization::Localizer* loc = nullptr) {
    std::ostringstream out;
    LoadResult r = Load(loc, args, out);
    err = out.str();
    return r;
  }
  // Overwrites the default file in the place where the loader looks for it.
  void writeClient(const std::string& json) { write("cfg/quillmoss/client.json", json); }

  // What the latest load printed: the usage listing or a complaint, empty if there was none.
  std::string err;
};

TEST_F(LoadTest, BuiltInDefaultsWithoutFileEnvironmentOrOptions) {
  auto r = load();
  ASSERT_FALSE(r.exitCode);
  const Config& c = r.config;
  EXPECT_EQ(c.ConfigPath, clientJson());
  EXPECT_EQ(c.ServerBaseURL, kDefaultServerBaseURL);
  EXPECT_EQ(c.ClientName, "quillmoss");
  EXPECT_EQ(c.DownloadDir, "./downloads");
  EXPECT_EQ(c.HeartbeatInterval, 20s);
  EXPECT_EQ(c.HeartbeatExtendSeconds, 600);
  EXPECT_EQ(c.DedupeClaimTTLSeconds, 1800);
  EXPECT_EQ(c.MaxConcurrentDownloads, 1);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_TRUE(c.EnableWebUI);
  EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:23324");
  EXPECT_EQ(c.ExtractLayout, "separate");
  EXPECT_EQ(c.IRC.ReverseDCCPortMin, 36080);
  EXPECT_EQ(c.IRC.ReverseDCCPortMax, 36090);
  EXPECT_TRUE(c.IRC.Networks.empty());
  // Identity and credentials have no built-in values; they stay empty until a file, variable or
  // option provides them.
  EXPECT_TRUE(c.ClientID.empty() && c.ClientToken.empty() && c.InstanceID.empty());
  EXPECT_FALSE(fileExists(clientJson())) << "loading writes nothing";
}

TEST_F(LoadTest, FileThenEnvironmentThenOptions) {
  // Each layer overrides a different part: the server address is set in all three and ends with
  // the option, the name stops at the environment, and the web address comes from the file alone.
  // The ports are reversed on purpose and come out swapped as 39000 and 40000.
  writeClient(R"({"server_base_url":"https://file","client_name":"file-name","client_id":"file-id",
                  "download_dir":"/file/dl","webui_addr":"10.0.0.1:1","instance_id":"x",
                  "paired_at":"2026-01-02T03:04:05.5Z","irc":{"default_nick":" nick ","reverse_dcc_port_min":40000,
                  "reverse_dcc_port_max":39000}})");
  env("SERVER_BASE_URL", "https://env");
  env("CLIENT_NAME", "env-name");
  env("DOWNLOAD_DIR", "");
  // Covers both spellings: one dash with the value as the next argument, and two dashes with an
  // equals sign.
  auto r = load({"-server", "https://opt", "--client-id=opt-id"});
  ASSERT_FALSE(r.exitCode) << err;
  const Config& c = r.config;
  EXPECT_EQ(c.ServerBaseURL, "https://opt");
  EXPECT_EQ(c.ClientName, "env-name");
  EXPECT_EQ(c.ClientID, "opt-id");
  EXPECT_EQ(c.DownloadDir, "/file/dl") << "an empty variable does not replace the file's value";
  EXPECT_EQ(c.WebUIListenAddr, "10.0.0.1:1");
  EXPECT_EQ(c.InstanceID, "x");
  ASSERT_TRUE(c.PairedAt);
  EXPECT_EQ(formatRFC3339Nano(*c.PairedAt), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(c.IRC.DefaultNick, "nick");
  EXPECT_EQ(c.IRC.ReverseDCCPortMin, 39000);
  EXPECT_EQ(c.IRC.ReverseDCCPortMax, 40000);

  // The listing shows each value as it stands after the file and the environment.
  r = load({"-help"});
  EXPECT_NE(err.find("CLIENT_NAME (default \"env-name\")"), std::string::npos) << err;
  EXPECT_NE(err.find("DOWNLOAD_DIR (default \"/file/dl\")"), std::string::npos);
}

TEST_F(LoadTest, TimingAndConcurrencyComeOnlyFromEnvironmentOrOptions) {
  // None of these three keys has an effect in the file, so the built-in values remain.
  writeClient(R"({"heartbeat_interval":99,"max_concurrent_downloads":9,"log_level":"debug"})");
  EXPECT_EQ(load().config.HeartbeatInterval, 20s);
  EXPECT_EQ(load().config.MaxConcurrentDownloads, 1);
  EXPECT_EQ(load().config.LogLevel, "info");

  // The interval is stored in nanoseconds, and 9223372036 is the largest number of whole seconds
  // that fits in 64 bits. One second more saturates at the maximum instead of wrapping to a
  // negative interval, and the same holds at the negative end. Text that is not a plain decimal
  // leaves the default of 20 seconds.
  const std::pair<const char*, std::chrono::nanoseconds> envCases[] = {
      {"30", 30s},
      {" 30", 20s},
      {"abc", 20s},
      {"-5", -5s},
      {"9223372036", 9223372036s},
      {"9223372037", std::chrono::nanoseconds::max()},
      {"9223372036854775807", std::chrono::nanoseconds::max()},
      {"-9223372037", std::chrono::nanoseconds::min()},
  };
  for (const auto& [value, want] : envCases) {
    env("HEARTBEAT_INTERVAL_SECONDS", value);
    EXPECT_EQ(load().config.HeartbeatInterval, want) << value;
  }
  env("HEARTBEAT_INTERVAL_SECONDS", "30");
  env("MAX_CONCURRENT_DOWNLOADS", "3");
  env("LOG_LEVEL", "debug");
  // Options accept prefixed numbers, so 0x10 is 16, although the environment reader takes plain
  // decimals only. Negative values pass through unchanged. The interval and the concurrency beat
  // the variables set above, while the log level has no option here and keeps the variable's
  // value.
  auto r =
      load({"-heartbeat-interval=45", "-max-concurrent", "4", "-dedupe-ttl=0x10", "-heartbeat-extend=-1"});
  ASSERT_FALSE(r.exitCode) << err;
  EXPECT_EQ(r.config.HeartbeatInterval, 45s);
  EXPECT_EQ(r.config.MaxConcurrentDownloads, 4);
  EXPECT_EQ(r.config.DedupeClaimTTLSeconds, 16);
  EXPECT_EQ(r.config.HeartbeatExtendSeconds, -1);
  EXPECT_EQ(r.config.LogLevel, "debug");
  // The same saturation applies when the seconds come from an option.
  EXPECT_EQ(load({"-heartbeat-interval=9223372036854775807"}).config.HeartbeatInterval,
            std::chrono::nanoseconds::max());
  load({"-h"});
  EXPECT_NE(err.find("HEARTBEAT_INTERVAL_SECONDS (default 30)"), std::string::npos)
      << "shown in whole seconds";
}

TEST_F(LoadTest, DeprecatedExtractionSettings) {
  writeClient(R"({"extract_nested_depth":2,"extract_layout":"same","extract_archives":true})");
  // Out of range or not a number: the variable is ignored and the file's 2 stays.
  for (const char* depth : {"5", "-1", "two"}) {
    env("QUILLMOSS_EXTRACT_NESTED_DEPTH", depth);
    EXPECT_EQ(load().config.ExtractNestedDepth, 2) << depth;
  }
  env("QUILLMOSS_EXTRACT_NESTED_DEPTH", "3");
  EXPECT_EQ(load().config.ExtractNestedDepth, 3);
  // Unlike the variable, an option with a bad depth is taken over first, and the final clean-up
  // then turns 9 into 0 instead of going back to 3.
  EXPECT_EQ(load({"-extract-nested-depth=9"}).config.ExtractNestedDepth, 0) << "normalised at the end";
  EXPECT_EQ(load().config.ExtractLayout, "same");
  EXPECT_TRUE(load().config.ExtractArchives);
  env("QUILLMOSS_EXTRACT_ARCHIVES", "off");
  EXPECT_FALSE(load().config.ExtractArchives);
  env("QUILLMOSS_EXTRACT_LAYOUT", "sideways");
  // An unknown layout from the environment does not fall back to the file's "same"; it ends as the
  // default layout.
  EXPECT_EQ(load().config.ExtractLayout, "separate");

  writeClient(R"({"extract_nested_depth":7,"extract_layout":"SAME"})");
  // The variables set above would otherwise hide what the new file contains.
  unset("QUILLMOSS_EXTRACT_NESTED_DEPTH");
  unset("QUILLMOSS_EXTRACT_LAYOUT");
  // Bad values in the file are normalised as well: depth 7 becomes 0, and "SAME" is unknown
  // because case matters.
  EXPECT_EQ(load().config.ExtractNestedDepth, 0);
  EXPECT_EQ(load().config.ExtractLayout, "separate");
}

TEST_F(LoadTest, WebInterfaceAndBrowserSwitches) {
  // The last two are not known switch words, so they leave the default, which is on.
  for (const char* on : {"YES ", "ON", "2", "maybe"}) {
    env("QUILLMOSS_WEBUI", on);
    EXPECT_TRUE(load().config.EnableWebUI) << on;
  }
  env("QUILLMOSS_WEBUI", "0");
  EXPECT_FALSE(load().config.EnableWebUI);
  unset("QUILLMOSS_WEBUI");

  // Headless turns the web interface off and overrides the request to open a browser.
  auto c = load({"-headless", "-open-browser"}).config;
  EXPECT_FALSE(c.EnableWebUI);
  EXPECT_FALSE(c.OpenBrowser);
  EXPECT_TRUE(c.Headless);
  // Asking for the web interface explicitly wins over headless, whether by option or, as below, by
  // variable.
  EXPECT_TRUE(load({"-headless", "-webui"}).config.EnableWebUI);
  env("QUILLMOSS_WEBUI", "yes");
  EXPECT_TRUE(load({"-headless"}).config.EnableWebUI);
  EXPECT_TRUE(load({"-open-browser"}).config.OpenBrowser);
  // The refusal wins when both browser options are given, and the variable below has the same
  // effect as the option.
  EXPECT_FALSE(load({"-open-browser", "-no-browser"}).config.OpenBrowser);
  env("QUILLMOSS_NO_BROWSER", "1");
  EXPECT_FALSE(load({"-open-browser"}).config.OpenBrowser);
}

TEST_F(LoadTest, NamedFileThatDoesNotExistKeepsDefaultValuesButNotTheInstanceID) {
  writeClient(R"({"client_id":"d-id","client_token":"d-tok","instance_id":"d-inst"})");
  std::string named = root.path() + "/elsewhere/client.json";
  // The credentials still come from the default file, but its instance id is dropped.
  auto c = load({"-config", named}).config;
  EXPECT_EQ(c.ClientID, "d-id");
  EXPECT_EQ(c.ClientToken, "d-tok");
  EXPECT_EQ(c.InstanceID, "");
  EXPECT_EQ(c.ConfigPath, named) << "later saves go to the named file";
}

TEST_F(LoadTest, NamedFileOnlyFillsWhatIsStillEmpty) {
  // The two files overlap on purpose. The default file's client id is kept, the missing token is
  // filled from the named file, and the layout "separate" gives way to the named file's "same".
  writeClient(R"({"client_id":"d-id","instance_id":"d-inst","extract_layout":"separate",
                  "irc":{"default_nick":"dnick"}})");
  std::string named = write("named/client.json", R"({"client_id":"n-id","client_token":"n-tok",
      "instance_id":"n-inst","paired_at":"2026-03-04T05:06:07Z","extract_layout":"same","webui_addr":"",
      "webui_password_file":"/pw","irc":{"networks":[{"name":"N","host":"irc.n"}]}})");
  auto c = load({"--config=" + named}).config;
  EXPECT_EQ(c.ClientID, "d-id");
  EXPECT_EQ(c.ClientToken, "n-tok");
  EXPECT_EQ(c.InstanceID, "n-inst") << "the named file's instance id is always taken";
  EXPECT_TRUE(c.PairedAt);
  EXPECT_EQ(c.ExtractLayout, "same");
  // The named file holds empty text here, which does not erase the built-in address.
  EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:23324");
  EXPECT_EQ(c.WebUIPasswordFile, "/pw");
  EXPECT_EQ(c.IRC.DefaultNick, "dnick");
  // The IRC block is taken as a whole: a nick alone in the default file is enough to keep out the
  // named file's networks.
  EXPECT_TRUE(c.IRC.Networks.empty()) << "the default file's IRC block stands";

  env("QUILLMOSS_WEBUI_PASSWORD_FILE", "/env-pw");
  c = load({"--config=" + named, "-extract-layout", "separate"}).config;
  EXPECT_EQ(c.ExtractLayout, "separate") << "an explicit option wins over the named file";
  // The variable has already filled this field, so the named file has nothing left to fill.
  EXPECT_EQ(c.WebUIPasswordFile, "/env-pw");

  // Without an IRC block here, the named file's networks are used, and they still get defaults
  // such as port 6667.
  writeClient(R"({"client_id":"d-id"})");
  c = load({"--config=" + named}).config;
  ASSERT_EQ(c.IRC.Networks.size(), 1u);
  EXPECT_EQ(c.IRC.Networks[0].Port, 6667);
}

TEST_F(LoadTest, UnreadableFilesContributeNothingAndStayUntouched) {
  // Ends after a comma, so the text is invalid although the token in it could be read.
  const std::string broken = "{\"client_token\":\"s3cret-in-broken-file\",";
  writeClient(broken);
  env("CLIENT_ID", "env-id");
  auto c = load({"-name", "opt-name"}).config;
  EXPECT_EQ(c.ServerBaseURL, kDefaultServerBaseURL);
  EXPECT_EQ(c.ClientID, "env-id");
  EXPECT_EQ(c.ClientName, "opt-name");
  EXPECT_EQ(c.ClientToken, "");
  // The log names the file by its path, so the user can find which one was left out.
  EXPECT_NE(logged.find(clientJson()), std::string::npos) << logged;
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << "the log never quotes the file";
  EXPECT_EQ(read("cfg/quillmoss/client.json"), broken);

  // Valid JSON apart from its depth: the readable client id in front must not be taken over
  // either.
  const std::string nested =
      R"({"client_id":"deep-id","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  writeClient(nested);
  // Drops the earlier messages, so the next match must come from this load.
  logged.clear();
  EXPECT_EQ(load().config.ClientID, "env-id") << "a file nested past the limit contributes nothing";
  EXPECT_NE(logged.find("nested deeper than 64 levels"), std::string::npos) << logged;
  EXPECT_EQ(read("cfg/quillmoss/client.json"), nested);

  // The variable would otherwise supply an id and hide the effect of the mismatch.
  unset("CLIENT_ID");
  // A number where text is expected.
  writeClient(R"({"client_id":123})");
  EXPECT_EQ(load().config.ClientID, "") << "a type mismatch spoils the whole file";

  // A broken secrets file leaves client.json's own values in place and merges no secrets.
  writeClient(
      R"({"client_id":"file-id","irc":{"networks":[{"host":"irc.x","nickserv":{"password":"plain"}}]}})");
  // An array that never closes, so the secrets file fails while client.json is valid.
  write("cfg/quillmoss/irc-secrets.json", "[1,2");
  c = load().config;
  EXPECT_EQ(c.ClientID, "file-id");
  ASSERT_EQ(c.IRC.Networks.size(), 1u);
  EXPECT_EQ(c.IRC.Networks[0].NickServ.Password, "plain");
  EXPECT_NE(logged.find("irc-secrets.json"), std::string::npos);
}

TEST_F(LoadTest, HelpExitsZeroAndNeverShowsTheToken) {
  // A listing that printed the current value as the default, as it does for other options, would
  // reveal this.
  env("CLIENT_TOKEN", "s3cret");
  auto r = load({"--help"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_TRUE(err.starts_with("Usage of quillmoss-gui:\n")) << err;
  // The exact layout matters: the option and its type on one line, the description indented by
  // four spaces and a tab, and no default shown after it.
  EXPECT_NE(err.find("  -token string\n    \tCLIENT_TOKEN (X-Client-Token)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  -config string\n    \tPath to client.json (default \"" + clientJson() + "\")"),
            std::string::npos);
  // The token and config options are missing from this list because they were checked above.
  for (const char* option : {"client-id",
                             "dedupe-ttl",
                             "dir",
                             "extract-archives",
                             "extract-delete-original",
                             "extract-layout",
                             "extract-nested-depth",
                             "headless",
                             "heartbeat-extend",
                             "heartbeat-interval",
                             "log-level",
                             "max-concurrent",
                             "name",
                             "no-browser",
                             "open-browser",
                             "print-code-only",
                             "re-pair",
                             "server",
                             "webui",
                             "webui-addr",
                             "webui-lan-no-password",
                             "webui-password-file"}) {
    // The two leading blanks tie the match to an option's own line instead of a mention in some
    // description.
    EXPECT_NE(err.find(std::string("  -") + option), std::string::npos) << option;
  }
  EXPECT_LT(err.find("-client-id"), err.find("-config")) << "alphabetical";
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_EQ(logged.find("s3cret"), std::string::npos);

  // Nor the token from the file, nor one given on the command line before the request.
  unset("CLIENT_TOKEN");
  Config saved = load().config;
  saved.ClientToken = "file-s3cret";
  // Saves the token first, so that the next load has one from the file.
  ASSERT_TRUE(Persist(saved));
  // The token option comes before the help request and has been read by the time the listing is
  // printed.
  r = load({"-token", "opt-s3cret", "-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

TEST_F(LoadTest, BadOptionsExitTwoWithTheComplaintAndTheListing) {
  // Every complaint is followed by the full listing, so this token must stay out of both parts.
  env("CLIENT_TOKEN", "s3cret");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-max-concurrent=ten"}, "invalid value \"ten\" for flag -max-concurrent: parse error"},
      {{"-heartbeat-interval", "1.5"}, "invalid value \"1.5\" for flag -heartbeat-interval: parse error"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"---token=s3cret"}, "bad flag syntax: ---token=***"},
      {{"----token=s3cret=x"}, "bad flag syntax: ----token=***"},
      {{"---name=visible"}, "bad flag syntax: ---name=visible"},
  };
  // Unknown options are reported with one dash even if two were typed. Three or more dashes are a
  // syntax error that repeats the argument, so a token's value is masked from the first equals
  // sign on: "s3cret=x" becomes "***". Other values, such as the name, stay readable.
  for (const auto& [args, complaint] : cases) {
    auto r = load(args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_TRUE(err.starts_with(complaint + "\nUsage of quillmoss-gui:\n")) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
  }
}

TEST_F(LoadTest, HelpTextsInTheLocalizersLanguage) {
  auto de = localization::New("de");
  load({"-h"}, &de);
  EXPECT_NE(err.find("Pfad zur client.json"), std::string::npos) << err;
  // Variable names are identifiers and stay the same in every language.
  EXPECT_NE(err.find("SERVER_BASE_URL"), std::string::npos);
}

// A NickServ password stored before such passwords were refused (or by hand) does not stop the start: it is
// kept as stored, every other network keeps its own, and the log says which network cannot identify, never
// with any part of the password.
TEST_F(LoadTest, AStoredNickServPasswordThatCannotBeSentIsKeptAndNamedByItsNetwork) {
  writeClient(R"({"irc":{"networks":[
      {"host":"irc.bad","nickserv":{"enabled":true,"password":" alpha beta "}},
      {"host":"irc.good","nickserv":{"enabled":true,"password":"gamma-delta"}}]}})");
  auto r = load();
  ASSERT_FALSE(r.exitCode);
  ASSERT_EQ(r.config.IRC.Networks.size(), 2u);
  // The outer blanks are trimmed, but the one inside remains, and that one makes the password
  // unusable for the command.
  EXPECT_EQ(r.config.IRC.Networks[0].NickServ.Password, "alpha beta");
  EXPECT_EQ(r.config.IRC.Networks[1].NickServ.Password, "gamma-delta");
  // These networks have no name, so the message uses the host.
  EXPECT_NE(logged.find("irc network irc.bad: the saved NickServ password contains a blank"),
            std::string::npos)
      << logged;
  // A network with a usable password causes no warning.
  EXPECT_EQ(logged.find("irc.good"), std::string::npos) << logged;
  for (const char* piece : {"alpha", "beta", "gamma"})
    EXPECT_EQ(logged.find(piece), std::string::npos) << piece;
}

TEST_F(LoadTest, ClientsConfigNick) {
  // A missing file is no error and gives empty text.
  EXPECT_EQ(LoadClientsConfig(), "");
  write("cfg/quillmoss/clients.json", R"({"irc_nick":"oldnick","other":1})");
  EXPECT_EQ(LoadClientsConfig(), "oldnick");
  env("IRC_NICK", "envnick");
  // The variable wins over the nick in the file.
  EXPECT_EQ(LoadClientsConfig(), "envnick");
  // Needed before the last case, since the variable would give a nick whatever the file contains.
  unset("IRC_NICK");
  write("cfg/quillmoss/clients.json", "not json");
  EXPECT_EQ(LoadClientsConfig(), "");
}

}  // namespace
}  // namespace qm::config
