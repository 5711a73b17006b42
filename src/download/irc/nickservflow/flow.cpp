#include "download/irc/nickservflow/flow.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "config/irc_word.h"
#include "download/irc/email_address.h"

namespace qm::nickservflow {
namespace {

using config::IRCConfig;
using config::IRCNetwork;

constexpr std::size_t kMaxEmailBytes = 128;

// REGISTER carries the address as its last word: white space or a control character inside would split it.
bool validRegistrationEmail(std::string_view email) {
  return config::serviceWordFault(email, kMaxEmailBytes) == config::WordFault::None &&
         download::isBareEmailAddress(email);
}

// Answers a save that finds nothing to change: nothing is written.
constexpr Sentinel ErrUnchanged{"unchanged"};

// Every save changes only this request's network (host and nick) as it is stored at the moment of the save,
// so a network, nick or folder that a job or a dialog stored meanwhile stays, and switches automatic
// registration off. A refusal by change, or gone when the network is no longer there, is returned as it is;
// a failure to store is wrapped by what.
Status saveNetwork(Settings& settings, const Request& req, const std::function<Status(IRCNetwork&)>& change,
                   std::string_view what,
                   std::string_view gone = "network identity changed; reopen IRC settings") {
  std::optional<Error> refused;
  auto st = settings.EditIRC([&](IRCConfig& irc) -> Status {
    int i = findNetwork(irc, req.Host, req.Nick);
    Status changed = i < 0 ? fail(std::string(gone)) : change(irc.Networks[static_cast<std::size_t>(i)]);
    if (!changed) {
      refused = changed.error();
      return changed;
    }
    irc.AutoRegister = false;
    return ok();
  });
  if (refused) return fail(*refused);
  if (!st) return fail(Error::wrap(st.error(), what));
  return ok();
}

// A registration whose REGISTER never left: the credentials saved for it are put back to what they were, as
// long as they are still the ones saved (a change made elsewhere meanwhile wins). NickServ never saw them, so
// no e-mail will come and the network must not wait for one.
Status undoUnsentRegistration(Settings& settings, const Request& req, const IRCNetwork& before,
                              const std::string& savedPassword) {
  auto st = settings.EditIRC([&](IRCConfig& irc) -> Status {
    int i = findNetwork(irc, req.Host, req.Nick);
    if (i < 0) return fail(ErrUnchanged);
    IRCNetwork& net = irc.Networks[static_cast<std::size_t>(i)];
    if (!net.NickServ.RegistrationPending || net.NickServ.Password != savedPassword)
      return fail(ErrUnchanged);
    irc.AutoRegister = false;
    net.RegistrationEmail = before.RegistrationEmail;
    net.NickServ = before.NickServ;
    return ok();
  });
  if (!st && is(st.error(), ErrUnchanged)) return ok();
  return st;
}

// before: for a registration that saved new credentials, the network as it was; they are undone when the
// exchange fails before the command went out.
qm::Result<Result> exchange(const Context& ctx, Settings& settings, const ManualFunc& manual,
                            const Request& req, const IRCNetwork& net, const IRCNetwork* before = nullptr) {
  // Only a password stored by hand can be one that NickServ cannot receive (the flow makes its own): saying
  // so here is clearer than the exchange's refusal of its configuration, and nothing of it is sent.
  if (auto fault = config::nickServPasswordFault(net.NickServ.Password); fault != config::WordFault::None)
    return fail(
        fmt::format("the saved NickServ password {}, which NickServ cannot receive; reset and start "
                    "registration again",
                    config::describeWordFault(fault)));
  std::string code = trim(req.Code);
  // The exchange reports "sent" once the command is written; without it NickServ has seen nothing.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  download::NickServRequest nreq{
      .Host = net.Host,
      .Port = net.Port,
      .Nick = net.Nick,
      .Password = net.NickServ.Password,
      .Email = trim(req.Email),
      .Code = code,
      .Action = req.Action == "verify" ? (code.empty() ? "verify" : "confirm") : "register",
      .OnProgress =
          [sent, forward = req.OnProgress](const download::NickServProgress& p) {
            if (p.Kind == "sent") *sent = true;
            if (forward) forward(p);
          },
  };
  download::NickServOutcome out = manual ? manual(ctx, nreq) : download::ManualNickServ(ctx, nreq);
  if (out.err) {
    if (before && !*sent && !out.pending) {
      if (auto st = undoUnsentRegistration(settings, req, *before, nreq.Password); !st)
        return fail(Error::wrapText(*out.err, fmt::format("{}; undo pending NickServ credentials: {}",
                                                          out.err->text(), st.error().text())));
    }
    return fail(*out.err);
  }
  if (out.identified) {
    // Checked again on what is stored now: the user may have changed the network while NickServ was
    // answering, and that change wins.
    auto st = saveNetwork(
        settings, req,
        [&](IRCNetwork& stored) -> Status {
          config::IRCNickServ& ns = stored.NickServ;
          if (!ns.RegistrationPending || ns.Password != nreq.Password)
            return fail("network credentials changed during NickServ verification; reopen settings");
          ns.RegistrationPending = false;
          ns.RequiresRegistration = false;
          ns.Enabled = true;
          ns.Command = "IDENTIFY";
          return ok();
        },
        "save verified NickServ identity: %w",
        "network credentials changed during NickServ verification; reopen settings");
    if (!st) return fail(st.error());
    return Result{.Identified = true};
  }
  if (out.pending) return Result{.Pending = true};
  return fail("NickServ did not confirm registration; check its notices and verify the saved nick");
}

}  // namespace

