// The service controller with a fake job runner: start, pause, shutdown, re-pairing and how a run ends.
#include <atomic>
#include <random>
#include <thread>

#include "app/service.h"
#include "app_fixture.h"
#include "config/persist.h"
#include "localization/localizer.h"

namespace qm::apptest {
namespace {

class Controller : public AppTest {
 protected:
  void make(config::Config cfg, app::ServiceOptions options = {}) {
    holder = std::make_shared<app::ConfigHolder>();
    holder->cfg = std::move(cfg);
    ASSERT_TRUE(config::Persist(holder->cfg));
    api = api::Client::New(holder->cfg.ServerBaseURL, holder->cfg.ClientID, holder->cfg.ClientToken);
    state = observe::NewState(holder->cfg.ServerBaseURL, holder->cfg.ClientID, holder->cfg.ClientName, 200);
    if (!options.console) options.console = [](std::string_view) {};
    if (options.pairingPollFallback == std::chrono::milliseconds(3000)) options.pairingPollFallback = 20ms;
    svc = std::make_unique<app::Service>(holder, buildinfo::Current(), api, state, localization::New("en"),
                                         fakeFactory(ctl), options);
  }
  bool pairingStarted(std::chrono::milliseconds limit = 5s) {
    return server.waitForRequest([](const auto& r) { return r.path == "/api/client/v1/register/start"; },
                                 limit);
  }
  std::string lastError() { return state->Snapshot().LastError; }

  std::shared_ptr<RunControl> ctl = std::make_shared<RunControl>();
  std::shared_ptr<app::ConfigHolder> holder;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<observe::State> state;
  LogCapture logs;
  // Declared last, so it goes first: its tasks log until it has ended them.
  std::unique_ptr<app::Service> svc;
};

TEST_F(Controller, PauseDoesNotWaitAndStartIsRefusedUntilThePreviousRunHasEnded) {
  make(baseConfig());
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(svc->Start()) << "a second start succeeds and changes nothing";
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
  EXPECT_EQ(ctl->built, 1);
  EXPECT_TRUE(svc->running());
  EXPECT_TRUE(state->Snapshot().Running);

  ctl->closeGate();  // the job loop is still releasing its job
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->Pause());
  // A pause that waits for the run waits until the gate opens below, that is for ever here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "pause does not wait for the run";
  EXPECT_FALSE(svc->running());
  EXPECT_FALSE(state->Snapshot().Running);
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->modes.size() == 1; }));
  EXPECT_EQ(ctl->modes[0], "pause");

  auto refused = svc->Start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), app::kStillStoppingText);
  auto [short_, cancel] = withTimeout(Context::background(), 100ms);
  EXPECT_FALSE(svc->WaitStopped(short_)) << "the run has not ended yet";

  ctl->openGate();
  ASSERT_TRUE(svc->WaitStopped(Context::background()));
  EXPECT_EQ(lastError(), "") << "a run ended by its cancellation records no error";
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 2; }));
  EXPECT_EQ(ctl->built, 2) << "every start gets a fresh runner";
}

TEST_F(Controller, ShutdownDoesNotWaitAndCarriesItsStopMode) {
  make(baseConfig());
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
  ctl->closeGate();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->Shutdown());
  // The run is held at its gate, so returning at all shows no wait for it; the bound only tells a return
  // from a time-out (the service's own waits are 6 to 8 s).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->modes.size() == 1; }));
  EXPECT_EQ(ctl->modes[0], "shutdown");
  ctl->openGate();
  ASSERT_TRUE(svc->WaitStopped(Context::background()));
}

TEST_F(Controller, AuthenticationPauseRefusesEveryStart) {
  for (bool withCredentials : {true, false}) {
    SCOPED_TRACE(withCredentials);
    config::Config cfg = withCredentials ? baseConfig() : baseConfig("", "");
    cfg.AuthPausedAt = now();
    make(cfg);
    auto st = svc->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), app::kAuthPausedText);
    EXPECT_FALSE(svc->running());
    EXPECT_FALSE(svc->pairing());
  }
  EXPECT_EQ(ctl->built, 0);
  EXPECT_TRUE(server.requests("/api/client/v1/register").empty()) << "no pairing either";
}

