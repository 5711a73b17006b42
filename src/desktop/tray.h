// The system tray icon with its menu, behind a small interface: an XEmbed tray icon on X11 (docked with
// whichever tray host owns the screen's tray selection, and again when a host appears later), and a menu
// that the toolkit draws as a popup window of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/gui_image.h"

namespace qm::desktop::gui {
class App;
}

namespace qm::desktop {

struct TrayMenuItem {
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::function<void()> action;  // runs on the GUI thread after the menu has closed

  static TrayMenuItem Separator() {
    TrayMenuItem s;
    s.separator = true;
    return s;
  }
};

struct TrayMenu {
  std::string label;
  std::vector<TrayMenuItem> items;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // True while a tray host shows the icon.
  virtual bool docked() const = 0;
  virtual void setIcon(const gui::Image& image) = 0;
  // Replaces the menu; an open menu shows the new items at once.
  virtual void setMenu(TrayMenu menu) = 0;
  virtual void setTooltip(const std::string& text) = 0;
};

// The X11 tray for the app; nullptr when no X display can be opened (the shell then runs without a tray).
// Must be created and destroyed on the GUI thread; it runs its own X connection on a thread it owns.
std::unique_ptr<Tray> newSystemTray(gui::App& app);

}  // namespace qm::desktop
