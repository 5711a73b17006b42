/*
 * Draws one set of letter shapes in two ways: svg() writes them as paths, rectangles and a
 * polygon, while raster() tests sample points against the same shapes through colourAt(). Both
 * read the geometry tables below, so moving a letter moves it in both outputs. The colours of the
 * arrowhead and the X are spelled out separately in svg(), so a colour change has to be made in
 * both places. Coordinates are page units with y growing downwards.
 */
#include "desktop/assets/monogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace qm::desktop::assets {
namespace {

struct Rgba {
  double r, g, b, a;
};

constexpr double kW = 150, kH = 96;
// With the arrowhead, the unshifted shapes span x 9 to 115 and y 20 to 90. The shift turns that
// into 22 to 128 and 13 to 83, leaving 22 units at either side and 13 above and below.
constexpr double kDx = 13, kDy = -7;  // centres the letters on the page

// Letter geometry in page units (before the square app-icon page shifts it).
struct Ring {
  double cx, cy, outer, inner;
  bool upperHalfOnly;
};
struct Rect {
  double x0, y0, x1, y1;
};

// An arch's stroke is 19 - 7 = 12 wide, the same as a stem, so its ends meet the stems exactly:
// before the shift the first arch comes down on x 51 to 63 and 77 to 89. The second arch also
// starts at 77, so the two share the middle stem.
const Ring kRings[] = {
    {30 + kDx, 41 + kDy, 21, 9, false},  // q bowl
    {70 + kDx, 39 + kDy, 19, 7, true},   // m first arch
    {96 + kDx, 39 + kDy, 19, 7, true},   // m second arch
};
const Rect kRects[] = {
    {39 + kDx, 20 + kDy, 51 + kDx, 70 + kDy},  // q stem, running down to the arrowhead
    {51 + kDx, 39 + kDy, 63 + kDx, 62 + kDy},  // m stems
    {77 + kDx, 39 + kDy, 89 + kDx, 62 + kDy},
    {103 + kDx, 39 + kDy, 115 + kDx, 62 + kDy},
};
// Arrowhead: a downward triangle under the q's stem.
const double kArrow[3][2] = {{27 + kDx, 68 + kDy}, {63 + kDx, 68 + kDy}, {45 + kDx, 90 + kDy}};
// The fail state's X: two bars crossing where the arrowhead would be.
constexpr double kXcx = 45 + kDx, kXcy = 79 + kDy, kXhalf = 10, kXstroke = 6;

bool inLetters(double x, double y) {
  for (const Ring& r : kRings) {
    const double d = std::hypot(x - r.cx, y - r.cy);
    if (d <= r.outer && d >= r.inner && (!r.upperHalfOnly || y <= r.cy)) return true;
  }
  for (const Rect& r : kRects) {
    if (x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1) return true;
  }
  return false;
}

// Cross product of a->b and a->point. Its sign tells the side of the line the point is on, and
// divided by the length of a->b it is the distance from that line.
double edge(const double* a, const double* b, double x, double y) {
  return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
}

// Signed distance-like test: inside the triangle shrunk by inset (negative inset grows it).
bool inArrow(double x, double y, double inset = 0) {
  double e[3];
  for (int i = 0; i < 3; ++i) {
    const double* a = kArrow[i];
    const double* b = kArrow[(i + 1) % 3];
    const double len = std::hypot(b[0] - a[0], b[1] - a[1]);
    e[i] = edge(a, b, x, y) / len;
  }
  // The triangle's own third corner shows which sign means inside, so the corners of kArrow may be
  // listed in either direction. As listed, the value is 36 * 22 = 792, so inside is positive.
  const bool cw = edge(kArrow[0], kArrow[1], kArrow[2][0], kArrow[2][1]) > 0;
  for (double v : e) {
    if ((cw ? v : -v) < inset) return false;
  }
  return true;
}

// Distance from a point to a segment. Clamping t to 0..1 measures from the nearer end once the
// point lies beyond it, which gives the bars of the X round ends like the SVG's round line caps.
// The two ends must differ, or the division is by zero.
double segDist(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay;
  const double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
}

bool inX(double x, double y) {
  return segDist(x, y, kXcx - kXhalf, kXcy - kXhalf, kXcx + kXhalf, kXcy + kXhalf) <= kXstroke / 2 ||
         segDist(x, y, kXcx - kXhalf, kXcy + kXhalf, kXcx + kXhalf, kXcy - kXhalf) <= kXstroke / 2;
}

const Rgba kBlack{0, 0, 0, 1};
const Rgba kGrey{0xb3 / 255.0, 0xb3 / 255.0, 0xb3 / 255.0, 1};
const Rgba kYellow{0xff / 255.0, 0xd4 / 255.0, 0x2a / 255.0, 1};
const Rgba kGreen{0x2b / 255.0, 0xd0 / 255.0, 0x00 / 255.0, 1};
const Rgba kRed{1, 0, 0, 1};
const Rgba kNone{0, 0, 0, 0};
constexpr double kOutline = 1.6;

// The colour of one point of the page.
Rgba colourAt(Variant v, double x, double y) {
  const Rgba letters = v == Variant::Dark ? kGrey : kBlack;
  if (v == Variant::Fail) {
    if (inX(x, y)) return kRed;
    return inLetters(x, y) ? letters : kNone;
  }
  // The arrowhead is tested before the letters because the q's stem runs 2 units into it, and the
  // overlap must take the arrowhead's colour. The outline is the band between the full triangle
  // and the one shrunk by kOutline.
  if (v == Variant::Pending) {
    if (inArrow(x, y, 0)) return inArrow(x, y, kOutline) ? kYellow : kBlack;
    return inLetters(x, y) ? letters : kNone;
  }
  if (inArrow(x, y)) {
    if (v == Variant::Okay) return kGreen;
    return letters;
  }
  return inLetters(x, y) ? letters : kNone;
}

std::string hex(const Rgba& c) {
  // Room for '#', six digits and the terminator, which holds as long as each channel is within
  // 0..1. Alpha is not written.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(std::lround(c.r * 255)),
                static_cast<int>(std::lround(c.g * 255)), static_cast<int>(std::lround(c.b * 255)));
  return buf;
}

