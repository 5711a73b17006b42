// The activity window: a second top-level window with what the client did locally (the download journal's
// history, the archive queue, the log). The rows can be hidden one by one or all at once, and a failed
// extraction can be put back into the queue.
//
// Every read and action runs off the GUI thread (Background) and comes back through the toolkit's hand-off,
// so the window keeps drawing while a disk is slow or stuck. Each list has at most one read in flight; a
// read that has not answered within 4 s shows the list's failure line, and its late answer is dropped. A
// window opened again while a read of the closed one is still out waits for the lane under the same bound.
// GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/activity_rules.h"
#include "desktop/background.h"
#include "desktop/gui_app.h"
#include "desktop/gui_widgets.h"
#include "desktop/shell.h"
#include "desktop/texts.h"

namespace qm::desktop {

class ActivityWindow {
 public:
  static constexpr std::chrono::milliseconds kReadLimit{4000};

  ActivityWindow(gui::App& app, ShellService& service, std::chrono::milliseconds readLimit = kReadLimit);
  ~ActivityWindow();
  ActivityWindow(const ActivityWindow&) = delete;
  ActivityWindow& operator=(const ActivityWindow&) = delete;

  // Opens the window, or shows and raises it when it is open; either way it is read again.
  void open();
  // Reads both lists again (each unless its previous read is still out) and takes the log.
  void refresh();
  bool isOpen() const { return window_ != nullptr; }

  // What the window shows, for tests.
  enum class ListState { Loading, Rows, Empty, Failed };
  struct ListView {
    ListState state = ListState::Loading;
    std::vector<ActivityRow> rows;
    std::string note;  // the text shown in place of rows
  };
  const ListView& downloads() const { return downloads_.view; }
  const ListView& archives() const { return archives_.view; }
  const std::string& message() const { return message_.text; }
  const std::string& logText() const { return logs_.text; }
  gui::Accordion& sections() { return sections_; }
  gui::Window* window() const { return window_.get(); }
  // Reads started since the window was made (both lists), for tests of the one-in-flight rule.
  int readsStarted() const { return readsStarted_; }

  // The actions behind the row buttons, after their confirmation (tests call them directly).
  void hide(const std::string& jobID, bool all);
  void retry(const std::string& jobID);

 private:
  struct List {
    ListView view;
    Background lane;
    std::uint64_t generation = 0;  // of the read or wait in flight, or the last one
    bool answered = true;          // this generation has been answered or timed out
    bool again = false;            // a refresh came while a read was out
    explicit List(Background::Poster post) : lane(std::move(post), 1) {}
  };
  template <class Entry>
  void read(List& list, std::function<Result<std::vector<Entry>>(ShellService&, const Context&)> call,
            std::function<std::vector<ActivityRow>(const std::vector<Entry>&)> rows);
  // A new generation for the list with its time bound: unless an answer comes first, the failure line
  // shows once readLimit_ has passed.
  std::uint64_t bound(List& list);
  void showFailure(List& list, const std::string& errorText);
  // Clears the retry's result line once the retried record has left the queue.
  void followRetried(const std::vector<ArchiveEntry>& entries);
  void refreshLogs();
  void build();
  void draw();
  void drawRows(const char* id, const ListView& view, bool downloads);
  void confirmRemove(const std::string& jobID);
  void confirmClear();
  void confirmRetry(const std::string& jobID);
  void closed();

  gui::App& app_;
  ShellService& service_;
  const std::chrono::milliseconds readLimit_;
  std::unique_ptr<Texts> texts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  gui::Window::Ptr window_;
  gui::Button refresh_, clear_;
  gui::Label message_;
  gui::Accordion sections_;
  gui::Entry logs_;
  List downloads_;
  List archives_;
  Background actions_;  // hide and retry: not bounded in time, several may be out
  int readsStarted_ = 0;
  std::string
      retried_;  // the job whose archive record the last successful retry queued, while its line shows
};

}  // namespace qm::desktop
