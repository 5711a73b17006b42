// quillmoss-fake-server: the scriptable test server as a program.
//
//   quillmoss-fake-server [--demo] [--scenario FILE]... [--host 127.0.0.1] [--port 0] [--log FILE]
//                         [--tls --tls-dir DIR] [--addr-file FILE]
//
// Prints the base address ("http://127.0.0.1:PORT") as the first line of standard output once it listens (and
// writes it to --addr-file), then serves until SIGINT or SIGTERM. With --tls the certificate is written into
// --tls-dir (default: the working directory) as test-server-cert.pem; clients trust that file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_server.h"

using qm::fakeserver::FakeServer;

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: quillmoss-fake-server [--demo] [--scenario FILE]... [--host HOST] [--port PORT] [--log FILE]\n"
      "                             [--tls] [--tls-dir DIR] [--addr-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qm::fakeserver::Options options;
  std::vector<std::string> scenarios;
  bool demo = false;
  std::string tlsDir = ".";
  std::string addrFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--demo" || a == "-demo") {
      demo = true;
    } else if (a == "--tls" || a == "-tls") {
      options.tls = true;
    } else if ((a == "--scenario" || a == "-scenario") && value(v)) {
      scenarios.push_back(v);
    } else if ((a == "--host" || a == "-host") && value(v)) {
      options.host = v;
    } else if ((a == "--port" || a == "-port") && value(v)) {
      options.port = std::atoi(v.c_str());
    } else if ((a == "--log" || a == "-log") && value(v)) {
      options.logPath = v;
    } else if ((a == "--tls-dir" || a == "-tls-dir") && value(v)) {
      tlsDir = v;
    } else if ((a == "--addr-file" || a == "-addr-file") && value(v)) {
      addrFile = v;
    } else if (a == "--help" || a == "-h" || a == "-help") {
      usage();
      return 0;
    } else {
      return usage();
    }
  }
  if (options.tls) {
    auto cert = qm::fakeserver::makeTestCertificate(tlsDir);
    if (!cert) {
      std::fprintf(stderr, "quillmoss-fake-server: %s\n", cert.error().what());
      return 1;
    }
    options.certFile = cert->certFile;
    options.keyFile = cert->keyFile;
    std::fprintf(stderr, "quillmoss-fake-server: trust %s\n", cert->certFile.c_str());
  }

  // Signals are taken by sigwait below, not by whichever server thread they would land on.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FakeServer server(options);
  if (demo) {
    if (auto st = server.loadScenario(qm::fakeserver::demoScenario()); !st) {
      std::fprintf(stderr, "quillmoss-fake-server: %s\n", st.error().what());
      return 1;
    }
  }
  for (const auto& path : scenarios) {
    if (auto st = server.loadScenarioFile(path); !st) {
      std::fprintf(stderr, "quillmoss-fake-server: %s\n", st.error().what());
      return 1;
    }
  }
  if (auto st = server.start(); !st) {
    std::fprintf(stderr, "quillmoss-fake-server: %s\n", st.error().what());
    return 1;
  }
  const std::string base = server.baseURL();
  std::printf("%s\n", base.c_str());
  std::fflush(stdout);
  if (!addrFile.empty()) {
    std::ofstream(addrFile) << base << "\n";
  }
  std::fprintf(stderr, "quillmoss-fake-server: listening on %s (pairing page %s/clients/new)\n", base.c_str(),
               base.c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.stop();
  return 0;
}
