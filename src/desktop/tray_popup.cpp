#include "desktop/tray_popup.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <algorithm>

#include "desktop/gui_style.h"
#include "desktop/view_rules.h"

namespace qm::desktop {
namespace {

// The primary monitor's work area (the screen less the panels that reserve room); the whole screen when the
// desktop names none.
ScreenRect workArea() {
  ScreenRect area{0, 0, 1280, 800};
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(m, &x, &y, &w, &h);
    if (w > 0 && h > 0) {
      area = {x, y, w, h};
    } else if (const GLFWvidmode* mode = glfwGetVideoMode(m)) {
      area = {0, 0, mode->width, mode->height};
    }
  }
  return area;
}

}  // namespace

TrayMenuPopup::~TrayMenuPopup() {
  close();
}

void TrayMenuPopup::setMenu(TrayMenu menu) {
  menu_ = std::move(menu);
  gui::markChanged();
}

void TrayMenuPopup::close() {
  if (window_) window_->close();
  window_.reset();
}

void TrayMenuPopup::toggle(int x, int y) {
  if (open()) {
    close();
    return;
  }
  anchorX_ = x;
  anchorY_ = y;
  gui::WindowOptions o;
  o.title = menu_.label.empty() ? "menu" : menu_.label + " menu";
  o.width = std::max(width_, 200);
  o.height = std::max(height_, 40);
  o.resizable = false;
  o.decorated = false;
  o.floating = true;
  // Placed inside the work area on every opening: the size measured at an earlier opening is already known
  // here, and an unchanged size would never move the menu back onto the screen later.
  const ScreenPoint at = menuPosition(x, y, o.width, o.height, workArea());
  o.x = at.x;
  o.y = at.y;
  window_ = app_.createWindow(o);
  if (!window_) return;
  window_->setContent([this] { draw(); });
  std::weak_ptr<gui::Window> weak = window_;
  window_->setOnFocusLost([this, weak] {
    if (auto w = weak.lock(); w && w == window_) close();
  });
  window_->show();
  window_->requestFocus();
}

void TrayMenuPopup::choose(std::size_t index) {
  if (index >= menu_.items.size()) return;
  auto action = menu_.items[index].action;
  close();
  if (action) app_.post(action);
}

void TrayMenuPopup::draw() {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 4));
  const ImGuiStyle& st = ImGui::GetStyle();
  float wanted = 0;
  for (const auto& item : menu_.items) {
    if (!item.separator) wanted = std::max(wanted, ImGui::CalcTextSize(item.label.c_str()).x);
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
    ImGui::PopStyleVar();
    app_.post([this] { close(); });
    return;
  }
  for (std::size_t i = 0; i < menu_.items.size(); ++i) {
    const auto& item = menu_.items[i];
    ImGui::PushID(static_cast<int>(i));
    if (item.separator) {
      ImGui::Separator();
    } else {
      ImGui::BeginDisabled(!item.enabled);
      if (ImGui::Selectable(item.label.c_str(), false, 0, ImVec2(0, ImGui::GetTextLineHeight() + 6)) &&
          item.enabled) {
        app_.post([this, i] { choose(i); });
      }
      ImGui::EndDisabled();
    }
    ImGui::PopID();
  }
  // A frame around the menu: it floats over whatever lies below.
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  fg->AddRect(ImVec2(0, 0), ImGui::GetIO().DisplaySize, ImGui::GetColorU32(ImGuiCol_Border), 0, 0, 2.0f);
  // Fit the window to its items once they are measured, keeping it on the screen.
  const int w = static_cast<int>(wanted + 2 * st.WindowPadding.x + 24);
  const int h = static_cast<int>(ImGui::GetCursorPosY() + st.WindowPadding.y);
  ImGui::PopStyleVar();
  if ((w != width_ || h != height_) && window_) {
    width_ = w;
    height_ = h;
    const ScreenPoint at = menuPosition(anchorX_, anchorY_, w, h, workArea());
    window_->resizePixels(w, h);
    window_->move(at.x, at.y);
  }
}

}  // namespace qm::desktop
