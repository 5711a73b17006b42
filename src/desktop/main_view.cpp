/*
 * Runs the main window as two separate halves: refresh copies a service snapshot into the widgets,
 * and draw renders those widgets, choosing the body from lastState_. Header buttons and tray items
 * lead to the same action methods, which call the service and report through a notice. While a
 * notice lives it holds the status bar; afterwards the line derived from the snapshot returns. The
 * tray is optional and attached after construction, and its menu is rebuilt when the update offer
 * changes. Closing the window hides it if a docked tray can bring it back, and quits otherwise.
 */
#include "desktop/main_view.h"

#include <imgui.h>

#include "base/text.h"
#include "desktop/images.h"
#include "desktop/web_address.h"

namespace qm::desktop {

using gui::FontKind;
using gui::Icon;
using gui::Importance;

MainView::MainView(gui::App& app, gui::Window::Ptr window, ShellService& service, ShellHooks hooks)
    : app_(app),
      window_(std::move(window)),
      service_(service),
      hooks_(std::move(hooks)),
      texts_(std::make_unique<LocalizerTexts>(service.Localizer())),
      rePairs_(app.poster(), 1) {
  const Texts& t = *texts_;
  title_ = gui::Label(std::string(kWindowTitle), FontKind::Title);
  statusBar_.font = FontKind::Bold;
  statusBar_.clip = true;
  auto lowButton = [](std::string text, Icon icon, std::function<void()> fn) {
    gui::Button b(std::move(text), icon, Importance::Low);
    b.onTap = std::move(fn);
    return b;
  };
  primaryAction_ = lowButton(t.T("action.start"), Icon::Play, [this] { startOrResume(); });
  secondaryAction_ = lowButton(t.T("action.pause"), Icon::Pause, [this] { stopOrPause(); });
  settingsAction_ = lowButton(t.T("action.settings"), Icon::Settings, [this] { openSettings(); });
  activityAction_ = lowButton(t.T("activity.title"), Icon::None, [this] { openActivity(); });
  updateAction_ = gui::Button(t.T("update.available_short"));
  // Hidden until refreshUpdate finds an available offer; the header leaves hidden buttons out of
  // its layout.
  updateAction_.visible = false;
  updateAction_.onTap = [this] { openUpdate(); };
  repairAction_ = lowButton(t.T("action.repair"), Icon::Refresh, [this] { confirmRePair(); });
  trayUpdateLabel_ = t.T("update.available_short");

  enterCode_.text = t.T("pairing.enter_code");
  enterCode_.wrap = true;
  // The dash stands in until a snapshot in the pairing state supplies a code.
  pairCode_ = gui::Label("—", FontKind::Code);
  pairCode_.align = gui::Align::Center;
  pairExpiry_ = gui::Label("—");
  pairExpiry_.align = gui::Align::Center;
  pairExpiry_.wrap = true;
  pairFailure_ = gui::Label("", FontKind::Bold, true);
  pairFailure_.align = gui::Align::Center;
  pairFailure_.visible = false;
  copyCode_ = gui::Button(t.T("action.copy_code"), Icon::Copy);
  copyCode_.onTap = [this] { copyCode(); };
  openPage_ = gui::Button(t.T("action.open_pairing_page"), Icon::Computer);
  openPage_.onTap = [this] { openPairingPage(); };
  idleMessage_ = gui::Label(t.T("idle.message"), FontKind::Bold, true);
  idleMessage_.align = gui::Align::Center;
  fileLabel_.align = gui::Align::Center;
  fileLabel_.wrap = true;
  logEntry_.multiline = true;
  logEntry_.wrap = true;
  logEntry_.readOnly = true;
  logEntry_.rows = 12;
  logAccordion_.titles = {t.T("log.show")};
  // One section, closed at first. drawIdleView reads open.at(0), so this list must keep an entry.
  logAccordion_.open = {false};

  // The window's callbacks hold this, so the view must stay at its address for as long as the
  // window can call them.
  window_->setContent([this] { draw(); });
  window_->setCloseIntercept([this] { onCloseRequest(); });
  // Fills the widgets once at construction, so the first frame need not start from placeholders.
  refresh();
}

// ---- refresh ----

void MainView::refresh() {
  // One snapshot serves the whole pass, so title, buttons, body and status describe the same
  // moment.
  const observe::Snapshot s = service_.Snapshot();
  title_.setText(titleFor(s));
  const std::string logs = join(s.Logs, "\n");
  // The joined text is its own change key: unchanged logs leave the entry untouched.
  if (logs != lastLogsKey_) {
    lastLogsKey_ = logs;
    logEntry_.setText(logs);
  }
  const ActionStates a = actionStates(s);
  primaryAction_.setEnabled(a.primaryEnabled);
  primaryAction_.setText(texts_->T(a.primaryKey));
  primaryAction_.setIcon(Icon::Play);
  secondaryAction_.setEnabled(a.pauseEnabled);
  secondaryAction_.setText(texts_->T("action.pause"));
  secondaryAction_.setIcon(Icon::Pause);
  repairAction_.setEnabled(a.repairEnabled);
  settingsAction_.setEnabled(true);

  const UIState state = deriveUIState(s);
  // draw picks the body from lastState_, so a new state must be recorded and announced even if no
  // widget text changed.
  if (state != lastState_) {
    lastState_ = state;
    gui::markChanged();
  }
  if (state == UIState::Pairing) {
    const PairingViewText p = pairingView(*texts_, s);
    pairCode_.setText(p.code);
    pairExpiry_.setText(p.expiry);
    pairFailure_.setText(p.failure);
    // A failure message takes the place of code and expiry, and both buttons go dead because there
    // is no usable code to copy or open.
    pairCode_.setVisible(!p.failed);
    pairExpiry_.setVisible(!p.failed);
    pairFailure_.setVisible(p.failed);
    copyCode_.setEnabled(!p.failed);
    openPage_.setEnabled(!p.failed);
  } else if (state == UIState::Downloading) {
    const DownloadView d = downloadView(s);
    progress_.setValue(d.progress);
    progress_.setLabel(d.label);
    fileLabel_.setText(d.file);
  }
  showStatus(s);
  refreshTray(s);
}

void MainView::showStatus(const observe::Snapshot& s) {
  // Expiry comes first, so a notice whose time is up cannot hold the bar for another refresh.
  notices_.expire(NoticeBoard::Clock::now());
  if (!trim(notices_.current()).empty()) {
    setStatus(StatusLine{notices_.current(), "", ""});
  } else {
    setStatus(statusLineParts(*texts_, s));
  }
}

void MainView::setStatus(StatusLine line) {
  // The unshortened line is compared, so repeated refreshes with the same status announce no
  // change.
  if (line == status_) return;
  status_ = std::move(line);
  statusBar_.text = status_.text();  // until the next frame fits it to the width
  gui::markChanged();
}

void MainView::setActionText(std::string_view text) {
  const auto now = NoticeBoard::Clock::now();
  if (!notices_.set(text, now)) return;
  setStatus(StatusLine{notices_.current(), "", ""});
  // The extra millisecond puts the check past the end of the lifetime, not exactly on it. The
  // normal line returns only if expire reports true, so a timer that finds nothing to end changes
  // nothing.
  app_.after(NoticeBoard::kLifetime + std::chrono::milliseconds(1), [this] {
    if (notices_.expire(NoticeBoard::Clock::now())) showStatus(service_.Snapshot());
  });
}

void MainView::refreshTray(const observe::Snapshot& s) {
  if (!tray_) return;
  const TrayIcon icon = trayIconForSnapshot(s);
  const std::string key(trayIconKey(icon));
  // The icon is set only when its key changes, not on each refresh.
  if (key == lastTrayIcon_) return;
  tray_->setIcon(trayImage(icon));
  lastTrayIcon_ = key;
}

void MainView::refreshUpdate() {
  const update::Status st = service_.UpdateStatus();
  const UpdateOffer offer = updateOffer(*texts_, st.Available, st.Latest);
  // An offer already shown returns here, which also spares the tray menu a rebuild.
  if (offer.key == lastUpdateVersion_) return;
  lastUpdateVersion_ = offer.key;
  if (offer.available) {
    updateAction_.setText(offer.label);
    updateAction_.setVisible(true);
    trayUpdateLabel_ = offer.label;
    trayUpdateEnabled_ = true;
  } else {
    updateAction_.setVisible(false);
    // The tray item keeps its last label and is merely disabled, whereas the header button
    // disappears.
    trayUpdateEnabled_ = false;
  }
  rebuildTrayMenu();
}

void MainView::attachTray(Tray* tray) {
  tray_ = tray;
  if (!tray_) return;
  tray_->setTooltip("quillmoss");
  // A neutral start until the next refresh. refreshTray records no key while there is no tray, so
  // a first attach is not mistaken for an icon already set.
  tray_->setIcon(trayImage(TrayIcon::Pending));
  rebuildTrayMenu();
}

void MainView::rebuildTrayMenu() {
  if (!tray_) return;
  TrayMenu menu;
  menu.label = "quillmoss";
  for (const TrayItemModel& m :
       trayMenuModel(*texts_, service_.Version(), trayUpdateLabel_, trayUpdateEnabled_)) {
    if (m.id == TrayItem::Separator) {
      menu.items.push_back(TrayMenuItem::Separator());
      continue;
    }
    TrayMenuItem item;
    item.label = m.label;
    item.enabled = m.enabled;
    switch (m.id) {
      case TrayItem::Open:
        item.action = [this] { showMainWindow(); };
        break;
      case TrayItem::Start:
        item.action = [this] { startOrResume(); };
        break;
      case TrayItem::Pause:
        item.action = [this] { stopOrPause(); };
        break;
      case TrayItem::Activity:
        item.action = [this] { openActivity(); };
        break;
      case TrayItem::Settings:
        // The window may be hidden in the tray, so it is shown before a dialog opens over it;
        // Repair does the same.
        item.action = [this] {
          showMainWindow();
          openSettings();
        };
        break;
      case TrayItem::Repair:
        item.action = [this] {
          showMainWindow();
          confirmRePair();
        };
        break;
      case TrayItem::Update:
        item.action = [this] { openUpdate(); };
        break;
      case TrayItem::Quit:
        item.action = [this] { quit(); };
        break;
      // The version line is a plain label without an action. Separators were handled above and are
      // listed only to complete the switch.
      case TrayItem::Version:
      case TrayItem::Separator:
        break;
    }
    menu.items.push_back(std::move(item));
  }
  tray_->setMenu(std::move(menu));
}

// ---- actions ----

void MainView::startOrResume() {
  if (auto st = service_.Start(); !st) {
    setActionText(texts_->UserError(st.error().text()));
    return;
  }
  // The notice is set before refresh, whose showStatus lets a live notice stand, so the message is
  // not overwritten at once.
  setActionText(texts_->T("notice.client_started"));
  refresh();
}

void MainView::stopOrPause() {
  if (auto st = service_.Stop(); !st) {
    setActionText(texts_->UserError(st.error().text()));
    return;
  }
  setActionText(texts_->T("notice.client_paused"));
  refresh();
}

void MainView::confirmRePair() {
  window_->dialogs().confirm(texts_->T("repair.title"), texts_->T("repair.message"), [this](bool yes) {
    if (!yes) return;
    // The service writes the configuration without the credentials: never in a frame.
    ShellService* service = &service_;
    // The task captures only the service pointer and so cannot reach a widget. The notice and the
    // refresh wait for the second function, which receives the result.
    rePairs_.start<Status>([service](const Context&) { return service->StartRePair(); },
                           [this](Status st) {
                             if (!st) {
                               setActionText(texts_->UserError(st.error().text()));
                               return;
                             }
                             setActionText(texts_->T("notice.repair_started"));
                             refresh();
                           });
  });
}

void MainView::copyCode() {
  // Read from a fresh snapshot, not from the label, which may hold the dash or an older code.
  const std::string code = trim(service_.Snapshot().PairingCode);
  if (code.empty()) {
    setActionText(texts_->T("notice.no_pairing_code"));
    return;
  }
  app_.setClipboard(code);
  setActionText(texts_->T("notice.pairing_code_copied"));
}

void MainView::openPairingPage() {
  const observe::Snapshot s = service_.Snapshot();
  auto address = pairingAddressToOpen(s.PairingURL, s.PairingCode);
  if (!address) {
    setActionText(texts_->UserError(address.error().text()));
    return;
  }
  // Success is announced from the callback, once the outcome of opening the page is known.
  app_.openURL(*address, [this](Status st) {
    if (!st) {
      setActionText(texts_->UserError(st.error().text()));
      return;
    }
    setActionText(texts_->T("notice.pairing_page_opened"));
  });
}

void MainView::openUpdate() {
  const update::Status st = service_.UpdateStatus();
  // The status is read again at the click, because the offer may have gone since the button or
  // menu was built.
  if (!st.Available) return;
  auto address = webAddressToOpen(st.DownloadURL);
  if (!address) return;  // failures of the update offer are dropped silently
  app_.openURL(*address);
}

void MainView::openActivity() {
  // A hook may be unset; the button then does nothing.
  if (hooks_.openActivity) hooks_.openActivity(*this);
}

void MainView::openSettings() {
  if (hooks_.openSettings) hooks_.openSettings(*this);
}

void MainView::showMainWindow() {
  window_->show();
  window_->requestFocus();
}

void MainView::quit() {
  if (quitting_) return;
  // Set before stopping and hiding, so a close request arriving meanwhile is ignored and a second
  // quit returns at once. A failed stop does not keep the application open.
  quitting_ = true;
  (void)service_.Stop();
  window_->hide();
  app_.quit();
}

void MainView::onCloseRequest() {
  if (quitting_) return;
  // Hiding needs a docked tray: without its icon the user would have no way back to the window.
  if (tray_ && tray_->docked()) {
    window_->hide();
    setActionText(texts_->T("notice.window_minimized"));
    return;
  }
  quit();
}

// ---- drawing ----

void MainView::draw() {
  root_.draw(
      "root",
      [this] {
        drawHeader();
        ImGui::Separator();
      },
      [this] {
        // Unknown shares the pairing body, but refresh fills those widgets only in the Pairing
        // state, so they show what they last held.
        switch (lastState_) {
          case UIState::Pairing:
          case UIState::Unknown:
            drawPairingView();
            break;
          case UIState::Idle:
            drawIdleView();
            break;
          case UIState::Downloading:
            drawDownloadingView();
            break;
        }
      },
      [this] {
        ImGui::Separator();
        drawStatus();
      });
}

void MainView::drawStatus() {
  // CalcTextSize measures with the current font, so the bar's bold font must be active while the
  // text is fitted.
  ImGui::PushFont(gui::font(FontKind::Bold));
  // Only the bar's text is shortened. status_ keeps the full line, so widening the window brings
  // it back.
  statusBar_.text = fitStatusLine(status_, ImGui::GetContentRegionAvail().x, [](std::string_view t) {
    return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x;
  });
  ImGui::PopFont();
  statusBar_.draw("##status");
}

std::vector<const gui::Button*> MainView::headerButtons() const {
  std::vector<const gui::Button*> out;
  for (const gui::Button* b : {&primaryAction_, &secondaryAction_, &settingsAction_, &activityAction_,
                               &updateAction_, &repairAction_}) {
    if (b->visible) out.push_back(b);
  }
  return out;
}

void MainView::drawHeader() {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  gui::Button* buttons[] = {&primaryAction_,  &secondaryAction_, &settingsAction_,
                            &activityAction_, &updateAction_,    &repairAction_};
  const float avail = ImGui::GetContentRegionAvail().x;
  // Where the texts do not fit beside the title (long German labels, the update offer), the buttons with an
  // icon show the icon alone.
  auto total = [&] {
    float sum = 0;
    for (auto* b : buttons) {
      if (b->visible) sum += b->width() + spacing;
    }
    return sum;
  };
  // Every frame measures with full texts first; without this reset the buttons would stay reduced
  // to icons after the window grows.
  for (auto* b : buttons) b->iconOnly = false;
  // The title claims its text width plus 24, but at most 160, so a long title cannot force the
  // buttons into icons by itself.
  const float titleRoom = std::min(ImGui::CalcTextSize(title_.text.c_str()).x + 24, 160.0f);
  if (total() > avail - titleRoom) {
    for (auto* b : buttons) b->iconOnly = true;
  }
  const float right = total();
  const float x0 = ImGui::GetCursorPosX();
  ImGui::AlignTextToFramePadding();
  ImGui::BeginGroup();
  // The title is clipped to the room left of the buttons, so a long one is cut off instead of
  // running beneath them.
  ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                      ImVec2(ImGui::GetCursorScreenPos().x + std::max(0.0f, avail - right),
                             ImGui::GetCursorScreenPos().y + ImGui::GetFrameHeight() + 8),
                      true);
  title_.draw();
  ImGui::PopClipRect();
  ImGui::EndGroup();
  // total counts one spacing too many, which is added back here. With 400 available and three
  // buttons of 50 at spacing 8, total is 174, the row starts at 234 and its 166 end exactly at
  // 400.
  ImGui::SameLine(x0 + std::max(0.0f, avail - right + spacing));
  // The ids follow the order of buttons and must be kept in step with it. Being tied to position,
  // they do not shift when the update button is hidden.
  const char* ids[] = {"primary", "secondary", "settings", "activity", "update", "repair"};
  bool first = true;
  for (int i = 0; i < 6; ++i) {
    if (!buttons[i]->visible) continue;
    // The first visible button was already placed by the SameLine above; another call would move
    // it off that position.
    if (!first) ImGui::SameLine();
    first = false;
    buttons[i]->draw(ids[i]);
  }
}

