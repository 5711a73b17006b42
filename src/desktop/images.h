// The shell's embedded images: the named resources (the application icon and the SVG tray icons, drawn for
// this product at build time) and their decoded forms for the toolkit.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "desktop/gui_image.h"
#include "desktop/view_rules.h"

namespace qm::desktop {

struct Resource {
  std::string_view name;  // "app_icon.png", "quillmoss_qm_pending.svg", ...
  std::span<const unsigned char> bytes;
};

// The six named resources, available from the start of the program.
std::span<const Resource> resources();
// The resource of that name; empty bytes when there is none.
Resource resource(std::string_view name);

// The application icon (1024 x 1024) and the tray icon of a state, decoded once and kept.
const gui::Image& appIcon();
const gui::Image& trayImage(TrayIcon icon);

}  // namespace qm::desktop
