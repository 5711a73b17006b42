#include "entry.h"

#include <unistd.h>
#include <csignal>
#include <cstdio>

#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "instance/lock.h"

namespace qm::entry {
namespace {

// Until the desktop shell exists, the program holds its lock until SIGINT or SIGTERM.
void waitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace

bool hasVersionFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--version" || a == "-version") return true;
  }
  return false;
}

int Main(const std::vector<std::string>& args) {
  const buildinfo::Info info = buildinfo::Current();
  if (hasVersionFlag(args)) {
    std::string text = info.VersionText() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  for (const auto& line : info.StartLogLines()) log::line(line);

  auto lock = instance::Acquire("quillmoss-gui");
  if (!lock) {
    if (is(lock.error(), instance::ErrAlreadyRunning)) log::fatal("quillmoss-gui is already running");
    log::fatal(lock.error().text());
  }

  waitForStopSignal();
  (void)lock->Release();
  return 0;
}

}  // namespace qm::entry