void MainView::drawPairingView() {
  ImGui::Spacing();
  pairingCard_.draw("pairing", texts_->T("pairing.card_title"), [this] {
    enterCode_.draw();
    ImGui::Dummy(ImVec2(0, 6));
    pairCode_.draw();
    pairFailure_.draw();
    ImGui::Dummy(ImVec2(0, 6));
    pairExpiry_.draw();
    // The gap belongs to the expiry line and goes with it when a failure hides that line.
    if (pairExpiry_.visible) ImGui::Dummy(ImVec2(0, 6));
    gui::grid2("pairing-buttons", 2, [this](int i) {
      gui::Button& b = i == 0 ? copyCode_ : openPage_;
      const float w = b.width();
      // Centres the button in its cell: 200 wide with a button of 120 shifts it by 40. A button
      // wider than the cell starts at the left edge.
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                           std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) * 0.5f));
      b.draw(i == 0 ? "copy" : "open");
    });
  });
}

void MainView::drawIdleView() {
  ImGui::Dummy(ImVec2(0, 24));
  idleMessage_.draw();
  ImGui::Dummy(ImVec2(0, 12));
  // The title says what a click does.
  logAccordion_.titles = {texts_->T(logAccordion_.open.at(0) ? "log.hide" : "log.show")};
  // The title was chosen from the state before this draw, so a click shows its new wording in the
  // next frame.
  logAccordion_.draw("log", [this](int) { logEntry_.draw("##log"); });
}

void MainView::drawDownloadingView() {
  downloadCenter_.draw("download", [this] {
    // Bar and file name come from the last refresh; drawing asks the service for nothing.
    progress_.draw(22);
    ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));
    fileLabel_.draw();
  });
}

}  // namespace qm::desktop
