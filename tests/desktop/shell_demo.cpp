// A stand-alone run of the desktop shell over a scripted service, for screenshots, the idle benchmark and
// the end-to-end checks of the shell under Xvfb. Not a test by itself.
//
//   shell_demo [--mode pairing|idle|download|error] [--lang en|de] [--no-tray] [--update VERSION]
//              [--client-name NAME]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/timefmt.h"
#include "desktop/shell.h"

namespace {

using namespace std::chrono_literals;

class ScriptedService final : public qm::desktop::ShellService {
 public:
  ScriptedService(std::string mode, std::string lang, std::string update, std::string name)
      : mode_(std::move(mode)), lang_(std::move(lang)), update_(std::move(update)), name_(std::move(name)) {
    running_ = mode_ != "error";
  }

  qm::localization::Localizer Localizer() const override { return qm::localization::New(lang_); }
  std::string Version() const override { return "1.4.2"; }

  qm::observe::Snapshot Snapshot() const override {
    std::lock_guard lock(mu_);
    qm::observe::Snapshot s;
    s.ClientName = name_;
    s.Running = running_;
    for (int i = 0; i < 14; ++i) {
      s.Logs.push_back("2026/12/17 05:0" + std::to_string(i % 10) + ":00 leased job=job-" +
                       std::to_string(100 + i) + " type=download attempt=1");
    }
    if (mode_ == "pairing") {
      s.PairingActive = true;
      s.PairingStatus = "pairing_waiting";
      s.PairingCode = "QM7-4KD2";
      s.PairingURL = "https://quillmoss.example/clients/new";
      s.PairingExpiry = qm::formatRFC3339(expiry_);
      return s;
    }
    s.Paired = true;
    s.Connected = running_;
    if (mode_ == "error") s.LastError = "dial tcp 127.0.0.1:9: connect: connection refused";
    if (mode_ == "download" && running_) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      const std::int64_t total = 734003200;
      const std::int64_t done =
          std::min<std::int64_t>(total, static_cast<std::int64_t>(283115520 + t * 2.5e6));
      s.ActiveDownload = qm::observe::DownloadSnapshot{"Äpfel und Birnen – Folge 3.mkv", done, total, 2.5e6,
                                                       static_cast<std::int64_t>((total - done) / 2.5e6)};
    }
    return s;
  }

  qm::Status Start() override {
    std::lock_guard lock(mu_);
    running_ = true;
    return qm::ok();
  }
  qm::Status Stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
    return qm::ok();
  }
  qm::Status StartRePair() override {
    std::lock_guard lock(mu_);
    mode_ = "pairing";
    return qm::ok();
  }
  qm::update::Status UpdateStatus() const override {
    qm::update::Status st;
    if (!update_.empty()) {
      st.Available = true;
      st.Latest = update_;
      st.DownloadURL = "https://quillmoss.example/download/" + update_;
    }
    return st;
  }
  void RunUpdateChecker(const qm::Context& ctx) override { ctx.wait(); }
  bool WaitStopped(std::chrono::milliseconds) override { return true; }

 private:
  mutable std::mutex mu_;
  std::string mode_, lang_, update_, name_;
  bool running_ = true;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  qm::Time expiry_ = qm::now() + 10min;
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "pairing", lang = "en", update, name = "desk-7";
  bool tray = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--mode")
      mode = next();
    else if (a == "--lang")
      lang = next();
    else if (a == "--update")
      update = next();
    else if (a == "--client-name")
      name = next();
    else if (a == "--no-tray")
      tray = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  ScriptedService service(mode, lang, update, name);
  const auto start = std::chrono::steady_clock::now();
  qm::desktop::ShellDeps deps;
  deps.service = &service;
  deps.options.tray = tray;
  deps.options.onFirstFrame = [start] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    qm::log::printf("shell_demo: first frame after {}ms", ms.count());
  };
  auto st = qm::desktop::Run(qm::Context(), deps);
  if (!st) {
    qm::log::printf("shell_demo: {}", st.error().text());
    return 1;
  }
  qm::log::line("shell_demo: quit");
  return 0;
}
