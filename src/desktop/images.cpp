/*
 * Serves the images built into the program in two forms: raw bytes found by name in a constant
 * table, and decoded pictures for the toolkit. Decoding waits until a picture is first asked for,
 * and the result, even an empty one after a failure, stays in a function-local static, so callers
 * may hold on to the returned references.
 */
#include "desktop/images.h"

#include <array>

#include "base/log.h"

// The size is a separate symbol because sizeof cannot measure an array declared without its bound.
#define QM_DECLARE_EMBED(sym)       \
  extern const unsigned char sym[]; \
  extern const std::size_t sym##_size;
QM_DECLARE_EMBED(qm_img_app_icon)
QM_DECLARE_EMBED(qm_img_qm_pending_svg)
QM_DECLARE_EMBED(qm_img_qm_okay_svg)
QM_DECLARE_EMBED(qm_img_qm_fail_svg)
QM_DECLARE_EMBED(qm_img_qm_svg)
QM_DECLARE_EMBED(qm_img_qm_dark_svg)
QM_DECLARE_EMBED(qm_img_tray_pending)
QM_DECLARE_EMBED(qm_img_tray_okay)
QM_DECLARE_EMBED(qm_img_tray_fail)
#undef QM_DECLARE_EMBED

namespace qm::desktop {
namespace {

const std::array<Resource, 6> kResources = {{
    {"app_icon.png", {qm_img_app_icon, qm_img_app_icon_size}},
    {"quillmoss_qm_pending.svg", {qm_img_qm_pending_svg, qm_img_qm_pending_svg_size}},
    {"quillmoss_qm_okay.svg", {qm_img_qm_okay_svg, qm_img_qm_okay_svg_size}},
    {"quillmoss_qm_fail.svg", {qm_img_qm_fail_svg, qm_img_qm_fail_svg_size}},
    {"quillmoss_qm.svg", {qm_img_qm_svg, qm_img_qm_svg_size}},
    {"quillmoss_qm_dark.svg", {qm_img_qm_dark_svg, qm_img_qm_dark_svg_size}},
}};

// A picture that cannot be decoded is logged under the given name and becomes an empty image, so
// callers get no error to handle.
gui::Image decodeOrEmpty(const unsigned char* data, std::size_t size, std::string_view name) {
  auto img = gui::decodePNG(data, size);
  if (!img) {
    log::printf("desktop: cannot decode image {}: {}", name, img.error().text());
    return {};
  }
  return *img;
}

}  // namespace

std::span<const Resource> resources() {
  return kResources;
}

Resource resource(std::string_view name) {
  for (const Resource& r : kResources) {
    if (r.name == name) return r;
  }
  // On a miss the returned name still views the caller's string and must not outlive it.
  return {name, {}};
}

const gui::Image& appIcon() {
  static const gui::Image img = decodeOrEmpty(qm_img_app_icon, qm_img_app_icon_size, "app_icon.png");
  return img;
}

const gui::Image& trayImage(TrayIcon icon) {
  // The first call decodes all three states, whichever one is asked for.
  static const gui::Image pending =
      decodeOrEmpty(qm_img_tray_pending, qm_img_tray_pending_size, "tray pending");
  static const gui::Image okay = decodeOrEmpty(qm_img_tray_okay, qm_img_tray_okay_size, "tray okay");
  static const gui::Image failed = decodeOrEmpty(qm_img_tray_fail, qm_img_tray_fail_size, "tray fail");
  switch (icon) {
    case TrayIcon::Okay:
      return okay;
    case TrayIcon::Fail:
      return failed;
    case TrayIcon::Pending:
      break;
  }
  return pending;
}

}  // namespace qm::desktop
