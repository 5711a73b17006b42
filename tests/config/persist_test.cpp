/*
 * Exercises saving and loading of the client configuration through real files in a test folder.
 * Persist seals the passwords and the client token and divides a Config between two files:
 * irc-secrets.json takes the secrets of networks that have a lookup key, client.json takes the
 * rest, including the secrets of networks without one. Load joins the two again. Many tests save
 * the record built by full and then inspect the raw text, the file modes, the folder listing or
 * the reloaded record. Which key opens sealed values depends on XDG_DATA_HOME, so a test changes
 * that variable to make stored values unreadable.
 */
#include "config/persist.h"

#include <dirent.h>
#include <sys/stat.h>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "config/load.h"
#include "config/save.h"
#include "config/secrets.h"
#include "config_fixture.h"
#include "platform/protect.h"

namespace qm::config {
namespace {

// Returns only the permission bits. A file that cannot be examined gives 0, which fails a
// comparison with 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Names are sorted because readdir promises no order, and tests compare the list whole or pick
// entries by index. A folder that does not open gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces every protected value in a file's text by "<protected:plain>", so that a golden text can show what
// was sealed. A value that does not open is left as it stands.
std::string revealProtected(const std::string& text) {
  // Group 1 is the field name and group 2 its base64 text. At least one character is required, so
  // an empty password is not matched and shows as an empty string in the golden text.
  static const std::regex value(R"re("(client_token|password)": "([A-Za-z0-9+/=]+)")re");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), value);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    // Copies the text between the previous match and this one. last then moves past the match, and
    // the return adds the tail after the final one.
    out += text.substr(last, static_cast<std::size_t>(m.position(0)) - last);
    auto blob = base64Decode(m[2].str());
    auto plain = blob ? platform::Unprotect(*blob) : Result<std::string>(fail("no"));
    out += "\"" + m[1].str() + "\": \"" + (plain ? "<protected:" + *plain + ">" : m[2].str()) + "\"";
    last = static_cast<std::size_t>(m.position(0) + m.length(0));
  }
  return out + text.substr(last);
}

Time at(const char* rfc3339) {
  return parseRFC3339(rfc3339).value();
}

// Port 0 stands for an unset port, which the key tests expect to become 6697 with TLS and 6667
// without.
IRCNetwork net(std::string host, int port = 0, bool tls = false, std::string name = "") {
  IRCNetwork n;
  n.Host = std::move(host);
  n.Port = port;
  n.TLS = tls;
  n.Name = std::move(name);
  return n;
}

IRCNetwork withNickServPassword(IRCNetwork n, std::string password) {
  n.NickServ.Password = std::move(password);
  return n;
}

// full gives the record to save, and load reads what is on disk at that moment, so calling it
// after a change of file or environment shows the effect of that change.
class PersistTest : public ConfigTest {
 protected:
  // A record with every stored field set, one network with a secret key and one without.
  Config full() {
    Config c;
    c.ConfigPath = clientJson();
    c.ServerBaseURL = "https://srv.example";
    c.ClientID = "11111111-2222-4333-8444-555555555555";
    c.ClientToken = "tok-1";
    c.InstanceID = "0f0e0d0c-0b0a-4908-8706-050403020100";
    c.PairedAt = at("2026-01-02T03:04:05.123Z");
    c.ClientName = "desk";
    c.DownloadDir = "/data/dl";
    c.ExtractArchives = true;
    c.ExtractNestedDepth = 2;
    c.ExtractLayout = "same";
    c.ExtractDeleteOriginal = true;
    c.RevokedAt = at("2026-02-03T04:05:06Z");
    c.AuthPausedAt = at("2026-02-03T04:05:06Z");
    c.WebUIListenAddr = "127.0.0.1:23324";
    c.WebUIPasswordFile = "/pw";
    c.WebUILANNoPassword = true;
    c.IRC.DefaultNick = "quill";
    c.IRC.ReverseDCCEnabled = true;
    c.IRC.ReverseDCCPortMin = 40000;
    c.IRC.AutoRegister = true;
    c.IRC.RegistrationEmail = " me@example.org ";
    // With a host, TLS and no port, this network gets a key ending in 6697. That moves its e-mail,
    // both passwords and the SASL username into irc-secrets.json.
    IRCNetwork keyed;
    keyed.Name = "Net";
    keyed.Host = "Irc.Example.NET";
    keyed.TLS = true;
    keyed.Channels = {"#a", "#b"};
    keyed.Nick = "qn";
    keyed.Username = "user";
    keyed.Realname = "Real";
    keyed.RegistrationEmail = "net@example.org";
    keyed.NickServ.RegistrationPending = true;
    keyed.NickServ.Enabled = true;
    keyed.NickServ.Password = "ns-pass";
    keyed.SASL.Enabled = true;
    keyed.SASL.Username = "sasl-user";
    keyed.SASL.Password = "sasl-pass";
    // With neither host nor name the lookup key is empty, so there is no entry to file these
    // secrets under. They stay in client.json, the passwords sealed and the SASL username as plain
    // text.
    IRCNetwork keyless;
    keyless.NickServ.Password = "keyless-ns";
    keyless.SASL.Username = "keyless-user";
    keyless.SASL.Password = "keyless-sasl";
    c.IRC.Networks = {keyed, keyless};
    return c;
  }

