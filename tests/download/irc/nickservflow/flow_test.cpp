// The NickServ registration flow over settings kept in memory and a scripted exchange: which actions the
// stored state allows, what is saved before and after the exchange, and which network an action touches.
#include <gtest/gtest.h>

#include "download/irc/nickservflow/flow.h"

namespace qm::nickservflow {
namespace {

using config::IRCConfig;
using config::IRCNetwork;
using download::NickServOutcome;
using download::NickServRequest;

struct Save {
  std::string downloadDir;
  IRCConfig irc;
  bool autoRegister;
  std::string registrationEmail;
};

// The stored settings sit in a public field, so tests edit or inspect them directly without
// triggering the hook. Only calls through the interface run it, which keeps read counts tied to
// what the flow does.
class MemorySettings : public Settings {
 public:
  // The type is written with its namespace because the method IRCConfig below hides the plain name
  // inside this class.
  config::IRCConfig stored;
  std::vector<Save> saves;
  // Stays set until a test clears it, so one assignment makes every later save fail, also across a
  // repeated SetUp.
  std::optional<Error> saveError;
  std::function<void(config::IRCConfig&)> beforeRead;  // a change made elsewhere, applied at the next read

  std::string DownloadDir() const override { return "/dl"; }
  config::IRCConfig IRCConfig() const override {
    // The hook writes to the stored value itself, not to the returned copy, so its change lasts
    // even if the save that follows is refused. The cast drops const on a fixture member that is
    // not const, which makes the write valid.
    if (beforeRead) beforeRead(const_cast<MemorySettings*>(this)->stored);
    return stored;
  }
  // The edit meets what is stored at the save, after any change made elsewhere.
  Status EditIRC(const std::function<Status(config::IRCConfig&)>& edit) override {
    // Comes before the read and the edit: a failing save neither advances a hook's read count nor
    // lets the edit give its own refusal.
    if (saveError) return fail(*saveError);
    // This counts as a read. A register that is identified therefore reads three times: once by
    // the flow, once for the pending save and once for the final one.
    config::IRCConfig next = IRCConfig();
    // The edit works on a copy, so a refusal leaves the stored value as read and records no save.
    // The edit's error goes back as it is.
    if (auto st = edit(next); !st) return st;
    saves.push_back({DownloadDir(), next, next.AutoRegister, next.RegistrationEmail});
    stored = next;
    return ok();
  }
};

// Yields a network that still has to register: registration required, nothing pending, no
// password. Both "register" and "unregistered" are allowed from this state, while "verify" and
// "retry" are not.
IRCNetwork network(std::string nick, bool tls = true) {
  IRCNetwork n;
  n.Name = "Test";
  n.Host = "irc.test";
  n.Port = 6697;
  n.TLS = tls;
  n.Nick = std::move(nick);
  n.NickServ.RequiresRegistration = true;
  return n;
}

class FlowTest : public ::testing::Test {
 public:  // the rows of a table set the fixture up
  MemorySettings settings;
  std::vector<NickServRequest> calls;
  NickServOutcome answer{.identified = true, .pending = false, .err = std::nullopt};
  // The steps the scripted exchange reports before it answers.
  std::vector<std::string> steps;
  // What the stored settings held when the exchange began.
  std::vector<IRCConfig> storedAtExchange;

