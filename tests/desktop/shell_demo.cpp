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

// Answers the shell from values in memory, with no network or disk behind them. The mode picks
// what Snapshot reports, and the buttons change the same state, so the next Snapshot shows their
// effect. mu_ guards what can change after construction; the language, the update text and the
// name stay fixed and are also read without it.
class ScriptedService final : public qm::desktop::ShellService {
 public:
  ScriptedService(std::string mode, std::string lang, std::string update, std::string name)
      : mode_(std::move(mode)), lang_(std::move(lang)), update_(std::move(update)), name_(std::move(name)) {
    // Error mode begins stopped; the other modes begin running.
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
    // Pairing returns early, so Paired, Connected and the download keep their defaults. A mode
    // that matches none of the names here behaves like idle.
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
      // Progress is computed from the time since construction, so no thread has to advance it.
      // After 10 s, done is 283115520 + 25000000 = 308115520 and the time left is 425887680 /
      // 2.5e6, cut to 170 s. After about 180 s done is held at the total and the time left is 0.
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
  // Only the mode changes; the window learns of it from the next Snapshot.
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
  // Nothing is checked. The call just blocks until the context ends, as a running checker would.
  void RunUpdateChecker(const qm::Context& ctx) override { ctx.wait(); }
  // Stop has already finished its work when it returns, so there is nothing to wait for.
  bool WaitStopped(std::chrono::milliseconds) override { return true; }

  // A short history and archive queue for the activity window.
  qm::Result<std::vector<qm::desktop::HistoryEntry>> DownloadHistory(const qm::Context&, int) const override {
    // The list is copied under the lock, so the caller can read it while another thread hides
    // entries. The limit is ignored because the list is short.
    std::lock_guard lock(mu_);
    return history_;
  }
  qm::Status HideDownloadHistory(const qm::Context&, const std::string& jobID, bool all) override {
    std::lock_guard lock(mu_);
    // With all set, the ID does not matter and the list is emptied. An unknown ID removes nothing
    // and still counts as success.
    std::erase_if(history_, [&](const auto& e) { return all || e.JobID == jobID; });
    return qm::ok();
  }
  qm::Result<std::vector<qm::desktop::ArchiveEntry>> ArchiveHistory(const qm::Context&, int) const override {
    std::lock_guard lock(mu_);
    return archives_;
  }
  qm::Status RetryArchive(const qm::Context&, const std::string& jobID) override {
    std::lock_guard lock(mu_);
    for (auto& a : archives_) {
      // Only a failed entry can be queued again. Retrying job-5 works once; a second try finds it
      // "queued" and falls through to the error, as does a try on job-4, which is extracting.
      if (a.JobID == jobID && a.Status == "failed") {
        a.Status = "queued";
        a.ErrorCode.clear();
        return qm::ok();
      }
    }
    return qm::fail("archive_record_not_failed");
  }
  std::string DownloadDir() const override {
    std::lock_guard lock(mu_);
    return folder_;
  }
  qm::config::IRCConfig IRCConfig() const override { return {}; }
  qm::Status EditLocalSettings(const qm::config::LocalSettingsEdit& edit, bool) override {
    // The lock is held while the edit runs, so the edit must not call back into this service: the
    // mutex is not recursive and would deadlock.
    std::lock_guard lock(mu_);
    // The edit works on a copy. folder_ is replaced only after the edit succeeded and left a path
    // that is not blank, so a refused edit changes nothing.
    qm::config::LocalSettings s{folder_, {}};
    if (auto st = edit(s); !st) return st;
    if (s.DownloadDir.find_first_not_of(" \t") == std::string::npos) return qm::fail("download path missing");
    folder_ = s.DownloadDir;
    return qm::ok();
  }

 private:
  mutable std::mutex mu_;
  std::string mode_, lang_, update_, name_;
  bool running_ = true;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  qm::Time expiry_ = qm::now() + 10min;
  std::string folder_ = "/home/desk/Downloads";
  // The rows cover a retried download with an error code, a finished one with a long name, and one
  // that has no file name yet, so the window has to cope with each.
  std::vector<qm::desktop::HistoryEntry> history_ = {
      {"job-3", "Äpfel und Birnen – Folge 3.mkv", "downloading", 0, "http_status_503", 3},
      {"job-2", "Sommerfest 2026 (Mitschnitt, vollständige Fassung).mp4", "transferred", 734003200, "", 1},
      {"job-1", "", "downloading", 0, "dcc_connect_failed", 1},
  };
  std::vector<qm::desktop::ArchiveEntry> archives_ = {
      {"job-5", "/home/desk/Downloads/Bilder/Urlaub.part1.rar", "failed", "archive_extract_failed", 0, 0},
      {"job-4", "/home/desk/Downloads/Dokumente.zip", "extracting", "", 3000000, 4000000},
      {"job-2", "/home/desk/Downloads/Notizen.7z", "queued", "", 0, 0},
  };
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "pairing", lang = "en", update, name = "desk-7";
  bool tray = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument as the value and moves i past it, so the loop does not read it
    // as an option. A missing value gives an empty string, not an error.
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
      // A wrong argument exits with 2 and a shell that fails to run with 1, so a calling script
      // can tell them apart.
      return 2;
    }
  }
  ScriptedService service(mode, lang, update, name);
  const auto start = std::chrono::steady_clock::now();
  qm::desktop::ShellDeps deps;
  // The shell gets a plain pointer, so the service has to outlive Run; it does, as a local of main
  // declared before the call.
  deps.service = &service;
  deps.options.tray = tray;
  // The start time is copied into the callback. It was taken before the shell was set up, so the
  // logged time covers that setup as well as the drawing.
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
