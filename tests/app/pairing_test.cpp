// The pairing flow against the test server, with a fake job runner after approval; the banner and the
// names sent at pairing.
#include <thread>

#include "app/pairing.h"
#include "app/service.h"
#include "app_fixture.h"
#include "config/persist.h"
#include "localization/localizer.h"
#include "platform/protect.h"

namespace qm::apptest {
namespace {

// Each test calls make() for a fresh unpaired client, starts the service against the scripted
// server and then reads the result from the state, the config on disk, the log or the console
// text. The flow runs on the service's own task, so every test first waits for a request, a runner
// start or idleness before it checks what the flow left behind.
class Pairing : public AppTest {
 protected:
  // Can be called again within one test, as the case loops do. The service must be idle by then,
  // because holder, api and state are replaced before the old svc is. Writing the blank config to
  // disk each time keeps one case from seeing what another stored.
  void make(buildinfo::Info info = buildinfo::Current(), std::chrono::milliseconds fallback = 20ms) {
    holder = std::make_shared<app::ConfigHolder>();
    holder->cfg = baseConfig("", "");
    ASSERT_TRUE(config::Persist(holder->cfg));
    api = api::Client::New(holder->cfg.ServerBaseURL, "", "");
    state = observe::NewState(holder->cfg.ServerBaseURL, "", "tester", 200);
    app::ServiceOptions options;
    options.pairingPollFallback = fallback;
    // The service prints while the test thread may be reading, so this callback and consoleText()
    // share one lock.
    options.console = [this](std::string_view text) {
      std::lock_guard l(consoleMu);
      console.append(text);
    };
    svc = std::make_unique<app::Service>(holder, info, api, state, localization::New("en"), fakeFactory(ctl),
                                         options);
  }
  void scenario(Json pairing) {
    pairing["poll_after_seconds"] = 0;  // the flow's own fallback, shortened by the test
    ASSERT_TRUE(server.loadScenario(Json{{"pairing", std::move(pairing)}}));
  }
  // Waits until the service is idle again after the flow gave up.
  void waitIdle() {
    // The limit of 10 s turns a flow that hangs into a failed test instead of a blocked run.
    ASSERT_TRUE(svc->WaitStopped(withTimeout(Context::background(), 10s).first));
    EXPECT_FALSE(svc->pairing());
    EXPECT_FALSE(svc->running());
  }
  std::string consoleText() {
    std::lock_guard l(consoleMu);
    return console;
  }

  // Not renewed by make(), so its counters run on across the cases of a loop.
  std::shared_ptr<RunControl> ctl = std::make_shared<RunControl>();
  std::shared_ptr<app::ConfigHolder> holder;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<observe::State> state;
  std::mutex consoleMu;
  std::string console;
  LogCapture logs;
  // Declared last, so it goes first: its tasks write to the members above until it has ended them.
  std::unique_ptr<app::Service> svc;
};

TEST_F(Pairing, ExpiredCodeIsReplacedAndApprovalStoresCredentialsAndRuns) {
  // Each inner array answers the polls for one code: AAA-111 is polled twice, PENDING and then
  // EXPIRED, after which a second register/start hands out BBB-222, approved at its first poll.
  // Hence exactly two start requests further down.
  scenario({{"codes", {"AAA-111", "BBB-222"}},
            {"sessions", Json::array({Json::array({"PENDING", "EXPIRED"}), Json::array({"APPROVED"})})},
            {"client_id", "c-new"},
            {"client_token", "tok-new"}});
  make();
  ASSERT_TRUE(svc->Start());
  // The runner starts only after approval is dealt with, so once this holds the state, the client
  // and the disk can be read without racing the flow.
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; })) << "the job loop follows on the same task";
  EXPECT_TRUE(svc->pairing());
  EXPECT_TRUE(svc->running()) << "paired and running";

  std::string out = consoleText();
  EXPECT_NE(out.find(">>>  AAA-111  <<<"), std::string::npos) << out;
  EXPECT_NE(out.find(">>>  BBB-222  <<<"), std::string::npos) << out;
  EXPECT_LT(out.find("AAA-111"), out.find("BBB-222"));
  EXPECT_EQ(server.requests("/api/client/v1/register/start").size(), 2u);

  auto snap = state->Snapshot();
  EXPECT_TRUE(snap.Paired);
  EXPECT_EQ(snap.ClientID, "c-new");
  EXPECT_EQ(snap.PairingURL, server.baseURL() + "/clients/new");
  // The live client must take over the new credentials as well as the file, since the job loop
  // goes on without a restart.
  EXPECT_EQ(api->credentials().ClientID, "c-new");
  EXPECT_EQ(api->credentials().ClientToken, "tok-new");

  config::Config disk = onDisk();
  EXPECT_EQ(disk.ClientID, "c-new");
  EXPECT_EQ(disk.ClientToken, "tok-new");
  EXPECT_TRUE(disk.PairedAt.has_value());
  // Reads the file's bytes directly: onDisk() above gives back the plain token, so only the raw
  // text can show that it is not stored that way.
  std::string raw = dir.read("config/quillmoss/client.json");
  EXPECT_EQ(raw.find("tok-new"), std::string::npos) << "the token is stored protected";

  ASSERT_TRUE(svc->Pause());
  waitIdle();
}