TEST_F(Controller, NothingToWaitForAndPauseWhileIdle) {
  make(baseConfig());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(svc->WaitStopped(Context::background()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "nothing runs, so nothing to wait for";
  state->SetRunning(true);
  state->SetConnected(true);
  EXPECT_TRUE(svc->Pause());
  EXPECT_FALSE(state->Snapshot().Running);
  EXPECT_FALSE(state->Snapshot().Connected);
}

TEST_F(Controller, BlankTokenStartsPairingInsteadOfARun) {
  make(baseConfig("c1", "   "));
  ASSERT_TRUE(svc->Start());
  EXPECT_TRUE(svc->pairing());
  EXPECT_TRUE(pairingStarted());
  EXPECT_EQ(ctl->built, 0);
  ASSERT_TRUE(svc->Pause());
  ASSERT_TRUE(svc->WaitStopped(Context::background()));
  EXPECT_FALSE(svc->pairing());
}

// A run that ends for good on the credentials pauses authentication and persists it.
TEST_F(Controller, RunEndingOnCredentialsPersistsThePause) {
  struct Case {
    const Sentinel* end;
    bool revoked;
  };
  for (Case c :
       {Case{&worker::ErrClientRevokedOrDeleted, true}, Case{&worker::ErrAuthenticationSuspended, false}}) {
    SCOPED_TRACE(c.end->text);
    ctl->endWith = Error(*c.end);
    make(baseConfig());
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(svc->WaitStopped(Context::background()));
    EXPECT_FALSE(svc->running());
    EXPECT_EQ(lastError(), c.end->text);
    config::Config disk = onDisk();
    EXPECT_TRUE(disk.AuthPausedAt.has_value());
    EXPECT_EQ(disk.RevokedAt.has_value(), c.revoked);
    EXPECT_EQ(disk.ClientID, "c1") << "the credentials stay until the user re-pairs";
    auto st = svc->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), app::kAuthPausedText);
  }
  EXPECT_EQ(
      logs.count("client automatically paused: server repeatedly rejected credentials; re-pair required"), 2);
}

TEST_F(Controller, RePairingShutsDownClearsTheCredentialsAndStartsPairing) {
  make(baseConfig());
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->StartRePair());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the 8 s wait for the old run is not the caller's";
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->modes.size() == 1; }));
  EXPECT_EQ(ctl->modes[0], "shutdown") << "the interrupted job is released as a shutdown";

  config::Config disk = onDisk();
  EXPECT_EQ(disk.ClientID, "");
  EXPECT_EQ(disk.ClientToken, "");
  EXPECT_EQ(disk.InstanceID, baseConfig().InstanceID);
  EXPECT_FALSE(state->Snapshot().Paired);

  ASSERT_TRUE(pairingStarted()) << "once the run has ended, the new start pairs";
  EXPECT_EQ(api->credentials().ClientID, "") << "forgotten once the old run had ended";
  EXPECT_EQ(api->credentials().ClientToken, "");
  EXPECT_TRUE(svc->pairing());
  auto starts = server.requests("/api/client/v1/register/start");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].header("authorization"), "") << "pairing sends no credentials";
  EXPECT_EQ(ctl->built, 1);
}

// A re-pairing made while the old run is still ending: that run's refusal of the old credentials must not
// pause the new pairing, and a start that found the old run still stopping is dropped.
TEST_F(Controller, RePairingIsNotUndoneByTheOldRunsRefusal) {
  app::ServiceOptions options;
  options.rePairWait = 200ms;
  ctl->endWith = Error(worker::ErrAuthenticationSuspended);
  ctl->endAfterCancel = true;
  make(baseConfig(), options);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
  ctl->closeGate();
  ASSERT_TRUE(svc->StartRePair());
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(svc->pairing()) << "the start after the bounded wait was refused and dropped";
  EXPECT_FALSE(svc->running());
  EXPECT_TRUE(server.requests("/api/client/v1/register/start").empty());

  ctl->openGate();
  ASSERT_TRUE(svc->WaitStopped(Context::background()));
  EXPECT_FALSE(onDisk().AuthPausedAt.has_value());
  EXPECT_EQ(logs.count("client automatically paused"), 0);
  EXPECT_EQ(lastError(), "");
  ASSERT_TRUE(svc->Start()) << "the user can pair";
  EXPECT_TRUE(pairingStarted());
}

