/*
 * Decodes image bytes to RGBA with stb_image and resizes such pixels by area averaging. Both
 * functions hand back a new Image and keep no state, so one decoded icon can be scaled to several
 * sizes.
 */
#include "desktop/gui_image.h"

#include <stb_image.h>
#include <algorithm>

namespace qm::desktop::gui {

Result<Image> decodePNG(const unsigned char* data, std::size_t size) {
  int w = 0, h = 0, channels = 0;
  // The 4 asks for four bytes per pixel whatever the data holds; channels receives the source's
  // own count.
  unsigned char* pixels = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
  if (!pixels) return fail(fmt::format("decode image: {}", stbi_failure_reason()));
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(pixels);
  return img;
}

Image scaled(const Image& src, int width, int height) {
  Image out;
  if (src.empty() || width <= 0 || height <= 0) return out;
  out.width = width;
  out.height = height;
  out.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  // Source pixels per target pixel: shrinking 5 columns to 2 gives 2.5, so target column 0 takes
  // columns 0 and 1 whole and column 2 at weight 0.5.
  const double sx = static_cast<double>(src.width) / width;
  const double sy = static_cast<double>(src.height) / height;
  for (int y = 0; y < height; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (int x = 0; x < width; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double acc[4] = {0, 0, 0, 0};
      double area = 0;
      for (int iy = static_cast<int>(y0); iy < std::min(src.height, static_cast<int>(y1 + 0.999999)); ++iy) {
        const double wy = std::min<double>(iy + 1, y1) - std::max<double>(iy, y0);
        if (wy <= 0) continue;
        for (int ix = static_cast<int>(x0); ix < std::min(src.width, static_cast<int>(x1 + 0.999999)); ++ix) {
          const double wx = std::min<double>(ix + 1, x1) - std::max<double>(ix, x0);
          if (wx <= 0) continue;
          const std::uint8_t* p = &src.rgba[(static_cast<std::size_t>(iy) * src.width + ix) * 4];
          const double w = wx * wy;
          const double a = p[3] / 255.0;
          acc[0] += p[0] * a * w;
          acc[1] += p[1] * a * w;
          acc[2] += p[2] * a * w;
          acc[3] += a * w;
          area += w;
        }
      }
      std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // Fully transparent targets keep the zeros from assign, and the divisions below never see a
      // zero.
      if (area <= 0 || acc[3] <= 0) continue;
      // Dividing by the summed alpha returns to straight colour: equal parts of an opaque pixel
      // with red 255 and a clear one give red 255 and alpha 128.
      for (int c = 0; c < 3; ++c)
        q[c] = static_cast<std::uint8_t>(std::clamp(acc[c] / acc[3], 0.0, 255.0) + 0.5);
      q[3] = static_cast<std::uint8_t>(std::clamp(acc[3] / area * 255.0, 0.0, 255.0) + 0.5);
    }
  }
  return out;
}

}  // namespace qm::desktop::gui
