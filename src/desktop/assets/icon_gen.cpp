// Build step: writes the shell's images (the SVG icons, the application icon and PNG renderings of the tray
// icons for the toolkit) into the folder named on the command line.
#include <stb_image_write.h>
#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/assets/monogram.h"

using qm::desktop::assets::Variant;

namespace {

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

bool writePng(const std::string& path, Variant v, int w, int h, bool tight = false) {
  auto px = qm::desktop::assets::raster(v, w, h, tight);
  return stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  ok &= writeText(dir + "/quillmoss_qm.svg", qm::desktop::assets::svg(Variant::Plain));
  ok &= writeText(dir + "/quillmoss_qm_dark.svg", qm::desktop::assets::svg(Variant::Dark));
  ok &= writeText(dir + "/quillmoss_qm_pending.svg", qm::desktop::assets::svg(Variant::Pending));
  ok &= writeText(dir + "/quillmoss_qm_okay.svg", qm::desktop::assets::svg(Variant::Okay));
  ok &= writeText(dir + "/quillmoss_qm_fail.svg", qm::desktop::assets::svg(Variant::Fail));
  ok &= writePng(dir + "/app_icon.png", Variant::AppIcon, 1024, 1024);
  // The toolkit draws PNG: the tray states rendered large enough to shrink cleanly to any tray size.
  ok &= writePng(dir + "/tray_pending.png", Variant::Pending, 216, 146, true);
  ok &= writePng(dir + "/tray_okay.png", Variant::Okay, 216, 146, true);
  ok &= writePng(dir + "/tray_fail.png", Variant::Fail, 216, 146, true);
  if (!ok) {
    std::fprintf(stderr, "icon_gen: cannot write the images to %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
