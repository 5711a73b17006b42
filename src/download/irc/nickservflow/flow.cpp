#include "download/irc/nickservflow/flow.h"

#include "base/text.h"
#include "download/irc/email_address.h"

namespace qm::nickservflow {
namespace {

using config::IRCConfig;
using config::IRCNetwork;

constexpr std::size_t kMaxEmailBytes = 128;

bool validRegistrationEmail(std::string_view email) {
  return email.size() <= kMaxEmailBytes && email.find_first_of(" \t\r\n") == std::string_view::npos &&
         download::isBareEmailAddress(email);
}

// Every save keeps the download folder, switches automatic registration off and keeps the IRC-level
// registration e-mail of the copy.
Status save(Settings& settings, const IRCConfig& irc) {
  return settings.UpdateLocalSettings(settings.DownloadDir(), irc, false, irc.RegistrationEmail);
}

Status saveAs(Settings& settings, const IRCConfig& irc, std::string_view what) {
  if (auto st = save(settings, irc); !st) return fail(Error::wrap(st.error(), what));
  return ok();
}

qm::Result<Result> exchange(const Context& ctx, Settings& settings, const ManualFunc& manual,
                            const Request& req, const IRCNetwork& net) {
  std::string code = trim(req.Code);
  download::NickServRequest nreq{
      .Host = net.Host,
      .Port = net.Port,
      .Nick = net.Nick,
      .Password = net.NickServ.Password,
      .Email = trim(req.Email),
      .Code = code,
      .Action = req.Action == "verify" ? (code.empty() ? "verify" : "confirm") : "register",
      .OnProgress = req.OnProgress,
  };
  download::NickServOutcome out = manual ? manual(ctx, nreq) : download::ManualNickServ(ctx, nreq);
  if (out.err) return fail(*out.err);
  if (out.identified) {
    // Re-read: the user may have changed the network while NickServ was answering, and that change wins.
    IRCConfig fresh = settings.IRCConfig();
    int i = findNetwork(fresh, req.Host, req.Nick);
    if (i < 0 || !fresh.Networks[i].NickServ.RegistrationPending ||
        fresh.Networks[i].NickServ.Password != nreq.Password)
      return fail("network credentials changed during NickServ verification; reopen settings");
    config::IRCNickServ& ns = fresh.Networks[i].NickServ;
    ns.RegistrationPending = false;
    ns.RequiresRegistration = false;
    ns.Enabled = true;
    ns.Command = "IDENTIFY";
    if (auto st = saveAs(settings, fresh, "save verified NickServ identity: %w"); !st)
      return fail(st.error());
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

  if (action == "reset") {
    if (ns.RegistrationPending) {
      ns.Password.clear();
      ns.Enabled = false;
      ns.RegistrationPending = false;
      ns.RequiresRegistration = true;
      if (auto st = saveAs(settings, irc, "save NickServ reset: %w"); !st) return fail(st.error());
    }
    return Result{.Reset = true};
  }
  if (action == "unregistered") {
    if (!ns.RequiresRegistration || ns.RegistrationPending)
      return fail("registration is not available to skip");
    ns.RequiresRegistration = false;
    ns.Enabled = false;
    ns.Password.clear();
    if (auto st = saveAs(settings, irc, "save unregistered identity: %w"); !st) return fail(st.error());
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
  if (action == "register") {
    if (ns.RegistrationPending || !ns.Password.empty())
      return fail("registration already started; verify or explicitly retry with the saved credentials");
    auto password = NewNickServPassword();
    if (!password) return fail(Error::wrap(password.error(), "generate NickServ password: %w"));
    net.RegistrationEmail = email;
    ns.Password = *password;
    ns.Enabled = false;
    ns.RegistrationPending = true;
    ns.RequiresRegistration = true;
    if (auto st = saveAs(settings, irc, "save pending NickServ credentials: %w"); !st)
      return fail(st.error());
  } else {
    if (!ns.RegistrationPending || ns.Password.empty())
      return fail("no saved pending credentials; reset and start registration");
    if (email != net.RegistrationEmail) {
      net.RegistrationEmail = email;
      if (auto st = saveAs(settings, irc, "save NickServ registration email: %w"); !st)
        return fail(st.error());
    }
  }
  return exchange(ctx, settings, manual, req, net);
}

}  // namespace qm::nickservflow
