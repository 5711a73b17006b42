/*
 * Runs InspIRCd and Anope services as linked child processes on configuration written for the
 * test, and fetches the confirmation codes the services mail out. The constructor does the whole
 * start: it picks ports, writes the files, starts the server, checks its listeners, then starts
 * the services and waits until their log reports the link. ok_ is set only at that point;
 * otherwise error_ tells which step failed. Logs and mail are files that are read afresh on each
 * call, so waiting for something means polling them.
 */
#include "support/inspircd_anope.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/ngircd.h"

namespace qm::testing {
namespace {

// Debian's NickServ settings with the test's registration mode and delay.
std::string nickServConf(const std::string& registration, const std::string& regDelay,
                         const std::string& nickRegDelay) {
  std::string conf = readTextFile("/etc/anope/nickserv.conf");
  // Rewrites the first live line of a setting and leaves the text as it is when there is none. The
  // leading tab in the search keeps "regdelay" from matching inside "nickregdelay".
  auto replaceSetting = [&](const std::string& key, const std::string& value) {
    // Settings are lines "<tab>key = value"; the first one that is not inside a comment is the live one.
    std::size_t pos = 0;
    while ((pos = conf.find("\t" + key + " = ", pos)) != std::string::npos) {
      // On the first line rfind finds nothing and returns npos; adding 1 wraps that to 0, the
      // start of the text.
      std::size_t lineStart = conf.rfind('\n', pos) + 1;
      std::size_t end = conf.find('\n', pos);
      // A '#' anywhere before the match makes the line a comment, and the search goes on from the
      // end of that line.
      if (conf.substr(lineStart, pos - lineStart).find('#') == std::string::npos) {
        conf.replace(pos, end - pos, "\t" + key + " = " + value);
        return;
      }
      pos = end;
    }
  };
  replaceSetting("regdelay", regDelay);
  // A mail the services failed to hand over may be asked for again at once.
  replaceSetting("resenddelay", "0s");
  replaceSetting("registration", "\"" + registration + "\"");
  // Commented out in the packaged file.
  if (auto pos = conf.find("\t#nickregdelay = "); pos != std::string::npos && !nickRegDelay.empty())
    conf.replace(pos, conf.find('\n', pos) - pos, "\tnickregdelay = " + nickRegDelay);
  return conf;
}

}  // namespace

InspircdAnope::InspircdAnope(Options options) : options_(std::move(options)) {
  if (readTextFile("/etc/anope/nickserv.conf").empty()) {
    error_ = "anope is not installed (packages inspircd anope)";
    return;
  }
  // TLS needs both files; with only one of them the server offers just the plain port.
  const bool tls = !options_.tlsCert.empty() && !options_.tlsKey.empty();
  const std::string& d = dir_.path();
  ::mkdir((d + "/data").c_str(), 0700);
  ::mkdir((d + "/logs").c_str(), 0700);
  dir_.write("motd", "test\n");
  // A port that was free a moment ago can be another test's server's by the time inspircd binds it (inspircd
  // then runs on without it): start again on fresh ports.
  for (int attempt = 0;; ++attempt) {
    // Picked anew in each round, and the files below are written again with them, because the
    // ports appear in both programs' configuration.
    port_ = freeTCPPort(address_);
    linkPort_ = freeTCPPort(address_);
    if (tls) tlsPort_ = freeTCPPort(address_);
    // The link block here and the uplink block in services.conf describe the same connection, so
    // server name, address, port and password must be changed in both together.
    std::string conf = fmt::format(
        "<server name=\"irc.test\" description=\"test\" network=\"TestNet\">\n"
        "<admin name=\"test\" nick=\"test\" email=\"test@localhost\">\n"
        "<bind address=\"{0}\" port=\"{1}\" type=\"clients\">\n"
        "<bind address=\"{0}\" port=\"{2}\" type=\"servers\">\n"
        "<connect allow=\"*\" timeout=\"60\" pingfreq=\"120\" hardsendq=\"262144\" softsendq=\"8192\" "
        "recvq=\"8192\" localmax=\"100\" globalmax=\"100\" useident=\"no\">\n"
        "<files motd=\"{3}/motd\">\n<pid file=\"{3}/inspircd.pid\">\n<dns server=\"127.0.0.1\" "
        "timeout=\"1\">\n"
        "<options casemapping=\"rfc1459\">\n<performance nouserdns=\"yes\">\n"
        "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" "
        "target=\"{3}/inspircd.log\">\n"
        // anope's protocol module refuses a server without hidechans.
        "<module name=\"spanningtree\">\n<module name=\"services_account\">\n<module name=\"sasl\">\n"
        "<module name=\"cap\">\n<module name=\"hidechans\">\n"
        "<link name=\"services.test\" ipaddr=\"{0}\" port=\"{2}\" allowmask=\"127.0.0.0/8\" "
        "sendpass=\"linkpass\" recvpass=\"linkpass\">\n"
        "<uline server=\"services.test\" silent=\"yes\">\n<sasl target=\"services.test\">\n",
        address_, port_, linkPort_, d);
    // The TLS listener comes in addition to the plain one, which resendMail still connects to.
    if (tls) {
      conf += fmt::format(
          "<module name=\"ssl_gnutls\">\n"
          "<sslprofile name=\"test\" provider=\"gnutls\" certfile=\"{}\" keyfile=\"{}\" hash=\"sha256\" "
          "requestclientcert=\"no\">\n"
          "<bind address=\"{}\" port=\"{}\" type=\"clients\" sslprofile=\"test\">\n",
          options_.tlsCert, options_.tlsKey, address_, tlsPort_);
    }
    std::string confPath = dir_.write("inspircd.conf", conf);
    // anope pipes each mail into the sendmail command; the stand-in appends it to a file of the test.
    auto mailBlock = [&]() -> std::string {
      if (options_.registration != "mail") return "mail { usemail = no }";
      // The script appends, so earlier mails stay in the file. It must be made executable before
      // the services can run it as their sendmail command.
      std::string script =
          dir_.write("sendmail.sh", fmt::format("#!/bin/sh\ncat >> '{}'\n", dir_.file("mail.txt")));
      ::chmod(script.c_str(), 0755);
      // Doubled braces come out as single ones, and the lone pair takes the script's path. The
      // registration text puts the code right after CONFIRM, where mailedCode looks for it.
      return fmt::format(
          "mail {{ usemail = yes; sendmailpath = \"{}\"; sendfrom = \"services@irc.test\"; delay = 0s; "
          "registration_subject = \"Nickname registration for %n\"; "
          "registration_message = \"Type /msg NickServ CONFIRM %c to complete registration.\"; "
          "reset_subject = \"reset\"; reset_message = \"CONFIRM %n %c\"; "
          "emailchange_subject = \"change\"; emailchange_message = \"CONFIRM %c\"; "
          "memo_subject = \"memo\"; memo_message = \"%t\" }}",
          script);
    };
    dir_.write("nickserv.conf",
               nickServConf(options_.registration, options_.regDelay, options_.nickRegDelay));
    // nickserv.conf is included by name from the same folder. The mail block is built as an
    // argument of this call, so the mail script exists before services.conf is written.
    dir_.write(
        "services.conf",
        fmt::format("define {{ name = \"services.host\"; value = \"services.test\" }}\n"
                    "uplink {{ host = \"{0}\"; ipv6 = no; ssl = no; port = {1}; password = \"linkpass\" }}\n"
                    "serverinfo {{ name = \"services.test\"; description = \"test services\"; "
                    "pid = \"{2}/anope.pid\"; motd = \"{2}/motd\" }}\n"
                    "module {{ name = \"inspircd3\" }}\n"
                    "networkinfo {{ networkname = \"TestNet\"; nicklen = 31; userlen = 10; hostlen = 64; "
                    "chanlen = 32; modelistsize = 100; "
                    "vhost_chars = \"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-\"; "
                    "allow_undotted_vhosts = false; disallow_start_or_end = \".-\" }}\n"
                    "options {{ casemap = \"rfc1459\"; strictpasswords = yes; badpasslimit = 5; "
                    "badpasstimeout = 1h; updatetimeout = 5m; expiretimeout = 30m; readtimeout = 5s; "
                    "warningtimeout = 4h; timeoutcheck = 3s; retrywait = 60s; hideprivilegedcommands = yes; "
                    "hideregisteredcommands = yes }}\n"
                    "include {{ type = \"file\"; name = \"nickserv.conf\" }}\n"
                    "{3}\n"
                    "module {{ name = \"db_flatfile\"; database = \"anope.db\"; fork = no }}\n"
                    "module {{ name = \"enc_sha256\" }}\n"
                    "module {{ name = \"m_sasl\" }}\n"
                    "log {{ target = \"services.log\"; admin = \"*\"; override = \"*\"; commands = \"*\"; "
                    "servers = \"*\"; users = \"*\"; other = \"*\" }}\n",
                    address_, linkPort_, d, mailBlock()));

    // --nofork keeps the server in the process started here, so its pid is the one whose listeners
    // are checked below.
    ircd_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.argv = {"inspircd", "--runasroot", "--nofork", "--config=" + confPath},
                               .logFile = dir_.file("inspircd.out"),
                               .workDir = d,
                               .stdinFd = -1});
    if (!ircd_->started()) {
      error_ = "inspircd did not start (package inspircd)";
      return;
    }
    Listener l = Listener::Ours;
    // Starts from Ours and stops checking at the first port that is not. A 0 stands for the unused
    // TLS port and is skipped.
    for (int port : {port_, linkPort_, tls ? tlsPort_ : 0}) {
      if (port != 0 && l == Listener::Ours)
        l = waitForOwnListener(ircd_->pid(), address_, port, std::chrono::seconds(15));
    }
    if (l == Listener::Ours) break;
    // A port nobody listens on ends the start at once, as fresh ports would not help. The other
    // outcome is tried again, with at most three rounds in all (attempts 0, 1 and 2).
    if (l == Listener::None || attempt == 2) {
      error_ = "inspircd is not listening: " + serverLog();
      return;
    }
    ircd_.reset();
  }
  // Started only after the link port is known to listen, because the services connect out to it.
  services_ = std::make_unique<ServerProcess>(
      ServerProcess::Options{.argv = {"anope", "--confdir=" + d, "--dbdir=" + d + "/data",
                                      "--logdir=" + d + "/logs", "--modulesdir=/usr/lib/anope", "--nofork"},
                             .logFile = dir_.file("anope.out"),
                             .workDir = d,
                             .stdinFd = -1});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The text holds the name and description given in the serverinfo block above, so changing
    // either there means changing it here.
    if (servicesLog().find("services.test (test services) is done syncing") != std::string::npos) {
      ok_ = true;
      return;
    }
    // Checked after the log: services that have exited will not link any more, so the wait ends
    // early instead of using its 30 seconds.
    if (!services_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "anope did not link to inspircd: " + servicesLog() + "\n" + serverLog();
}