// Two decimals at most, without trailing zeros: 1.60 becomes "1.6" and 150.00 becomes "150". The
// zeros of the whole part survive because the stripping stops at the point.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Each full circle is made of two half arcs, since an SVG arc that ends where it starts is not
// drawn.
std::string ringPath(const Ring& r) {
  const std::string cx = num(r.cx), cy = num(r.cy);
  if (!r.upperHalfOnly) {
    // A full ring: two circles, the inner one cut out by the even-odd rule.
    return "M " + num(r.cx - r.outer) + " " + cy + " a " + num(r.outer) + " " + num(r.outer) + " 0 1 0 " +
           num(2 * r.outer) + " 0 a " + num(r.outer) + " " + num(r.outer) + " 0 1 0 " + num(-2 * r.outer) +
           " 0 Z M " + num(r.cx - r.inner) + " " + cy + " a " + num(r.inner) + " " + num(r.inner) +
           " 0 1 0 " + num(2 * r.inner) + " 0 a " + num(r.inner) + " " + num(r.inner) + " 0 1 0 " +
           num(-2 * r.inner) + " 0 Z";
  }
  // Outer arc over the top from left to right, a step in to the inner radius, then the inner arc
  // back with the opposite sweep. The first arch gives "M 64 32 A 19 19 0 0 1 102 32 L 90 32 A 7 7
  // 0 0 0 76 32 Z".
  return "M " + num(r.cx - r.outer) + " " + cy + " A " + num(r.outer) + " " + num(r.outer) + " 0 0 1 " +
         num(r.cx + r.outer) + " " + cy + " L " + num(r.cx + r.inner) + " " + cy + " A " + num(r.inner) +
         " " + num(r.inner) + " 0 0 0 " + num(r.cx - r.inner) + " " + cy + " Z";
}

}  // namespace

double pageWidth(Variant) {
  return kW;
}
double pageHeight(Variant v) {
  return v == Variant::AppIcon ? kW : kH;
}

