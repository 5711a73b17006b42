#include "support/iroffer.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

namespace qm::testing {

Iroffer::Iroffer(Options options) : options_(std::move(options)) {
  if (options_.natIP.empty()) options_.natIP = options_.server;
  // The bot runs as nobody: its folder and files must be readable and writable for that user.
  ::chmod(dir_.path().c_str(), 0777);
  packDir_ = dir_.path() + "/packs";
  ::mkdir(packDir_.c_str(), 0755);
  // iroffer only takes a DES crypt() hash of 13 characters.
  crypt_data cd{};
  const char* hash = crypt_r(options_.adminPassword.c_str(), "ab", &cd);
  std::string conf = fmt::format(
      "pidfile {0}/bot.pid\nlogfile {0}/bot.log\nstatefile {0}/bot.state\nconnectionmethod direct\n"
      "server {1} {2}\nuser_nick {3}\nuser_realname test bot\nchannel {4}\nslotsmax 4\n"
      "downloadhost *!*@*\nadminpass {5}\nadminhost {6}\nusenatip {7}\n",
      dir_.path(), options_.server, options_.port, options_.nick, options_.channel, hash ? hash : "",
      options_.adminHost, options_.natIP);
  if (options_.maxKBps > 0) conf += fmt::format("overallmaxspeed {}\n", options_.maxKBps);
  std::string confPath = dir_.write("bot.conf", conf);
  ::chmod(confPath.c_str(), 0644);
  // In the foreground iroffer reads commands from its standard input and ends at its end: a pipe whose
  // writing end this object holds keeps it running.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  stdinWrite_ = in[1];
  proc_ = std::make_unique<ServerProcess>(
      ServerProcess::Options{.argv = {"iroffer", "-u", "nobody", "-n", "-s", confPath},
                             .logFile = dir_.file("iroffer.out"),
                             .workDir = dir_.path(),
                             .stdinFd = in[0]});
  ::close(in[0]);
  if (!proc_->started()) {
    error_ = "iroffer did not start (package iroffer)";
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + options_.joinLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find("Joined ") != std::string::npos) {
      ok_ = true;
      return;
    }
    if (!proc_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  error_ = "iroffer did not join " + options_.channel + ": " + log() + readTextFile(dir_.file("iroffer.out"));
}

Iroffer::~Iroffer() {
  proc_.reset();
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
}

std::string Iroffer::writePack(const std::string& name, const std::string& content) const {
  std::string path = packDir_ + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), 0644);
  return path;
}

std::string Iroffer::log() const {
  return readTextFile(dir_.file("bot.log"));
}

}  // namespace qm::testing