int findNetwork(const IRCConfig& irc, std::string_view host, std::string_view nick) {
  for (std::size_t i = 0; i < irc.Networks.size(); ++i) {
    const IRCNetwork& n = irc.Networks[i];
    if (equalFold(trimSpace(n.Host), trimSpace(host)) && equalFold(trimSpace(n.Nick), trimSpace(nick)))
      return static_cast<int>(i);
  }
  return -1;
}

qm::Result<Result> Run(const Context& ctx, Settings& settings, const ManualFunc& manual, const Request& req) {
  if (trimSpace(req.Host).empty() || trimSpace(req.Nick).empty())
    return fail("select and save an IRC network and nick first");
  IRCConfig irc = settings.IRCConfig();
  int index = findNetwork(irc, req.Host, req.Nick);
  if (index < 0) return fail("network identity changed; reopen IRC settings");
  IRCNetwork& net = irc.Networks[index];
  config::IRCNickServ& ns = net.NickServ;
  const std::string& action = req.Action;
  // A change is made to the copy the flow goes on with and to the network as stored at the save.
  auto change = [&](const std::function<void(IRCNetwork&)>& set, std::string_view what) -> Status {
    set(net);
    return saveNetwork(
        settings, req,
        [&](IRCNetwork& stored) -> Status {
          set(stored);
          return ok();
        },
        what);
  };

  if (action == "reset") {
    if (ns.RegistrationPending) {
      auto st = change(
          [](IRCNetwork& n) {
            n.NickServ.Password.clear();
            n.NickServ.Enabled = false;
            n.NickServ.RegistrationPending = false;
            n.NickServ.RequiresRegistration = true;
          },
          "save NickServ reset: %w");
      if (!st) return fail(st.error());
    }
    return Result{.Reset = true};
  }
  if (action == "unregistered") {
    if (!ns.RequiresRegistration || ns.RegistrationPending)
      return fail("registration is not available to skip");
    auto st = change(
        [](IRCNetwork& n) {
          n.NickServ.RequiresRegistration = false;
          n.NickServ.Enabled = false;
          n.NickServ.Password.clear();
        },
        "save unregistered identity: %w");
    if (!st) return fail(st.error());
    return Result{.Unregistered = true};
  }
  if (action == "verify") {
    if (!net.TLS) return fail("NickServ verification requires TLS");
    if (!ns.RegistrationPending || ns.Password.empty())
      return fail("no pending NickServ registration to verify");
    return exchange(ctx, settings, manual, req, net);
  }
  if (action != "register" && action != "retry") return fail("unsupported NickServ action");

  if (!net.TLS) return fail("NickServ registration requires TLS");
  if (!req.RulesAcknowledged) return fail("confirm that the IRC network permits this registration");
  std::string email = trim(req.Email);
  if (!validRegistrationEmail(email)) return fail("enter a valid registration email address");
  std::optional<IRCNetwork> before;
  if (action == "register") {
    const std::string started =
        "registration already started; verify or explicitly retry with the saved credentials";
    if (ns.RegistrationPending || !ns.Password.empty()) return fail(started);
    auto password = NewNickServPassword();
    if (!password) return fail(Error::wrap(password.error(), "generate NickServ password: %w"));
    before = net;
    auto pend = [&](IRCNetwork& n) {
      n.RegistrationEmail = email;
      n.NickServ.Password = *password;
      n.NickServ.Enabled = false;
      n.NickServ.RegistrationPending = true;
      n.NickServ.RequiresRegistration = true;
    };
    pend(net);
    // Checked again on what is stored: a registration started elsewhere meanwhile is not overwritten.
    auto st = saveNetwork(
        settings, req,
        [&](IRCNetwork& stored) -> Status {
          if (stored.NickServ.RegistrationPending || !stored.NickServ.Password.empty()) return fail(started);
          pend(stored);
          return ok();
        },
        "save pending NickServ credentials: %w");
    if (!st) return fail(st.error());
  } else {
    if (!ns.RegistrationPending || ns.Password.empty())
      return fail("no saved pending credentials; reset and start registration");
    if (email != net.RegistrationEmail) {
      auto st =
          change([&](IRCNetwork& n) { n.RegistrationEmail = email; }, "save NickServ registration email: %w");
      if (!st) return fail(st.error());
    }
  }
  return exchange(ctx, settings, manual, req, net, before ? &*before : nullptr);
}

}  // namespace qm::nickservflow
