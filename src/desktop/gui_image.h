// Decoded images for window icons, the tray and textures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace qm::desktop::gui {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, straight (not premultiplied) alpha

  bool empty() const { return width <= 0 || height <= 0; }
};

// Decodes PNG bytes (any bit depth or colour type) to 8-bit RGBA.
Result<Image> decodePNG(const unsigned char* data, std::size_t size);

// A copy scaled to width x height by area averaging (with premultiplied alpha, so transparent edges keep
// their colour); good for shrinking a large icon to tray and title-bar sizes.
Image scaled(const Image& source, int width, int height);

}  // namespace qm::desktop::gui