  LoadResult load() {
    std::ostringstream ignored;
    return Load(nullptr, {}, ignored);
  }
};

TEST_F(PersistTest, GoldenFilesWithSecretsProtected) {
  ASSERT_TRUE(Persist(full()));
  // The first network shows emptied fields where values moved to the secrets file, and no
  // registration_email at all. Defaults are written out: ports 6697 and 6667, and 40010 for the
  // upper DCC port that full leaves unset. The second network has no channels and no pending
  // registration, so those two fields are left out.
  EXPECT_EQ(revealProtected(read("cfg/quillmoss/client.json")), R"({
  "server_base_url": "https://srv.example",
  "client_id": "11111111-2222-4333-8444-555555555555",
  "client_token": "<protected:tok-1>",
  "instance_id": "0f0e0d0c-0b0a-4908-8706-050403020100",
  "paired_at": "2026-01-02T03:04:05.123Z",
  "client_name": "desk",
  "download_dir": "/data/dl",
  "extract_archives": true,
  "extract_nested_depth": 2,
  "extract_layout": "same",
  "extract_delete_original": true,
  "revoked_at": "2026-02-03T04:05:06Z",
  "auth_paused_at": "2026-02-03T04:05:06Z",
  "webui_addr": "127.0.0.1:23324",
  "webui_password_file": "/pw",
  "webui_lan_no_password": true,
  "irc": {
    "default_nick": "quill",
    "networks": [
      {
        "name": "Net",
        "host": "Irc.Example.NET",
        "port": 6697,
        "tls": true,
        "channels": [
          "#a",
          "#b"
        ],
        "nick": "qn",
        "username": "user",
        "realname": "Real",
        "nickserv": {
          "registration_pending": true,
          "enabled": true,
          "password": "",
          "command": "IDENTIFY"
        },
        "sasl": {
          "enabled": true,
          "username": "",
          "password": ""
        }
      },
      {
        "name": "",
        "host": "",
        "port": 6667,
        "tls": false,
        "nick": "",
        "username": "",
        "realname": "",
        "nickserv": {
          "enabled": false,
          "password": "<protected:keyless-ns>",
          "command": "IDENTIFY"
        },
        "sasl": {
          "enabled": false,
          "username": "keyless-user",
          "password": "<protected:keyless-sasl>"
        }
      }
    ],
    "reverse_dcc_enabled": true,
    "reverse_dcc_port_min": 40000,
    "reverse_dcc_port_max": 40010
  }
}
)");
  // Entries stand under scheme, lower-cased host and port, while client.json keeps the host as
  // typed. The general registration_email loses the spaces that full puts around it.
  EXPECT_EQ(revealProtected(read("cfg/quillmoss/irc-secrets.json")), R"({
  "auto_register": true,
  "registration_email": "me@example.org",
  "irc": {
    "ircs://irc.example.net:6697": {
      "registration_email": "net@example.org",
      "nickserv": {
        "password": "<protected:ns-pass>"
      },
      "sasl": {
        "username": "sasl-user",
        "password": "<protected:sasl-pass>"
      }
    }
  }
}
)");
}