// The server approves just as the user confirms "Pair again": the re-pairing cancels the flow after the
// approval answer arrived but before it was stored. The approval must store nothing, or the next start would
// run with the late credentials in the record and none in the API client, and end in an authentication pause.
TEST_F(Controller, ApprovalArrivingAsRePairingBeginsStoresNothing) {
  ASSERT_TRUE(server.loadScenario(Json{{"pairing",
                                        {{"codes", {"LATE-1", "NEW-2"}},
                                         {"sessions", Json::array({Json::array({"APPROVED"})})},
                                         {"client_id", "c-late"},
                                         {"client_token", "t-late"},
                                         {"poll_after_seconds", 0}}}}));
  app::ServiceOptions options;
  options.rePairWait = 5s;
  std::atomic<bool> rePaired{false};
  // The approval reads the clock right before it stores; the user's confirmation lands exactly there.
  options.clock = [&] {
    if (!rePaired.exchange(true)) {
      EXPECT_TRUE(svc->StartRePair());
    }
    return now();
  };
  make(baseConfig("", ""), options);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(server.waitForRequest(
      [](const auto& r) { return r.path == "/api/client/v1/register/start" && r.seq > 1; }, 10s))
      << "the re-pairing asks for a new code";
  ASSERT_TRUE(rePaired);
  auto starts = server.requests("/api/client/v1/register/start");
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_TRUE(svc->pairing());
  EXPECT_EQ(ctl->built, 0) << "no run with the late credentials";
  {
    std::lock_guard lock(holder->mu);
    EXPECT_EQ(holder->cfg.ClientID, "");
    EXPECT_EQ(holder->cfg.ClientToken, "");
  }
  EXPECT_EQ(onDisk().ClientID, "");
  EXPECT_EQ(api->credentials().ClientID, "");
  EXPECT_EQ(api->credentials().ClientToken, "");
  ASSERT_TRUE(svc->Shutdown());
  ASSERT_TRUE(svc->WaitStopped(withTimeout(Context::background(), 10s).first));
}

// Many tasks drive the service at once while runs read and persist the record under the configuration
// lock, as the runner does. Under ThreadSanitizer this checks the lock order and the shared fields.
TEST_F(Controller, ConcurrentControlKeepsTheLockOrder) {
  Json sessions = Json::array();
  for (int i = 0; i < 200; ++i) sessions.push_back(Json::array({"APPROVED"}));
  ASSERT_TRUE(server.loadScenario(Json{
      {"pairing",
       {{"sessions", sessions}, {"client_id", "c1"}, {"client_token", "t1"}, {"poll_after_seconds", 0}}}}));
  app::ServiceOptions options;
  options.pairingPollFallback = 1ms;
  make(baseConfig(), options);
  ctl->onRun = [this] {
    std::lock_guard lock(holder->mu);
    holder->cfg.IRC.DefaultNick = "runnerNick";
    (void)config::Persist(holder->cfg);
  };
  std::atomic<bool> stop{false};
  // After the first 1.5 s the mix stops interrupting (no pause, shutdown or re-pairing) while the other calls
  // go on, so that a pairing can finish amid them even where every request is slow (a sanitizer, a loaded
  // machine).
  std::atomic<bool> calm{false};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
        switch (rng() % 8) {
          case 0:
          case 1:
            (void)svc->Start();
            break;
          case 2:
            if (!calm) (void)svc->Pause();
            break;
          case 3:
            if (!calm) (void)svc->Shutdown();
            break;
          case 4:
            if (!calm && rng() % 4 == 0) (void)svc->StartRePair();
            break;
          case 5:
            (void)svc->Snapshot();
            (void)svc->UpdateStatus();
            break;
          case 6:
            (void)svc->DownloadHistory(Context::background(), 10);
            break;
          case 7: {
            auto [ctx, cancel] = withTimeout(Context::background(), 5ms);
            (void)svc->WaitStopped(ctx);
            break;
          }
        }
      }
    });
  }
  // Then it runs on until a pairing was approved and a run started.
  const char* poll = "/api/client/v1/register/poll";
  std::this_thread::sleep_for(1500ms);
  calm = true;
  auto seen = [&] {
    std::lock_guard lock(ctl->m);
    return ctl->started > 0;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (!seen() || server.requests(poll).empty()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  workers.clear();
  ASSERT_TRUE(svc->Shutdown());
  ASSERT_TRUE(svc->WaitStopped(Context::background()));
  EXPECT_TRUE(seen());  // under the lock: a task of the service may still be starting a run
  EXPECT_FALSE(server.requests(poll).empty()) << "pairings were approved meanwhile";
  svc.reset();  // joins every task the service started
}

}  // namespace
}  // namespace qm::apptest
