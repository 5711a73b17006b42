/*
 * Shows downloads, archive jobs and the log in one window, and runs the remove, clear and retry
 * actions. refresh starts a read per list on that list's lane; the answer comes back to the
 * window, is turned into rows and stored in a ListView, which draw then shows. A generation number
 * and an answered flag on each list decide whether a read's result or its time limit fills the
 * view, and which later answers are ignored. Actions go through a confirmation dialog first and
 * refresh the lists on success. Callbacks hold alive_, because they can run after this object is
 * gone.
 */
#include "desktop/activity_window.h"

#include <imgui.h>

#include <algorithm>

#include "base/text.h"

namespace qm::desktop {

using gui::FontKind;

ActivityWindow::ActivityWindow(gui::App& app, ShellService& service, std::chrono::milliseconds readLimit)
    : app_(app),
      service_(service),
      readLimit_(readLimit),
      texts_(std::make_unique<LocalizerTexts>(service.Localizer())),
      downloads_(app.poster()),
      archives_(app.poster()),
      actions_(app.poster(), 0) {}

ActivityWindow::~ActivityWindow() {
  *alive_ = false;
  if (window_) {
    // The close handler is removed first, so closing the window here does not call closed() on an
    // object being destroyed.
    window_->setOnClosed(nullptr);
    window_->close();
  }
}

void ActivityWindow::open() {
  // A window that is already open is brought to the front and read again; its sections and message
  // stay as they are.
  if (window_) {
    window_->show();
    window_->requestFocus();
    refresh();
    return;
  }
  build();
  // Reads start before the window is shown. build() has already set both lists to Loading, so the
  // first frame has a note to draw.
  refresh();
  window_->show();
}

void ActivityWindow::build() {
  const Texts& t = *texts_;
  window_ = app_.createWindow(gui::WindowOptions{t.T("activity.title"), 790, 610});
  if (!window_) return;
  refresh_ = gui::Button(t.T("activity.refresh"), gui::Icon::Refresh);
  refresh_.onTap = [this] { refresh(); };
  clear_ = gui::Button(t.T("history.clear"));
  clear_.onTap = [this] { confirmClear(); };
  message_ = gui::Label("", FontKind::Regular, true);
  sections_.titles = {t.T("history.downloads_title"), t.T("history.archives_title"), t.T("log.show")};
  sections_.open = {false, false, false};
  sections_.single = true;
  logs_ = gui::Entry{};
  logs_.multiline = true;
  logs_.wrap = true;
  logs_.readOnly = true;
  logs_.rows = 12;
  const std::string loading = t.T("history.loading");
  downloads_.view = ListView{ListState::Loading, {}, loading};
  archives_.view = ListView{ListState::Loading, {}, loading};
  window_->setContent([this] { draw(); });
  // The copy of alive_ keeps the flag itself in existence after this object is destroyed, so the
  // handler can still test it.
  window_->setOnClosed([this, alive = alive_] {
    if (*alive) closed();
  });
}

void ActivityWindow::closed() {
  // An empty window_ is what the other methods test to see that nothing is open.
  window_.reset();
  message_ = gui::Label();
  retried_.clear();
  logs_ = gui::Entry{};
  // Answers of reads made for the closed window are not shown in the next one.
  for (List* list : {&downloads_, &archives_}) {
    // The new number makes a read still under way fail the comparison when it returns. Setting
    // answered as well lets read() see that no time limit is running if the window is reopened
    // during that read.
    ++list->generation;
    list->answered = true;
    list->view = ListView{};
  }
}

// ---- reads ----

void ActivityWindow::refresh() {
  if (!window_) return;
  read<HistoryEntry>(
      downloads_,
      [](ShellService& s, const Context& ctx) { return s.DownloadHistory(ctx, kActivityRowLimit); },
      [this](const std::vector<HistoryEntry>& e) { return historyRows(*texts_, e); });
  read<ArchiveEntry>(
      archives_, [](ShellService& s, const Context& ctx) { return s.ArchiveHistory(ctx, kActivityRowLimit); },
      [this](const std::vector<ArchiveEntry>& e) {
        // Runs on the fresh entries before they become rows, since the rows no longer carry the
        // plain status it compares.
        followRetried(e);
        return archiveRows(e);
      });
  refreshLogs();
}

// Runs one read at a time for a list. A refresh during a read only sets again, however often it is
// asked for, so ten clicks on a stuck disk lead to one further read and not ten.
template <class Entry>
void ActivityWindow::read(List& list,
                          std::function<Result<std::vector<Entry>>(ShellService&, const Context&)> call,
                          std::function<std::vector<ActivityRow>(const std::vector<Entry>&)> rows) {
  if (list.lane.busy() > 0) {
    // The previous read is still out (a slow or stuck disk): no second thread; read once it is back. A
    // window that has no bound running (opened again while a read for the closed one is stuck) still gets
    // its failure line in time.
    list.again = true;
    if (list.answered) bound(list);
    return;
  }
  // The number is taken before the read starts, so that the result can be matched to the time
  // limit set for it.
  const std::uint64_t generation = bound(list);
  list.again = false;
  ++readsStarted_;
  // The worker gets the service pointer and copied values, not this, so it does not touch the
  // window object from its own thread.
  ShellService* service = &service_;
  const auto limit = readLimit_;
  list.lane.template start<Result<std::vector<Entry>>>(
      [service, call, limit](const Context& life) {
        // The service stops between files once this ends; a read blocked inside the disk does not notice,
        // which is why the window keeps the time itself.
        auto [ctx, cancel] = withTimeout(life, limit);
        auto out = call(*service, ctx);
        cancel.cancel();
        return out;
      },
      [this, alive = alive_, &list, generation, call, rows](Result<std::vector<Entry>> result) {
        if (!*alive) return;
        // Drops a result that belongs to an earlier generation or arrives after the time limit has
        // shown its failure line. The lane is free again either way, so the check of again below
        // still runs.
        if (list.generation == generation && !list.answered) {
          list.answered = true;
          if (!result) {
            showFailure(list, result.error().text());
          } else if (result->empty()) {
            // An empty list gets a note of its own, so it can be told apart from one still loading
            // or one that failed.
            list.view = ListView{ListState::Empty, {}, texts_->T("history.empty")};
          } else {
            list.view = ListView{ListState::Rows, rows(*result), ""};
          }
          gui::markChanged();
        }
        // Carries out the refresh that was put off while this read was busy. read() clears again
        // when it starts, so this does not repeat by itself.
        if (list.again && window_) read<Entry>(list, call, rows);
      });
}

// Opens a new generation and gives it readLimit_ to be answered. When the time is up, the timer
// acts only if its generation is still current and unanswered: a timer set for generation 3 does
// nothing once the list is at 4.
std::uint64_t ActivityWindow::bound(List& list) {
  const std::uint64_t generation = ++list.generation;
  list.answered = false;
  app_.after(readLimit_, [this, alive = alive_, &list, generation] {
    if (!*alive || list.generation != generation || list.answered) return;
    // Set before the failure is shown, so the read's own result is ignored if it still arrives.
    list.answered = true;
    showFailure(list, Error(ErrDeadlineExceeded).text());
  });
  return generation;
}

void ActivityWindow::followRetried(const std::vector<ArchiveEntry>& entries) {
  if (retried_.empty()) return;
  // The retry put the record back into the queue; once the worker has moved it on (or it is gone), the line
  // that says it is queued again is no longer true.
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const ArchiveEntry& e) { return e.JobID == retried_; });
  // Still waiting in the queue, so the message remains true and the job is watched through the
  // next refresh.
  if (it != entries.end() && it->Status == "queued") return;
  retried_.clear();
  // The comparison clears only the retry message; if another action has replaced it since, that
  // text stays.
  if (message_.text == texts_->T("history.retry_ok")) message_.setText("");
}