TEST_F(PersistTest, SavedFilesArePrivateHoldNoPlainSecretsAndLeaveNoTemporaryFiles) {
  ASSERT_TRUE(Persist(full()));
  EXPECT_EQ(modeOf(clientJson()), 0600u);
  EXPECT_EQ(modeOf(secretsJson()), 0600u);
  // Comparing the whole listing catches a leftover file of whatever name.
  EXPECT_EQ(listDir(configDir()), (std::vector<std::string>{"client.json", "irc-secrets.json"}));
  for (const char* file : {"cfg/quillmoss/client.json", "cfg/quillmoss/irc-secrets.json"}) {
    std::string text = read(file);
    // The stored base64 text has no hyphen in its alphabet, so these hyphenated secrets cannot
    // turn up in a sealed value by chance.
    for (const char* secret : {"tok-1", "ns-pass", "sasl-pass", "keyless-ns", "keyless-sasl"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << file;
    }
  }
  // A second save replaces both files in place and keeps them private.
  ::chmod(clientJson().c_str(), 0644);
  // The mode was loosened to 0644 just before, so finding 0600 afterwards shows that a save does
  // not inherit the mode of the file it replaces.
  ASSERT_TRUE(Persist(full()));
  EXPECT_EQ(modeOf(clientJson()), 0600u);
  EXPECT_EQ(listDir(configDir()).size(), 2u);
}

TEST_F(PersistTest, RoundTripThroughLoad) {
  Config saved = full();
  ASSERT_TRUE(Persist(saved));
  auto r = load();
  ASSERT_FALSE(r.exitCode);
  EXPECT_FALSE(r.plainSecretsRead);
  const Config& c = r.config;
  EXPECT_EQ(c.ServerBaseURL, saved.ServerBaseURL);
  EXPECT_EQ(c.ClientID, saved.ClientID);
  EXPECT_EQ(c.ClientToken, "tok-1");
  EXPECT_EQ(c.InstanceID, saved.InstanceID);
  EXPECT_EQ(c.PairedAt, saved.PairedAt);
  EXPECT_EQ(c.RevokedAt, saved.RevokedAt);
  EXPECT_EQ(c.AuthPausedAt, saved.AuthPausedAt);
  EXPECT_EQ(c.ClientName, "desk");
  EXPECT_EQ(c.DownloadDir, "/data/dl");
  EXPECT_TRUE(c.ExtractArchives && c.ExtractDeleteOriginal);
  EXPECT_EQ(c.ExtractNestedDepth, 2);
  EXPECT_EQ(c.ExtractLayout, "same");
  EXPECT_EQ(c.WebUIPasswordFile, "/pw");
  EXPECT_TRUE(c.WebUILANNoPassword);
  // The saved record still has unset ports, such as 0 for the TLS network, while the files hold
  // the filled-in values, so the defaults must be applied before comparing.
  EXPECT_EQ(c.IRC, saved.IRC.WithDefaults());
}

TEST_F(PersistTest, TimesOfAnyYearWriteBackUnchanged) {
  // A signed 64-bit count of nanoseconds from 1970 reaches only from September 1677 to April 2262,
  // so these times would not survive such a form. The fractions check that .25 is not padded and
  // that nine digits are kept.
  for (const char* text : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00.25Z", "2300-01-01T00:00:00Z",
                           "3000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    write("cfg/quillmoss/client.json", std::string(R"({"client_id":"id","paired_at":")") + text + "\"}");
    auto r = load();
    ASSERT_TRUE(r.config.PairedAt) << text;
    ASSERT_TRUE(Persist(r.config));
    // The input has no space after the colon and the searched text has one, so only a file
    // rewritten by Persist can match.
    EXPECT_NE(read("cfg/quillmoss/client.json").find(std::string("\"paired_at\": \"") + text + "\""),
              std::string::npos)
        << read("cfg/quillmoss/client.json");
  }
}

TEST_F(PersistTest, LegacyPlainSecretsAreReadAndProtectedAtTheNextSave) {
  // Plain text stands where sealed base64 is expected. It is taken as the secret itself and
  // reported through plainSecretsRead.
  write("cfg/quillmoss/client.json", R"({"client_id":"id","client_token":"legacy-token",
      "irc":{"networks":[{"host":"irc.old","nickserv":{"enabled":true,"password":"legacy-ns"},
                          "sasl":{"username":"u","password":"legacy-sasl"}}]}})");
  auto r = load();
  EXPECT_TRUE(r.plainSecretsRead);
  EXPECT_EQ(r.config.ClientToken, "legacy-token");
  ASSERT_EQ(r.config.IRC.Networks.size(), 1u);
  EXPECT_EQ(r.config.IRC.Networks[0].NickServ.Password, "legacy-ns");
  EXPECT_EQ(r.config.IRC.Networks[0].SASL.Password, "legacy-sasl");

  ASSERT_TRUE(Persist(r.config));
  std::string both = read("cfg/quillmoss/client.json") + read("cfg/quillmoss/irc-secrets.json");
  for (const char* secret : {"legacy-token", "legacy-ns", "legacy-sasl"}) {
    EXPECT_EQ(both.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(revealProtected(read("cfg/quillmoss/irc-secrets.json")).find("<protected:legacy-ns>"),
            std::string::npos)
      << "the password moved into the secrets file";
  auto again = load();
  EXPECT_FALSE(again.plainSecretsRead);
  EXPECT_EQ(again.config.ClientToken, "legacy-token");
  EXPECT_EQ(again.config.IRC.Networks[0].NickServ.Password, "legacy-ns");
  EXPECT_EQ(again.config.IRC.Networks[0].SASL.Password, "legacy-sasl");
}

TEST_F(PersistTest, AProtectedValueThatDoesNotOpenIsMissingNotPlain) {
  ASSERT_TRUE(Persist(full()));
  // The sealed text is kept for two later checks: that it is not logged, and that a save under the
  // wrong key puts back exactly the same text.
  std::string storedToken = Json::parse(read("cfg/quillmoss/client.json"))["client_token"].get<std::string>();
  env("XDG_DATA_HOME", root.path() + "/other-user-data");  // another key
  auto r = load();
  EXPECT_EQ(r.config.ClientToken, "");
  EXPECT_FALSE(r.plainSecretsRead);
  EXPECT_EQ(r.config.IRC.Networks[0].NickServ.Password, "");
  EXPECT_EQ(r.config.IRC.Networks[0].SASL.Password, "");
  EXPECT_EQ(r.config.IRC.Networks[0].SASL.Username, "sasl-user") << "plain fields of the entry still apply";
  EXPECT_NE(logged.find("could not read protected client_token"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(storedToken), std::string::npos) << "the stored value is not logged";
  EXPECT_EQ(logged.find("tok-1"), std::string::npos);

  EXPECT_NE(logged.find("cannot be used: starting unpaired"), std::string::npos) << logged;

  // Such a file decodes, so the next save replaces it rather than setting it aside, but the token that did
  // not open is written back as it stood: with the right key it opens again.
  ASSERT_TRUE(Persist(r.config));
  EXPECT_EQ(listDir(configDir()).size(), 2u);
  auto stored = [&] {
    return Json::parse(read("cfg/quillmoss/client.json"))["client_token"].get<std::string>();
  };
  EXPECT_EQ(stored(), storedToken);
  env("XDG_DATA_HOME", root.path() + "/data");
  {
    Config back = load().config;
    EXPECT_EQ(back.ClientToken, "tok-1");
    // So are the IRC passwords, in the secrets file and in client.json (a network without a secrets key).
    ASSERT_EQ(back.IRC.Networks.size(), 2u);
    EXPECT_EQ(back.IRC.Networks[0].NickServ.Password, "ns-pass");
    EXPECT_EQ(back.IRC.Networks[0].SASL.Password, "sasl-pass");
    EXPECT_EQ(back.IRC.Networks[1].NickServ.Password, "keyless-ns");
    EXPECT_EQ(back.IRC.Networks[1].SASL.Password, "keyless-sasl");
  }

  // Pairing again (a new token) or forgetting the credentials replaces it.
  env("XDG_DATA_HOME", root.path() + "/other-user-data");
  // Loaded under the second key, so the secrets sealed with the first are empty in memory while
  // their sealed text is still on disk. Two get new values; the NickServ password stays empty to
  // check that an untouched one is kept.
  Config repaired = load().config;
  repaired.ClientToken = "tok-2";
  repaired.IRC.Networks[0].SASL.Password = "sasl-new";
  ASSERT_TRUE(Persist(repaired));
  EXPECT_EQ(load().config.ClientToken, "tok-2");
  EXPECT_EQ(load().config.IRC.Networks[0].SASL.Password, "sasl-new");
  EXPECT_EQ(load().config.IRC.Networks[0].NickServ.Password, "") << "still kept, still not open here";
  env("XDG_DATA_HOME", root.path() + "/data");
  // tok-2 was sealed under the second key, so it does not open under the first. Persist keeps the
  // stored text for such an empty token, but ClearCredentials has to erase it, or the forgotten
  // token would open again under the other key.
  Config forgotten = load().config;
  ASSERT_EQ(forgotten.ClientToken, "");
  ASSERT_TRUE(ClearCredentials(&forgotten));
  EXPECT_EQ(stored(), "");
}

TEST_F(PersistTest, UnreadableFilesAreSetAsideBeforeASaveReplacesThem) {
  // The first text is cut off and does not parse. The second is valid JSON but has an array where
  // the table of networks belongs. Both count as unreadable.
  const std::string brokenClient = "{\"client_token\": \"precious\",";
  const std::string brokenSecrets = R"({"irc": ["not", "a", "table"]})";
  write("cfg/quillmoss/client.json", brokenClient);
  write("cfg/quillmoss/irc-secrets.json", brokenSecrets);
  ::chmod(clientJson().c_str(), 0644);
  ASSERT_TRUE(Persist(full()));

  auto names = listDir(configDir());
  // A name sorts before the same name with a suffix, so 0 and 2 are the new files and 1 and 3 the
  // copies. The assertion ends the test before a shorter list is indexed.
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  static const std::regex aside(R"((client|irc-secrets)\.json\.corrupt-\d{8}T\d{6}Z)");
  for (const std::string& n : {names[1], names[3]}) {
    EXPECT_TRUE(std::regex_match(n, aside)) << n;
    // client.json was 0644 before the save, yet its copy must be 0600, since damaged text can
    // still hold a plain token.
    EXPECT_EQ(modeOf(configDir() + "/" + n), 0600u) << n;
  }
  EXPECT_EQ(read("cfg/quillmoss/" + names[1]), brokenClient);
  EXPECT_EQ(read("cfg/quillmoss/" + names[3]), brokenSecrets);
  EXPECT_NE(logged.find(names[1]), std::string::npos) << logged;
  EXPECT_EQ(logged.find("precious"), std::string::npos);
  EXPECT_EQ(load().config.ClientToken, "tok-1");

  // Twice in the same second: the earlier copy is not overwritten.
  write("cfg/quillmoss/client.json", "x");
  auto first = moveAside(clientJson(), at("2026-05-06T07:08:09Z"));
  write("cfg/quillmoss/client.json", "y");
  // With the time fixed, both calls want the same name, and the second gets -2 appended.
  auto second = moveAside(clientJson(), at("2026-05-06T07:08:09Z"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, clientJson() + ".corrupt-20260506T070809Z");
  EXPECT_EQ(*second, clientJson() + ".corrupt-20260506T070809Z-2");
}

TEST_F(PersistTest, ErrorsStopBeforeTheFileConcerned) {
  Config c = full();
  c.ConfigPath = "";
  auto st = Persist(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "config path missing");

  // A data-protection failure writes neither file.
  write("data/quillmoss/protect.key", "not a key");
  // An unusable key file makes sealing fail. The IRC secrets come first in a save, so it stops
  // before either file is written.
  st = Persist(full());
  EXPECT_FALSE(st);
  EXPECT_FALSE(fileExists(secretsJson()));
  EXPECT_FALSE(fileExists(clientJson()));

  // Secrets fine but the token cannot be sealed: irc-secrets.json is written, client.json is not.
  Config noIRCSecrets = full();
  // Without networks there is no password to seal for irc-secrets.json, so that file succeeds and
  // the failure comes later, at the client token.
  noIRCSecrets.IRC.Networks.clear();
  EXPECT_FALSE(Persist(noIRCSecrets));
  EXPECT_TRUE(fileExists(secretsJson()));
  EXPECT_FALSE(fileExists(clientJson()));
}

TEST_F(PersistTest, MissingFoldersAreCreated) {
  Config c = full();
  // The secrets file has no path setting of its own here: it is placed in the folder of
  // ConfigPath.
  c.ConfigPath = root.path() + "/a/b/c/client.json";
  ASSERT_TRUE(Persist(c));
  EXPECT_TRUE(fileExists(root.path() + "/a/b/c/client.json"));
  EXPECT_TRUE(fileExists(root.path() + "/a/b/c/irc-secrets.json"));
}

// The host is trimmed and lower-cased, and a port of zero or below gives the default, so -3
// without TLS becomes 6667. Without a host the name serves in the same trimmed, lower-cased form.
// If that is blank too, the key is empty and the network gets no entry in the secrets file.
TEST(SecretKey, FromHostPortAndTLS) {
  const struct {
    IRCNetwork n;
    std::string key;
  } cases[] = {
      {net(" Irc.Example.NET ", 0, true), "ircs://irc.example.net:6697"},
      {net("irc.example.net", 7000), "irc://irc.example.net:7000"},
      {net("h", -3), "irc://h:6667"},
      {net("", 0, false, " My Net "), "my net"},
      {net(" ", 0, false, "  "), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(networkSecretKey(c.n), c.key);
}

TEST(SplitMerge, EntriesAndTheirKeys) {
  IRCConfig irc;
  IRCNetwork mailOnly = net("irc.mail");
  mailOnly.RegistrationEmail = " only@mail ";
  irc.Networks = {
      withNickServPassword(net("irc.a"), "first"),
      withNickServPassword(net("IRC.A", 6667, false, "same key"), "second"),
      mailOnly,
      net("irc.none"),
  };
  auto [pub, secrets] = splitIRCSecrets(irc);
  // Four networks give two entries: the first two share a key, since case is ignored and port 0
  // without TLS becomes 6667, and irc.none has nothing to store.
  ASSERT_EQ(secrets.Networks.size(), 2u);
  EXPECT_EQ(secrets.Networks.at("irc://irc.a:6667").NickServPassword, "second") << "the later network wins";
  EXPECT_EQ(secrets.Networks.at("irc://irc.mail:6667").RegistrationEmail, "only@mail");
  // The public half is emptied for both networks of the shared key, so the password that lost to
  // the later one is in neither half.
  for (const IRCNetwork& n : pub.Networks) {
    EXPECT_TRUE(n.NickServ.Password.empty() && n.RegistrationEmail.empty());
  }
  EXPECT_EQ(irc.Networks[0].NickServ.Password, "first") << "the caller's record is not changed";

  IRCConfig merged = mergeIRCSecrets(secrets, pub);
  EXPECT_EQ(merged.Networks[0].NickServ.Password, "second");
  EXPECT_EQ(merged.Networks[1].NickServ.Password, "second") << "both networks of the key receive it";
  EXPECT_EQ(merged.Networks[2].RegistrationEmail, "only@mail");

  // An entry under the bare host counts when none stands under the key; an empty value in an entry leaves
  // what client.json held; a network without an entry keeps its e-mail.
  IRCSecrets bare;
  bare.Networks["irc.bare"].NickServPassword = " p ";
  IRCNetwork bareHost = net("Irc.Bare", 0, true);
  bareHost.RegistrationEmail = "old@mail";
  bareHost.SASL.Username = "plain-user";
  IRCNetwork other = net("irc.other");
  other.RegistrationEmail = "keep@mail";
  IRCConfig fromFile;
  fromFile.Networks = {bareHost, other};
  merged = mergeIRCSecrets(bare, fromFile);
  EXPECT_EQ(merged.Networks[0].NickServ.Password, "p");
  EXPECT_EQ(merged.Networks[0].SASL.Username, "plain-user");
  EXPECT_EQ(merged.Networks[0].RegistrationEmail, "") << "an entry replaces the e-mail even when empty";
  EXPECT_EQ(merged.Networks[1].RegistrationEmail, "keep@mail");
}

TEST_F(PersistTest, InstanceID) {
  Config c = full();
  // Upper case is accepted and lowered in memory. The B after the third dash is one of the four
  // digits allowed there: 8, 9, a and b.
  c.InstanceID = "0F0E0D0C-0B0A-4908-B706-050403020100";
  ASSERT_TRUE(EnsureInstanceID(&c));
  EXPECT_EQ(c.InstanceID, "0f0e0d0c-0b0a-4908-b706-050403020100");
  EXPECT_FALSE(fileExists(clientJson())) << "a valid id is not written back";

  // In order: version digit 1 instead of 4, surrounding braces, a c where 8, 9, a or b must stand,
  // and no dashes. A bad id is refused, not replaced by a new one.
  for (const char* bad : {"0f0e0d0c-0b0a-1908-8706-050403020100", "{0f0e0d0c-0b0a-4908-8706-050403020100}",
                          "0f0e0d0c-0b0a-4908-c706-050403020100", "0f0e0d0c0b0a49088706050403020100"}) {
    c.InstanceID = bad;
    auto st = EnsureInstanceID(&c);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "invalid persisted instance_id");
  }
  EXPECT_EQ(EnsureInstanceID(nullptr).error().text(), "client configuration missing");

  c.InstanceID = "";
  ASSERT_TRUE(EnsureInstanceID(&c));
  EXPECT_TRUE(std::regex_match(
      c.InstanceID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << c.InstanceID;
  EXPECT_EQ(load().config.InstanceID, c.InstanceID) << "a new id is saved";

  // With no path the new id cannot be saved, and InstanceID is then left empty, so the caller does
  // not go on with an id that was not stored.
  Config unsaved = full();
  unsaved.InstanceID = "";
  unsaved.ConfigPath = "";
  auto st = EnsureInstanceID(&unsaved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "persist instance_id: config path missing");
  EXPECT_EQ(unsaved.InstanceID, "");
}

TEST_F(PersistTest, ClearCredentialsAndMarkRevoked) {
  Config c = full();
  c.ConfigPath = "";
  // Persist fails on an empty path, but here that is no error: the record is cleared in memory
  // only.
  ASSERT_TRUE(ClearCredentials(&c));
  EXPECT_TRUE(c.ClientID.empty() && c.ClientToken.empty());
  EXPECT_FALSE(c.PairedAt || c.RevokedAt || c.AuthPausedAt);
  EXPECT_EQ(c.InstanceID, full().InstanceID);
  EXPECT_FALSE(fileExists(clientJson())) << "no path, nothing written";

  c = full();
  ASSERT_TRUE(ClearCredentials(&c));
  auto loaded = load().config;
  EXPECT_EQ(loaded.ClientID, "");
  EXPECT_EQ(loaded.ClientToken, "");
  EXPECT_FALSE(loaded.PairedAt);
  EXPECT_EQ(loaded.InstanceID, full().InstanceID);

  // ClearCredentials has emptied RevokedAt, so the time found afterwards must come from this call.
  MarkRevoked(c, at("2026-07-01T00:00:00Z"));
  EXPECT_EQ(c.RevokedAt, at("2026-07-01T00:00:00Z"));
}

}  // namespace
}  // namespace qm::config
