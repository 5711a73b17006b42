// Dialogs drawn over their parent window as modal overlays: confirmation, information, error, custom
// content and a folder picker. Opening returns at once; the outcome arrives through the callback on the GUI
// thread after the dialog has closed. Dialogs opened from a dialog's callback stack over it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::desktop::gui {

// The toolkit's own button and picker texts.
struct DialogTexts {
  std::string yes = "Yes";
  std::string no = "No";
  std::string ok = "OK";
  std::string cancel = "Cancel";
  std::string open = "Open";
  std::string up = "Up";
  std::string error = "Error";
  std::string information = "Information";
  std::string chooseFolder = "Choose folder";

  static DialogTexts forLanguage(const std::string& language);  // "de" or English
};

class Dialogs {
 public:
  using Id = std::uint64_t;

  struct Custom {
    std::string title;
    std::function<void()> content;
    std::string confirmText;    // empty: no confirm button
    std::string dismissText;    // empty: no dismiss button
    int width = 0, height = 0;  // 0: fit the content; larger than the window: the window's size
    std::function<void(bool confirmed)> onClosed;
    // Asked when the dialog is to close as confirmed (its button or close(id, true)); false keeps it open,
    // for a dialog that refuses its input or confirms only once its work is done.
    std::function<bool()> beforeConfirm;
  };

  Id custom(Custom spec);
  void confirm(std::string title, std::string message, std::function<void(bool)> done);
  void information(std::string title, std::string message);
  void error(const Error& err);
  // done receives the chosen folder, or nothing when dismissed.
  void folderPicker(std::string startFolder, std::function<void(std::optional<std::string>)> done);

  // Closes the dialog as if its confirm (true) or dismiss (false) button was used.
  void close(Id id, bool confirmed = false);
  void closeAll();
  // Drops every dialog without calling back (the window is going away).
  void discardAll() { stack_.clear(); }
  bool empty() const { return stack_.empty(); }
  std::size_t count() const { return stack_.size(); }
  // The dialog drawn on top, 0 when none is open.
  Id top() const { return stack_.empty() ? 0 : stack_.back()->id; }

  static DialogTexts& texts();

  // Set by the window: grows it when a dialog asks for more room than it has (sizes in device-independent
  // units).
  void setEnsureRoom(std::function<void(int width, int height)> fn) { ensureRoom_ = std::move(fn); }

  // Draws the open dialogs; called by the window after its content.
  void draw();

 private:
  struct Open {
    Id id;
    Custom spec;
    bool closing = false;
    bool confirmed = false;
    int framesDrawn = 0;
  };
  void drawFrom(std::size_t index);
  void finishClosed();

  std::vector<std::unique_ptr<Open>> stack_;
  Id nextId_ = 1;
  std::function<void(int, int)> ensureRoom_;
};

}  // namespace qm::desktop::gui