void ActivityWindow::showFailure(List& list, const std::string& errorText) {
  list.view = ListView{ListState::Failed, {}, listFailureText(*texts_, errorText)};
  gui::markChanged();
}

void ActivityWindow::refreshLogs() {
  // The log is the observed state's, in memory: taken on the GUI thread like every refresh of the shell.
  const std::string text = join(service_.Snapshot().Logs, "\n");
  // Unchanged text is not set again, so a refresh without new log lines leaves the entry alone.
  if (text != logs_.text) logs_.setText(text);
}

// ---- actions ----

void ActivityWindow::confirmRemove(const std::string& jobID) {
  if (!window_) return;
  window_->dialogs().confirm(texts_->T("history.remove"), texts_->T("history.remove_confirm"),
                             [this, alive = alive_, jobID](bool yes) {
                               // The job id was copied when the dialog opened, so the answer
                               // applies to that job even if the list has changed meanwhile.
                               if (*alive && yes) hide(jobID, false);
                             });
}

void ActivityWindow::confirmClear() {
  if (!window_) return;
  window_->dialogs().confirm(texts_->T("history.clear"), texts_->T("history.clear_confirm"),
                             [this, alive = alive_](bool yes) {
                               if (*alive && yes) hide("", true);
                             });
}

void ActivityWindow::confirmRetry(const std::string& jobID) {
  if (!window_) return;
  window_->dialogs().confirm(texts_->T("history.retry"), texts_->T("history.retry_confirm"),
                             [this, alive = alive_, jobID](bool yes) {
                               if (*alive && yes) retry(jobID);
                             });
}

