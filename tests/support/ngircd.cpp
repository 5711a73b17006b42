#include "support/ngircd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qm::testing {

Ngircd::Ngircd(Options options) : options_(std::move(options)) {
  if (options_.port == 0) options_.port = freeTCPPort(options_.address);
  const bool tls = !options_.tlsCert.empty() && !options_.tlsKey.empty();
  if (tls && options_.tlsPort == 0) options_.tlsPort = freeTCPPort(options_.address);
  // ngircd drops to nobody after reading its files; the folder stays readable for it.
  ::chmod(dir_.path().c_str(), 0755);
  std::string conf = fmt::format(
      "[Global]\nName = {}\nInfo = quillmoss test server\nListen = {}\nPorts = {}\nPidFile = {}\n"
      "MotdPhrase = \"test\"\nServerUID = nobody\nServerGID = nogroup\n"
      "[Limits]\nMaxNickLength = 30\nMaxConnectionsIP = 0\nMaxJoins = 0\n"
      "[Options]\nDNS = no\nIdent = no\nPAM = no\nRequireAuthPing = no\n",
      options_.serverName, options_.address, options_.port, dir_.file("ngircd.pid"));
  if (tls) {
    conf += fmt::format("[SSL]\nCertFile = {}\nKeyFile = {}\nPorts = {}\n", options_.tlsCert, options_.tlsKey,
                        options_.tlsPort);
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
  if (!waitForTCPPort(options_.address, options_.port, std::chrono::seconds(10)) ||
      (tls && !waitForTCPPort(options_.address, options_.tlsPort, std::chrono::seconds(10)))) {
    error_ = "ngircd is not listening: " + log();
    return;
  }
  ok_ = true;
}

Ngircd::~Ngircd() = default;

std::string Ngircd::log() const {
  return readTextFile(dir_.file("ngircd.log"));
}

}  // namespace qm::testing
