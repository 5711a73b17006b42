// The tray menu drawn by the toolkit: a small undecorated window that floats at the pointer, closes on a
// choice, on Escape, on a second click of the tray icon or when it loses the focus.
#pragma once

#include <memory>

#include "desktop/gui_app.h"
#include "desktop/tray.h"

namespace qm::desktop {

class TrayMenuPopup {
 public:
  explicit TrayMenuPopup(gui::App& app) : app_(app) {}
  ~TrayMenuPopup();

  void setMenu(TrayMenu menu);
  // Opens the menu near the screen point (x, y), or closes it when it is open.
  void toggle(int x, int y);
  void close();
  bool open() const { return window_ && !window_->closed(); }

 private:
  void draw();
  void choose(std::size_t index);

  gui::App& app_;
  TrayMenu menu_;
  gui::Window::Ptr window_;
  int anchorX_ = 0, anchorY_ = 0;
  int width_ = 0, height_ = 0;
};

}  // namespace qm::desktop