std::string svg(Variant v) {
  const Rgba letters = v == Variant::Dark ? kGrey : kBlack;
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"39.1mm\" height=\"25.0mm\" viewBox=\"0 0 " +
         num(kW) + " " + num(kH) + "\">\n";
  out += "  <g fill=\"" + hex(letters) + "\" fill-rule=\"evenodd\">\n";
  for (const Ring& r : kRings) out += "    <path d=\"" + ringPath(r) + "\"/>\n";
  for (const Rect& r : kRects) {
    out += "    <rect x=\"" + num(r.x0) + "\" y=\"" + num(r.y0) + "\" width=\"" + num(r.x1 - r.x0) +
           "\" height=\"" + num(r.y1 - r.y0) + "\"/>\n";
  }
  out += "  </g>\n";
  const std::string points = num(kArrow[0][0]) + "," + num(kArrow[0][1]) + " " + num(kArrow[1][0]) + "," +
                             num(kArrow[1][1]) + " " + num(kArrow[2][0]) + "," + num(kArrow[2][1]);
  // Written after the letters so that it paints over the end of the q's stem, the same precedence
  // colourAt() gives it.
  switch (v) {
    case Variant::Fail:
      out += "  <g stroke=\"#ff0000\" stroke-width=\"" + num(kXstroke) + "\" stroke-linecap=\"round\">\n";
      out += "    <line x1=\"" + num(kXcx - kXhalf) + "\" y1=\"" + num(kXcy - kXhalf) + "\" x2=\"" +
             num(kXcx + kXhalf) + "\" y2=\"" + num(kXcy + kXhalf) + "\"/>\n";
      out += "    <line x1=\"" + num(kXcx - kXhalf) + "\" y1=\"" + num(kXcy + kXhalf) + "\" x2=\"" +
             num(kXcx + kXhalf) + "\" y2=\"" + num(kXcy - kXhalf) + "\"/>\n";
      out += "  </g>\n";
      break;
    case Variant::Pending:
      out += "  <polygon points=\"" + points + "\" fill=\"#ffd42a\" stroke=\"#000000\" stroke-width=\"" +
             num(kOutline) + "\" stroke-linejoin=\"round\" paint-order=\"fill\"/>\n";
      break;
    case Variant::Okay:
      out += "  <polygon points=\"" + points + "\" fill=\"#2bd000\"/>\n";
      break;
    default:
      out += "  <polygon points=\"" + points + "\" fill=\"" + hex(letters) + "\"/>\n";
      break;
  }
  out += "</svg>\n";
  return out;
}

std::vector<std::uint8_t> raster(Variant v, int width, int height, bool tight) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4, 0);
  // The letters occupy the 150 x 96 page; on the square page they sit in its middle. The tight box is the
  // letters' extent with a hair of margin.
  double left = 0, top = 0, pw = pageWidth(v), ph = pageHeight(v);
  // One unit of margin at the left, top and right of the letters. The bottom, at 85, is as far as
  // the X of the fail state reaches: 72 + 10 + 3. The box is 108 x 73, so a 216 x 146 image is
  // filled at exactly scale 2.
  if (tight) {
    left = 8 + kDx;
    top = 19 + kDy;
    pw = 116 - 8;
    ph = 92 - 19;
  }
  // Only the square page is taller than the letters' page: (150 - 96) / 2 = 27 units down.
  const double yShift = tight ? 0 : (ph - kH) / 2;
  // The smaller ratio makes the whole box fit; ox and oy then split the pixels left over evenly
  // between the two sides. A page unit u lands on pixel u * scale + ox.
  const double scale = std::min(width / pw, height / ph);
  const double ox = (width - pw * scale) / 2 - left * scale, oy = (height - ph * scale) / 2 - top * scale;
  constexpr int kSamples = 4;  // per axis
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // The inverse mapping, from the centre of a sample cell back to page units. The samples
          // of a pixel sit at 0.125, 0.375, 0.625 and 0.875 along each axis.
          const double ux = (x + (sx + 0.5) / kSamples - ox) / scale;
          const double uy = (y + (sy + 0.5) / kSamples - oy) / scale - yShift;
          const Rgba c = colourAt(v, ux, uy);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
      // No sample hit a shape: the pixel keeps its zeros, and the division by a below is avoided.
      if (a <= 0) continue;
      // Dividing by the summed alpha rather than by 16 keeps edge colours from darkening. With 4
      // of 16 samples red, the pixel is full red (255) with alpha 64.
      p[0] = static_cast<std::uint8_t>(std::lround(r / a * 255));
      p[1] = static_cast<std::uint8_t>(std::lround(g / a * 255));
      p[2] = static_cast<std::uint8_t>(std::lround(b / a * 255));
      p[3] = static_cast<std::uint8_t>(std::lround(a / (kSamples * kSamples) * 255));
    }
  }
  return px;
}

}  // namespace qm::desktop::assets