  // Tests with tables call this again for each row. It does not touch saves, calls, steps, answer,
  // saveError or beforeRead, so a test that counts saves per row has to clear them itself.
  void SetUp() override {
    settings.stored.RegistrationEmail = "global@example.org";
    settings.stored.Networks = {network("quilluser")};
  }
  // The returned function reads steps and answer when it is called, not when it is made, so a test
  // may change them up to the moment it runs the flow.
  ManualFunc manual() {
    return [this](const Context&, const NickServRequest& r) {
      calls.push_back(r);
      // Reads the field directly; going through IRCConfig() would run the hook and shift the read
      // numbers that tests rely on.
      storedAtExchange.push_back(settings.stored);
      for (const std::string& kind : steps) r.report({.Kind = kind, .Message = "", .WaitSeconds = 0});
      return answer;
    };
  }
  // The defaults form a valid request for the network SetUp stores. The blanks around the e-mail
  // are deliberate: the flow has to trim them before it checks, stores or sends the address.
  Request req(std::string action, std::string nick = "quilluser") {
    return Request{.Host = "irc.test",
                   .Nick = std::move(nick),
                   .Action = std::move(action),
                   .Email = "  quill@example.org ",
                   .Code = "",
                   .RulesAcknowledged = true,
                   .OnProgress = nullptr};
  }
  // Inside this namespace the plain name Result is the flow's own outcome type, so the wrapper
  // that carries either a value or an error needs its qm:: prefix.
  qm::Result<Result> run(const Request& r) {
    return nickservflow::Run(Context::background(), settings, manual(), r);
  }
  // The reference points into the stored vector. Adding a network or completing a save can
  // invalidate it, so call this afresh rather than keeping the result.
  config::IRCNickServ& ns(int i = 0) { return settings.stored.Networks[i].NickServ; }
  // Leaves RequiresRegistration and Enabled as they were. The e-mail equals the one req() carries
  // once trimmed, so a test that wants a retry to store a new address must make the two differ.
  void makePending(int i = 0) {
    ns(i).RegistrationPending = true;
    ns(i).Password = "saved-password";
    settings.stored.Networks[i].RegistrationEmail = "quill@example.org";
  }
};

TEST_F(FlowTest, RefusalsSaveNothingAndNeverReachNickServ) {
  // Each row spoils one part of a request that would otherwise pass, mostly starting from
  // "register". The over-long address is 117 letters plus the 12 bytes of "@example.org", 129 in
  // all.
  struct Row {
    const char* name;
    std::function<void(FlowTest&, Request&)> setup;
    const char* want;
  } rows[] = {
      {"no host", [](auto&, auto& r) { r.Host = " "; }, "select and save an IRC network and nick first"},
      {"no nick", [](auto&, auto& r) { r.Nick = ""; }, "select and save an IRC network and nick first"},
      {"nick differs", [](auto&, auto& r) { r.Nick = "other"; },
       "network identity changed; reopen IRC settings"},
      {"host unknown", [](auto&, auto& r) { r.Host = "irc.other"; },
       "network identity changed; reopen IRC settings"},
      {"register without TLS, bad e-mail too",
       [](auto& t, auto& r) {
         // Two faults at once pin the order of the checks: the missing TLS is reported, not the
         // bad address.
         t.settings.stored.Networks[0].TLS = false;
         r.Email = "bad";
       },
       "NickServ registration requires TLS"},
      {"rules not confirmed", [](auto&, auto& r) { r.RulesAcknowledged = false; },
       "confirm that the IRC network permits this registration"},
      {"display-name e-mail", [](auto&, auto& r) { r.Email = "Quill <quill@example.org>"; },
       "enter a valid registration email address"},
      {"e-mail of 129 bytes", [](auto&, auto& r) { r.Email = std::string(117, 'q') + "@example.org"; },
       "enter a valid registration email address"},
      {"e-mail with inner blank", [](auto&, auto& r) { r.Email = "quill @example.org"; },
       "enter a valid registration email address"},
      // Allowed in an address's letters, but REGISTER would not carry them as one word.
      {"e-mail with a no-break space", [](auto&, auto& r) { r.Email = "quill\u00a0x@example.org"; },
       "enter a valid registration email address"},
      {"e-mail with a control character", [](auto&, auto& r) { r.Email = "quill\u0090x@example.org"; },
       "enter a valid registration email address"},
      // Only stored by hand: a pending password that NickServ would read as two words is never sent.
      {"verify with a password holding a blank",
       [](auto& t, auto& r) {
         t.makePending();
         t.ns().Password = "alpha beta";
         r.Action = "verify";
       },
       "the saved NickServ password contains a blank or other white space, which NickServ cannot receive; "
       "reset and start registration again"},
      {"retry with a password holding a control character",
       [](auto& t, auto& r) {
         t.makePending();
         t.ns().Password = "alpha\x01";
         r.Action = "retry";
       },
       "the saved NickServ password contains a control character, which NickServ cannot receive; reset and "
       "start registration again"},
      {"register again", [](auto& t, auto&) { t.makePending(); },
       "registration already started; verify or explicitly retry with the saved credentials"},
      {"register with a saved password", [](auto& t, auto&) { t.ns().Password = "x"; },
       "registration already started; verify or explicitly retry with the saved credentials"},
      {"retry without pending", [](auto&, auto& r) { r.Action = "retry"; },
       "no saved pending credentials; reset and start registration"},
      {"verify without TLS",
       [](auto& t, auto& r) {
         // With credentials pending, the missing TLS is the one thing left that can refuse this
         // request.
         t.makePending();
         t.settings.stored.Networks[0].TLS = false;
         r.Action = "verify";
       },
       "NickServ verification requires TLS"},
      {"verify without password",
       [](auto& t, auto& r) {
         // The pending flag alone is not enough to verify; a password must be stored with it.
         t.ns().RegistrationPending = true;
         r.Action = "verify";
       },
       "no pending NickServ registration to verify"},
      {"skip when not required",
       [](auto& t, auto& r) {
         t.ns().RequiresRegistration = false;
         r.Action = "unregistered";
       },
       "registration is not available to skip"},
      {"skip while pending",
       [](auto& t, auto& r) {
         // RequiresRegistration is still true here, so the refusal comes from the registration
         // already begun.
         t.makePending();
         r.Action = "unregistered";
       },
       "registration is not available to skip"},
      {"action in other case", [](auto&, auto& r) { r.Action = "Register"; }, "unsupported NickServ action"},
  };
  for (auto& row : rows) {
    SetUp();
    auto r = req("register");
    row.setup(*this, r);
    // Taken after the row's setup, so that the row's own edits do not count as changes made by the
    // flow.
    IRCConfig before = settings.stored;
    auto res = run(r);
    ASSERT_FALSE(res) << row.name;
    EXPECT_EQ(res.error().text(), row.want) << row.name;
    EXPECT_EQ(settings.stored, before) << row.name;
  }
  // Checked once after the loop: SetUp clears neither list, so a save or an exchange in any row
  // would still show here.
  EXPECT_TRUE(settings.saves.empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(FlowTest, RegisterSavesCredentialsBeforeNickServThenTheIdentifiedState) {
  auto res = run(req("register"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(res->Identified && !res->Pending && !res->Reset && !res->Unregistered);

  ASSERT_EQ(calls.size(), 1u);
  const NickServRequest& sent = calls[0];
  EXPECT_EQ(sent.Action, "register");
  EXPECT_EQ(sent.Host, "irc.test");
  EXPECT_EQ(sent.Port, 6697);
  EXPECT_EQ(sent.Email, "quill@example.org");
  // The request carries no password, so the flow has made this one itself.
  EXPECT_EQ(sent.Password.size(), 18u);
  // Stored, pending, before NickServ saw them.
  const IRCNetwork& atExchange = storedAtExchange[0].Networks[0];
  EXPECT_EQ(atExchange.NickServ.Password, sent.Password);
  EXPECT_TRUE(atExchange.NickServ.RegistrationPending && atExchange.NickServ.RequiresRegistration);
  // The network must not identify with a password NickServ has not confirmed, so Enabled turns
  // true only with the second save.
  EXPECT_FALSE(atExchange.NickServ.Enabled);
  EXPECT_EQ(atExchange.RegistrationEmail, "quill@example.org");

  const IRCNetwork& done = settings.stored.Networks[0];
  EXPECT_FALSE(done.NickServ.RegistrationPending || done.NickServ.RequiresRegistration);
  EXPECT_TRUE(done.NickServ.Enabled);
  EXPECT_EQ(done.NickServ.Command, "IDENTIFY");
  EXPECT_EQ(done.NickServ.Password, sent.Password);
  // One save for the pending credentials, one for the identified state.
  ASSERT_EQ(settings.saves.size(), 2u);
  for (const Save& s : settings.saves) {
    EXPECT_EQ(s.downloadDir, "/dl");
    EXPECT_FALSE(s.autoRegister);
    // The address went to the network's own field; the global one keeps the value from SetUp.
    EXPECT_EQ(s.registrationEmail, "global@example.org");
  }
}

// Three exchanges run on the same stored state without a new SetUp, so each starts from what the
// previous one left behind.
TEST_F(FlowTest, PendingAndFailedExchangesKeepTheSavedCredentials) {
  answer = {.identified = false, .pending = true, .err = std::nullopt};
  auto res = run(req("register"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(res->Pending && !res->Identified);
  EXPECT_EQ(settings.saves.size(), 1u) << "only the pending credentials";
  std::string password = ns().Password;

  answer = {.identified = false, .pending = true, .err = Error("NickServ rejected the request. Notice: x")};
  auto r = req("retry");
  r.Email = "new@example.org";
  res = run(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "NickServ rejected the request. Notice: x") << "unchanged";
  EXPECT_EQ(calls.back().Password, password) << "a retry sends the saved password";
  EXPECT_EQ(settings.stored.Networks[0].RegistrationEmail, "new@example.org") << "saved before the exchange";
  EXPECT_TRUE(ns().RegistrationPending);
  EXPECT_EQ(ns().Password, password);

  // No error, yet neither identified nor pending: the flow must not take this for success and
  // supplies its own message.
  answer = {.identified = false, .pending = false, .err = std::nullopt};
  res = run(req("verify"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "NickServ did not confirm registration; check its notices and verify the saved nick");
  // One save by register and one for the retry's new e-mail. The verify request carries a
  // different address from the stored one, yet adds no save.
  EXPECT_EQ(settings.saves.size(), 2u);
}

// NickServ saw nothing when the exchange failed before "sent" (no connection, no handshake): the saved
// credentials are undone, so nothing waits for a mail that will never come. Once REGISTER went out they stay.
TEST_F(FlowTest, ARegistrationThatNeverReachedNickServIsUndone) {
  const Error refused("secure IRC connection failed: dial 127.0.0.1:9: connection refused");
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    bool undone;
  } rows[] = {
      {"no connection", {"connecting"}, true},
      {"handshake cut", {"connecting", "connected"}, true},
      {"cut after REGISTER", {"connecting", "connected", "ready", "sent"}, false},
  };
  for (const Row& row : rows) {
    SetUp();
    settings.saves.clear();
    // Register overwrites this address with the requested one, so the undo must bring back the
    // earlier value and not merely clear the credentials.
    settings.stored.Networks[0].RegistrationEmail = "earlier@example.org";
    const IRCConfig before = settings.stored;
    steps = row.steps;
    answer = {.identified = false, .pending = false, .err = refused};
    std::vector<std::string> seen;
    auto r = req("register");
    r.OnProgress = [&](const download::NickServProgress& p) { seen.push_back(p.Kind); };
    auto res = run(r);
    ASSERT_FALSE(res) << row.name;
    EXPECT_EQ(res.error().text(), refused.text()) << row.name;
    // The flow has to watch for "sent" to decide about the undo, and must still pass each step on
    // in order.
    EXPECT_EQ(seen, row.steps) << row.name << ": every step reaches the caller";
    if (row.undone) {
      EXPECT_EQ(settings.stored, before) << row.name;
      // The undo is itself a save, hence two records although the state ends where it began.
      EXPECT_EQ(settings.saves.size(), 2u) << row.name << ": saved pending, then undone";
    } else {
      EXPECT_TRUE(ns().RegistrationPending) << row.name;
      EXPECT_EQ(ns().Password, calls.back().Password) << row.name;
      EXPECT_EQ(settings.saves.size(), 1u) << row.name;
    }
  }

  // A retry keeps its credentials whatever happened: they were pending before it.
  SetUp();
  makePending();
  // The same step without "sent" undoes a register in the table above; here the action makes the
  // difference.
  steps = {"connecting"};
  answer = {.identified = false, .pending = false, .err = refused};
  ASSERT_FALSE(run(req("retry")));
  EXPECT_TRUE(ns().RegistrationPending);
  EXPECT_EQ(ns().Password, "saved-password");
}

// Every save changes only the flow's network as stored at that moment: a network a job stored and a nick the
// user changed on another network while the flow ran both stay, whichever save comes after them.
TEST_F(FlowTest, SavesKeepWhatWasStoredMeanwhile) {
  for (const char* action : {"register", "reset", "unregistered"}) {
    SCOPED_TRACE(action);
    SetUp();
    settings.saves.clear();
    settings.stored.Networks.push_back(network("bob"));
    settings.stored.Networks[1].Host = "irc.other";
    // A reset with nothing pending saves nothing, so the second read that triggers the change
    // would never come.
    if (std::string(action) == "reset") makePending();
    int reads = 0;
    settings.beforeRead = [&](IRCConfig& c) {
      // Read 1 is the flow's own, read 2 belongs to its first save. Register then saves once more
      // at read 3, and the change must survive that as well.
      if (++reads != 2) return;  // after the flow's own read
      c.Networks[1].Nick = "bob2";
      c.Networks.push_back(network("fromjob"));
      c.Networks.back().Host = "irc.job";
    };
    ASSERT_TRUE(run(req(action)));
    ASSERT_FALSE(settings.saves.empty());
    ASSERT_EQ(settings.stored.Networks.size(), 3u);
    EXPECT_EQ(settings.stored.Networks[1].Nick, "bob2");
    EXPECT_EQ(settings.stored.Networks[2].Host, "irc.job");
  }
  // The hook refers to a counter that ended with the loop body, so it must be gone before anything
  // reads the settings again.
  settings.beforeRead = nullptr;
  // The identity confirmed by NickServ is saved on what is stored then, too.
  SetUp();
  makePending();
  int reads = 0;
  settings.beforeRead = [&](IRCConfig& c) {
    // Verify saves nothing before the exchange, so read 2 is already the save of the confirmed
    // identity.
    if (++reads == 2) c.Networks.push_back(network("fromjob"));
  };
  auto res = run(req("verify"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(res->Identified);
  ASSERT_EQ(settings.stored.Networks.size(), 2u);
  EXPECT_FALSE(ns().RegistrationPending);
  settings.beforeRead = nullptr;
}

TEST_F(FlowTest, UndoLeavesAChangeMadeMeanwhileAndReportsItsOwnFailure) {
  answer = {.identified = false, .pending = false, .err = Error("IRC registration handshake failed: EOF")};
  // The user reset the registration while the exchange ran: the undo finds other credentials and saves
  // nothing.
  int reads = 0;  // the flow's own read, the save of the pending credentials, then the undo
  settings.beforeRead = [&](IRCConfig& c) {
    // Only the password changes and the pending flag stays set, so the undo has to compare the
    // credentials and not just the flag.
    if (++reads == 3) c.Networks[0].NickServ.Password = "typed-by-user";
  };
  ASSERT_FALSE(run(req("register")));
  EXPECT_EQ(ns().Password, "typed-by-user");
  EXPECT_EQ(settings.saves.size(), 1u);

  SetUp();
  settings.beforeRead = nullptr;
  answer.err = Error("IRC registration handshake failed: EOF");
  // The failure is switched on during the exchange: the pending save has passed by then, and the
  // undo is the first save to meet it. No step is reported, so the flow counts NickServ as never
  // reached.
  ManualFunc failSecondSave = [&](const Context&, const NickServRequest&) {
    settings.saveError = Error("disk full");
    return answer;
  };
  auto res = nickservflow::Run(Context::background(), settings, failSecondSave, req("register"));
  ASSERT_FALSE(res);
  // The exchange's error comes first and the failed undo is appended, so the original cause is not
  // lost.
  EXPECT_EQ(res.error().text(),
            "IRC registration handshake failed: EOF; undo pending NickServ credentials: disk full");
  EXPECT_TRUE(ns().RegistrationPending) << "what could not be undone stays as saved";
}

TEST_F(FlowTest, VerifySendsConfirmWithACodeAndIdentifyWithout) {
  makePending();
  auto r = req("verify");
  r.Code = "  ab12cd ";
  ASSERT_TRUE(run(r));
  EXPECT_EQ(calls[0].Action, "confirm");
  EXPECT_EQ(calls[0].Code, "ab12cd");
  // The first verify succeeded and cleared the pending state, without which a second one would be
  // refused.
  makePending();
  ASSERT_TRUE(run(req("verify")));
  EXPECT_EQ(calls[1].Action, "verify");
  EXPECT_EQ(calls[1].Password, "saved-password");
}

// Networks that share a host are told apart by their nick, as the NickServ dialog tells them apart: each
// action works on its own network and the identified re-check finds the same one.
TEST_F(FlowTest, NetworksOnOneHostAreToldApartByNick) {
  settings.stored.Networks.push_back(network("second"));
  // Host and nick are matched without regard to case, and the host without its outer blanks:
  // "irc.test" with "SECOND" finds this network. The request sent on then carries the nick as
  // stored, "second".
  settings.stored.Networks[1].Host = " IRC.Test ";
  auto res = run(req("register", "SECOND"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(res->Identified);
  EXPECT_TRUE(ns(1).Enabled);
  EXPECT_FALSE(ns(0).Enabled || ns(0).RegistrationPending) << "the first network is untouched";
  EXPECT_TRUE(ns(0).Password.empty());
  EXPECT_EQ(calls[0].Nick, "second");

  // Two networks with the same host and nick: the first one decides.
  settings.stored.Networks.push_back(network("quilluser"));
  // Only the third network is pending, but the first has the same host and nick. The flow stops at
  // the first match and does not search on for a pending one.
  makePending(2);
  res = run(req("verify"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "no pending NickServ registration to verify");
}

TEST_F(FlowTest, IdentifiedAfterTheNetworkChangedMeanwhileSavesNothing) {
  makePending();
  struct Change {
    const char* name;
    std::function<void(IRCConfig&)> edit;
  } changes[] = {
      {"password changed", [](IRCConfig& c) { c.Networks[0].NickServ.Password = "typed-by-user"; }},
      {"nick changed", [](IRCConfig& c) { c.Networks[0].Nick = "renamed"; }},
      {"registration reset", [](IRCConfig& c) { c.Networks[0].NickServ.RegistrationPending = false; }},
  };
  for (auto& change : changes) {
    // The previous row's change was written to the stored settings and remains there, so password,
    // flag and nick are put back before each run.
    makePending();
    settings.stored.Networks[0].Nick = "quilluser";
    int reads = 0;
    settings.beforeRead = [&](IRCConfig& c) {
      // Read 2 is the save after NickServ has confirmed. The edit refuses there, and its message
      // arrives without the prefix that a failed write gets.
      if (++reads == 2) change.edit(c);
    };
    auto res = run(req("verify"));
    ASSERT_FALSE(res) << change.name;
    EXPECT_EQ(res.error().text(), "network credentials changed during NickServ verification; reopen settings")
        << change.name;
  }
  EXPECT_TRUE(settings.saves.empty());
}

TEST_F(FlowTest, ResetAndSkip) {
  auto res = run(req("reset"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Reset);
  EXPECT_TRUE(settings.saves.empty()) << "nothing pending: nothing to save";

  makePending();
  // Set by hand so the check below shows that reset really turns it off.
  ns().Enabled = true;
  res = run(req("reset"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Reset);
  EXPECT_FALSE(ns().RegistrationPending || ns().Enabled);
  // Reset leaves the requirement in place, which is what allows the "unregistered" action that
  // follows.
  EXPECT_TRUE(ns().RequiresRegistration);
  EXPECT_TRUE(ns().Password.empty());

  res = run(req("unregistered"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Unregistered);
  EXPECT_FALSE(ns().RequiresRegistration || ns().Enabled || ns().RegistrationPending);
  EXPECT_EQ(settings.saves.size(), 2u);
  EXPECT_TRUE(calls.empty());
}

TEST_F(FlowTest, SaveFailuresAreWrapped) {
  // Set once for all rows, since SetUp does not clear it. The prefix in each expected text tells
  // which save failed.
  settings.saveError = Error("disk full");
  struct Row {
    const char* action;
    std::function<void(FlowTest&)> setup;
    const char* want;
  } rows[] = {
      {"register", [](FlowTest&) {}, "save pending NickServ credentials: disk full"},
      {"reset", [](FlowTest& t) { t.makePending(); }, "save NickServ reset: disk full"},
      {"unregistered", [](FlowTest&) {}, "save unregistered identity: disk full"},
      {"verify", [](FlowTest& t) { t.makePending(); }, "save verified NickServ identity: disk full"},
      {"retry",
       [](FlowTest& t) {
         t.makePending();
         // Differs from the address in the request, so the retry has a new one to save and runs
         // into the failure before the exchange.
         t.settings.stored.Networks[0].RegistrationEmail = "old@example.org";
       },
       "save NickServ registration email: disk full"},
  };
  for (auto& row : rows) {
    SetUp();
    row.setup(*this);
    auto res = run(req(row.action));
    ASSERT_FALSE(res) << row.action;
    EXPECT_EQ(res.error().text(), row.want);
  }
}

}  // namespace
}  // namespace qm::nickservflow