// Ends the services before the server they are linked to.
InspircdAnope::~InspircdAnope() {
  services_.reset();
  ircd_.reset();
}

std::string InspircdAnope::serverLog() const {
  return readTextFile(dir_.file("inspircd.out"));
}

std::string InspircdAnope::capturedMail() const {
  return readTextFile(dir_.file("mail.txt"));
}

// Polls the mail file every 100 ms and returns the first code in it, or an empty string when the
// time is up. With an owner given, one failed delivery is answered by asking the services for the
// mail again.
std::string InspircdAnope::mailedCode(std::chrono::milliseconds limit, const Owner* owner) const {
  const std::regex confirm(R"(CONFIRM (\S+))");
  std::smatch m;
  bool resent = false;
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    const std::string mail = capturedMail();
    // The match points into mail, so the code is copied out before mail goes out of scope.
    // "CONFIRM abc to complete" gives "abc".
    if (std::regex_search(mail, m, confirm)) return m[1].str();
    if (owner && !resent &&
        servicesLog().find("Error delivering mail for " + owner->nick) != std::string::npos) {
      // The error line stays in the log, so without this flag each later round would ask again.
      resent = true;
      if (!resendMail(*owner)) return {};
      // The new mail gets the full limit, so the whole call can take longer than limit.
      until = std::chrono::steady_clock::now() + limit;
    }
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Logs in as the owner over a separate plain connection and asks NickServ to send the mail again.
// True means that NickServ answered, not that a mail has arrived; mailedCode keeps polling for
// that.
bool InspircdAnope::resendMail(const Owner& owner) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Limits each blocking call to 10 seconds of silence, not the whole conversation: a server that
  // keeps sending can hold it longer.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  // A line sent only in part counts as failed, which ends the chain of steps below.
  auto send = [fd](const std::string& line) {
    const std::string out = line + "\r\n";
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  };
  // Reads until a line holds what, answering PINGs; false on a time-out or the end of the stream.
  std::string got;
  // The received text lives outside the lambda, so lines that arrive behind a matching one are
  // kept for the next wait. The matching line itself is used up.
  auto waitFor = [&](std::initializer_list<std::string_view> any) {
    char buf[4096];
    for (;;) {
      for (auto lf = got.find('\n'); lf != std::string::npos; lf = got.find('\n')) {
        std::string line = got.substr(0, lf);
        got.erase(0, lf + 1);
        // Answered while waiting, because a server may hold back the welcome or drop a client that
        // leaves its PING open.
        if (line.rfind("PING ", 0) == 0) send("PONG " + line.substr(5));
        for (std::string_view what : any)
          if (line.find(what) != std::string::npos) return true;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  // Each step runs only if the one before it succeeded: 001 is the welcome that ends registration,
  // and 900 tells that the login was accepted. RESEND is sent only after the login.
  return send("NICK " + owner.nick) && send("USER " + owner.nick + " 0 * :resend") && waitFor({" 001 "}) &&
         send("PRIVMSG NickServ :IDENTIFY " + owner.password) && waitFor({" 900 ", "Password accepted"}) &&
         send("PRIVMSG NickServ :RESEND") && waitFor({":NickServ!"}) && send("QUIT");
}

std::string InspircdAnope::servicesLog() const {
  return readTextFile(dir_.file("anope.out"));
}

}  // namespace qm::testing