// Hides one job, or the whole history when all is true, in which case the job id is empty. The
// call runs on the actions lane and its result is handled in the second function.
void ActivityWindow::hide(const std::string& jobID, bool all) {
  ShellService* service = &service_;
  actions_.start<Status>(
      [service, jobID, all](const Context& ctx) { return service->HideDownloadHistory(ctx, jobID, all); },
      [this, alive = alive_, all](Status st) {
        // The window may have been closed while the call ran; then there is no message line to
        // fill and no list to refresh.
        if (!*alive || !window_) return;
        if (!st) {
          message_.setText(texts_->T("history.hide_failed") + " " + texts_->UserError(st.error().text()));
          return;
        }
        // Removing a single job sets no message: the refreshed list shows the result.
        if (all) message_.setText(texts_->T("history.hide_ok"));
        refresh();
      });
}

void ActivityWindow::retry(const std::string& jobID) {
  ShellService* service = &service_;
  actions_.start<Status>(
      [service, jobID](const Context& ctx) { return service->RetryArchive(ctx, jobID); },
      [this, alive = alive_, jobID](Status st) {
        if (!*alive || !window_) return;
        if (!st) {
          message_.setText(texts_->T("history.retry_failed") + " " + texts_->UserError(st.error().text()));
          return;
        }
        message_.setText(texts_->T("history.retry_ok"));
        // Remembered before refresh(), so that followRetried can look for this job in the archive
        // entries that come back.
        retried_ = jobID;
        refresh();
      });
}

// ---- drawing ----