TEST_F(Pairing, FailuresEndTheFlowAndStoreNothing) {
  scenario(Json::object());
  struct Case {
    const char* name;
    Json pollReply;
    const char* error;
  };
  // All three fail after a code was issued: an approval whose token is only blanks counts as
  // having none, a status the flow does not know ends it, and so does an error reply.
  std::vector<Case> cases = {
      {"blank token",
       Json{{"status", 200},
            {"body", {{"status", "APPROVED"}, {"client_id", "c1"}, {"client_token", "   "}}}},
       "pairing approved but credentials missing"},
      {"unknown status", Json{{"status", 200}, {"body", {{"status", "WAITING"}}}},
       "unknown pairing status: WAITING"},
      {"server error", Json("server_error"), "internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.script("register_poll", {c.pollReply}));
    make();
    ASSERT_TRUE(svc->Start());
    waitIdle();
    auto snap = state->Snapshot();
    EXPECT_FALSE(snap.PairingActive);
    EXPECT_EQ(snap.PairingStatus, "pairing_failed");
    // Looks for a part of the text, so the error may carry more context around the cause.
    EXPECT_NE(snap.LastError.find(c.error), std::string::npos) << snap.LastError;
    EXPECT_EQ(onDisk().ClientID, "");
    // Holds for all cases so far, as ctl is shared between them: no runner may even be built
    // without credentials.
    EXPECT_EQ(ctl->built, 0);
  }
  // The capture spans the whole loop, so 3 means one line per case.
  EXPECT_EQ(logs.count("pairing failed: "), 3) << "each failure is logged once, with its cause\n"
                                               << logs.text();
  EXPECT_EQ(logs.count("pairing failed: unknown pairing status: WAITING"), 1);
}

// With the server down the flow fails at once; the cause is logged, and a new start begins afresh: the state
// drops the failure and the old code before the new request is even sent.
TEST_F(Pairing, StartAfterAFailureRequestsANewCode) {
  // One scripted reply is used up by the first start request; the second start then gets NEW-123
  // from the scenario.
  ASSERT_TRUE(server.script("register_start", {Json("server_error")}));
  scenario({{"codes", {"NEW-123"}}});
  make();
  ASSERT_TRUE(svc->Start());
  waitIdle();
  auto snap = state->Snapshot();
  EXPECT_EQ(snap.PairingStatus, "pairing_failed");
  EXPECT_EQ(logs.count("pairing failed: "), 1) << logs.text();
  // As a failure while polling leaves it: the dead code still in the state.
  state->StartPairing("OLD-999", "http://old/clients/new", now());
  state->PairingFailed(Error("register poll: connection refused"));

  ASSERT_TRUE(svc->Start());
  // Read straight after Start() with no wait, so the old failure and code must be gone by the time
  // Start() returns.
  snap = state->Snapshot();
  EXPECT_NE(snap.PairingStatus, "pairing_failed") << "Start shows at once that a new pairing runs";
  EXPECT_NE(snap.PairingCode, "OLD-999");
  // The status condition passes over the first start request, which was answered with an error.
  ASSERT_TRUE(server.waitForRequest(
      [](const auto& r) { return r.path == "/api/client/v1/register/start" && r.status == 200; }));
  // The server having answered does not mean that the client has handled the answer yet, so the
  // state gets up to 200 x 10 ms = 2 s to show the code.
  for (int i = 0; i < 200 && state->Snapshot().PairingCode != "NEW-123"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state->Snapshot().PairingCode, "NEW-123");
  EXPECT_EQ(state->Snapshot().PairingStatus, "pairing_waiting");
  ASSERT_TRUE(svc->Pause());
  waitIdle();
}

// An approval answer cut short or broken inside the token fails the flow; the reason shown on the status
// line and written to the log never quotes the token.
TEST_F(Pairing, BrokenApprovalAnswerNeverShowsTheToken) {
  scenario(Json::object());
  const std::string token = "SECRET-tok-7f3a";
  // The first body stops right after the token, with no closing quote; the second has a raw line
  // break inside the string, which JSON forbids. Both make the parser stop at the token, where an
  // error message that quotes its input would reveal it.
  for (std::string raw : {R"({"status":"APPROVED","client_id":"c1","client_token":")" + token,
                          R"({"status":"APPROVED","client_id":"c1","client_token":")" + token + "\n\"}"}) {
    SCOPED_TRACE(raw);
    ASSERT_TRUE(server.script("register_poll",
                              {Json{{"status", 200}, {"content_type", "application/json"}, {"raw", raw}}}));
    make();
    ASSERT_TRUE(svc->Start());
    waitIdle();
    auto snap = state->Snapshot();
    EXPECT_EQ(snap.PairingStatus, "pairing_failed");
    // Without a reason being shown, the searches below would pass for nothing.
    EXPECT_NE(snap.LastError, "");
    EXPECT_EQ(snap.LastError.find("SECRET"), std::string::npos) << snap.LastError;
    for (const std::string& line : snap.Logs) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(logs.text().find("SECRET"), std::string::npos);
    EXPECT_EQ(onDisk().ClientID, "");
  }
}

