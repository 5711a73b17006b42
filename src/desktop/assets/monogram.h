// The product's monogram "qm": bold letters that touch, the q's stem running down into an arrowhead so the
// mark reads as a download arrow. One geometry serves the SVG files and the raster images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::desktop::assets {

enum class Variant {
  Plain,    // black letters and arrowhead
  Dark,     // light grey letters and arrowhead, for dark backgrounds
  Pending,  // yellow arrowhead with a thin black outline
  Okay,     // green arrowhead
  Fail,     // no arrowhead; a red X in its place
  AppIcon,  // black, on a square page
};

// The page in user units: 150 x 96 (39.1 mm x 25.0 mm), or 150 x 150 for the app icon.
double pageWidth(Variant v);
double pageHeight(Variant v);

std::string svg(Variant v);

// RGBA pixels (straight alpha) of the variant scaled into a width x height image, centred, aspect kept.
// With tight set, the letters fill the image (the page's margins are left out), as small tray slots need.
std::vector<std::uint8_t> raster(Variant v, int width, int height, bool tight = false);

}  // namespace qm::desktop::assets