void ActivityWindow::draw() {
  const ImVec2 pad(10, 10);
  // The cursor already starts at the style's window padding, so only the difference is added: with
  // a padding of 8 it moves by 2, for a margin of 10 in total.
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + pad.x - ImGui::GetStyle().WindowPadding.x,
                             ImGui::GetCursorPosY() + pad.y - ImGui::GetStyle().WindowPadding.y));
  ImGui::BeginGroup();
  refresh_.draw("refresh");
  if (!message_.text.empty()) message_.draw("##message");
  ImGui::EndGroup();
  ImGui::Spacing();
  gui::scrollArea("sections", 0, 0, [this] {
    // The log's title says what a click does, as in the main window.
    sections_.titles[2] = texts_->T(sections_.open[2] ? "log.hide" : "log.show");
    // An open section's list takes the height the closed headers below it leave, and at least its minimum.
    auto listArea = [this](const char* id, int index, float minHeight, const std::function<void()>& body) {
      // Counts the headers under this section. Of three sections, index 0 has two below it; at a
      // frame height of 20 and a spacing of 4 that reserves 48. The last section reserves nothing.
      const float below = static_cast<float>(static_cast<int>(sections_.titles.size()) - 1 - index) *
                          (ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y);
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      // With 400 available, 48 reserved and a spacing of 4, the list gets 348. With only 200
      // available the result would be 148, so a minimum of 190 applies.
      const float h = std::max(minHeight, avail.y - below - ImGui::GetStyle().ItemSpacing.y);
      ImGui::BeginChild(id, ImVec2(std::max(680.0f, avail.x), h), true);
      body();
      ImGui::EndChild();
    };
    sections_.draw("sections", [&](int i) {
      if (i == 0) {
        gui::Label(texts_->T("history.presentation_only"), FontKind::Regular, true).draw();
        clear_.draw("clear");
        listArea("downloads", i, 190, [this] { drawRows("downloads", downloads_.view, true); });
      } else if (i == 1) {
        gui::Label(texts_->T("history.local_only"), FontKind::Regular, true).draw();
        listArea("archives", i, 190, [this] { drawRows("archives", archives_.view, false); });
      } else {
        listArea("log", i, 220, [this] {
          // At least 12 rows, and as many as the area holds.
          const float line = ImGui::GetTextLineHeight();
          // Rounded down so that no partial row is counted: 300 available, a frame padding of 3
          // and a line height of 16 give 294 / 16, so 18 rows.
          logs_.rows = std::max(
              12, static_cast<int>((ImGui::GetContentRegionAvail().y - 2 * ImGui::GetStyle().FramePadding.y) /
                                   line));
          logs_.draw("##activity-log");
        });
      }
    });
  });
}

void ActivityWindow::drawRows(const char* id, const ListView& view, bool downloads) {
  // Loading, empty and failed lists have no rows, just the note stored with the view.
  if (view.state != ListState::Rows) {
    gui::Label(view.note, FontKind::Regular, true).draw();
    return;
  }
  // ImGui wants EndTable only after a BeginTable that returned true, so this return must skip it.
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH)) return;
  gui::Button remove(texts_->T("history.remove"));
  gui::Button retry(texts_->T("history.retry"));
  ImGui::TableSetupColumn("text", ImGuiTableColumnFlags_WidthStretch);
  // The wider of the two buttons sets the column, so both tables have the same action width in any
  // language.
  ImGui::TableSetupColumn("action", ImGuiTableColumnFlags_WidthFixed,
                          std::max(remove.width(), retry.width()) + ImGui::GetStyle().ItemSpacing.x);
  // The rows are copied: a click may refresh the list this frame.
  const std::vector<ActivityRow> rows = view.rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ActivityRow& row = rows[i];
    // The buttons carry the same id in each row; the row index makes them distinct to ImGui. Each
    // PushID needs the PopID at the end of the loop.
    ImGui::PushID(static_cast<int>(i));
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    gui::Label title(row.title, FontKind::Bold);
    title.clip = true;
    title.draw();
    gui::Label detail(row.detail);
    detail.clip = true;
    detail.draw();
    ImGui::TableNextColumn();
    // Moves the button down half a text line, because the cell beside it holds two lines, title
    // and detail.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetTextLineHeight() * 0.5f);
    if (downloads) {
      // One button object serves all rows, so its handler is set again just before each draw. It
      // copies the job id, which must outlast the local rows until the dialog is answered.
      remove.onTap = [this, id = row.jobID] { confirmRemove(id); };
      remove.draw("remove");
    } else if (row.retry) {
      retry.onTap = [this, id = row.jobID] { confirmRetry(id); };
      retry.draw("retry");
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
}

}  // namespace qm::desktop