TEST_F(Pairing, PauseWhileWaitingEndsTheFlowWithoutAFailure) {
  // The long fallback keeps the flow in its wait before the first poll, which is where Pause() has
  // to reach it.
  make(buildinfo::Current(), 10s);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(server.waitForRequest(
      [](const auto& r) { return r.path == "/api/client/v1/register/start" && r.status; }));
  // Gives the flow time to take in the answer and enter the poll wait.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->Pause());
  waitIdle();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the 10 s poll wait is cut short";
  EXPECT_EQ(state->Snapshot().LastError, "");
  // The wait comes before the first poll, so a pause during it means that none was sent.
  EXPECT_TRUE(server.requests("/api/client/v1/register/poll").empty());
}

TEST_F(Pairing, ArchitectureSentAsBuiltOrAsGiven) {
  // An empty value is filled in with the compiled architecture; " AMD64 " goes out untouched,
  // blanks and capitals included, so normalizing is not done on this path.
  for (std::string arch : {std::string(""), std::string(" AMD64 ")}) {
    SCOPED_TRACE(arch);
    buildinfo::Info info = buildinfo::Current();
    info.Arch = arch;
    make(info, 10s);
    // The server keeps the requests of the earlier round, so only a higher seq proves that this
    // round's start has arrived.
    std::uint64_t before = server.requests().empty() ? 0 : server.requests().back().seq;
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(server.waitForRequest(
        [&](const auto& r) { return r.path == "/api/client/v1/register/start" && r.seq > before; }));
    auto starts = server.requests("/api/client/v1/register/start");
    EXPECT_EQ(starts.back().json.value("arch", ""), arch.empty() ? app::compiledArch() : arch);
    EXPECT_EQ(starts.back().json.value("client_name", ""), "tester");
    EXPECT_EQ(starts.back().json.value("instance_id", ""), baseConfig().InstanceID);
    ASSERT_TRUE(svc->Pause());
    waitIdle();
  }
  EXPECT_EQ(app::compiledArch(), "amd64");
}

TEST(PairingBanner, LayoutCodeAndLanguage) {
  auto en = localization::New("en");
  std::string banner = app::pairingBanner(&en, " ABC-123 ", "https://q.example/clients/new");
  std::string rule(70, '=');
  EXPECT_EQ(banner,
            "\n" + rule + "\n  QUILLMOSS - PAIR THIS CLIENT\n" + rule +
                "\n\n  Enter this code on the quillmoss pairing page:\n\n          >>>  ABC-123  <<<\n\n"
                "  Open: https://q.example/clients/new\n\n" +
                rule + "\n\n");
  // The blanks around the code above are trimmed; a null localizer is allowed, and a code of
  // blanks only gives no banner at all.
  EXPECT_EQ(app::pairingBanner(nullptr, "ABC-123", "u"), app::pairingBanner(&en, "ABC-123", "u"))
      << "English without a localizer";
  EXPECT_EQ(app::pairingBanner(&en, "   ", "u"), "");
  auto de = localization::New("de");
  std::string german = app::pairingBanner(&de, "ABC-123", "u");
  EXPECT_NE(german.find("  QUILLMOSS - CLIENT KOPPELN\n"), std::string::npos) << german;
  EXPECT_NE(german.find("  Öffnen: u\n"), std::string::npos) << german;
}

TEST(PairingNames, ArchitectureAndPageAddress) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Known names are matched without regard to case or outer blanks. An unknown one comes back
  // exactly as given, so " Sparc " keeps its blanks.
  for (Case c : {Case{" AArch64 ", "arm64"}, Case{"x86_64", "amd64"}, Case{"i686", "386"}, Case{"ARM", "arm"},
                 Case{" Sparc ", " Sparc "}, Case{"", ""}}) {
    EXPECT_EQ(app::normalizeArch(c.in), c.out) << c.in;
  }
  // Trailing slashes are dropped before the page path is added, while a base path stays.
  EXPECT_EQ(app::pairingPageURL("https://q.example//"), "https://q.example/clients/new");
  EXPECT_EQ(app::pairingPageURL("https://q.example/base"), "https://q.example/base/clients/new");
}

}  // namespace
}  // namespace qm::apptest
