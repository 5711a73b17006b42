#include "support/ngircd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qm::testing {

Ngircd::Ngircd(Options options) : options_(std::move(options)) {
  const bool tls = !options_.tlsCert.empty() && !options_.tlsKey.empty();
  const bool pickPort = options_.port == 0, pickTLSPort = tls && options_.tlsPort == 0;
  // ngircd drops to nobody after reading its files; the folder stays readable for it.
  ::chmod(dir_.path().c_str(), 0755);
  // A port that was free a moment ago can be another test's server's by the time ngircd binds it: start
  // again on fresh ports (when the test left the choice to us).
  for (int attempt = 0;; ++attempt) {
    if (pickPort) options_.port = freeTCPPort(options_.address);
    if (pickTLSPort) options_.tlsPort = freeTCPPort(options_.address);
    std::string conf = fmt::format(
        "[Global]\nName = {}\nInfo = quillmoss test server\nListen = {}\nPorts = {}\nPidFile = {}\n"
        "MotdPhrase = \"test\"\nServerUID = nobody\nServerGID = nogroup\n"
        "[Limits]\nMaxNickLength = 30\nMaxConnectionsIP = 0\nMaxJoins = 0\n"
        "[Options]\nDNS = no\nIdent = no\nPAM = no\nRequireAuthPing = no\n",
        options_.serverName, options_.address, options_.port, dir_.file("ngircd.pid"));
    if (tls) {
      conf += fmt::format("[SSL]\nCertFile = {}\nKeyFile = {}\nPorts = {}\n", options_.tlsCert,
                          options_.tlsKey, options_.tlsPort);
    }
    std::string confPath = dir_.write("ngircd.conf", conf);
    proc_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.argv = {"ngircd", "--nodaemon", "--config", confPath},
                               .logFile = dir_.file("ngircd.log"),
                               .workDir = ""});
    if (!proc_->started()) {
      error_ = "ngircd did not start (package ngircd)";
      return;
    }
    Listener l = waitForOwnListener(proc_->pid(), options_.address, options_.port, std::chrono::seconds(10));
    if (l == Listener::Ours && tls)
      l = waitForOwnListener(proc_->pid(), options_.address, options_.tlsPort, std::chrono::seconds(10));
    if (l == Listener::Ours) break;
    if (l == Listener::None || attempt == 2 || !(pickPort || pickTLSPort)) {
      error_ = "ngircd is not listening: " + log();
      return;
    }
    proc_.reset();
  }
  ok_ = true;
}

Ngircd::~Ngircd() = default;

std::string Ngircd::log() const {
  return readTextFile(dir_.file("ngircd.log"));
}

}  // namespace qm::testing
