/*
 * Checks the pictures built into the program, first as raw bytes and then as decoded pixels, and
 * the scaling of images. The SVG sources are searched for their colour codes, and the decoded tray
 * icons must contain the same colours, so a change of colour has to be made in both tests. Scaling
 * is tried on a small hand-made image whose results can be worked out on paper.
 */
#include "desktop/images.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace qm::desktop {
namespace {

// Looks at fully opaque pixels only, since the blended ones at soft edges have mixed colours. Each
// channel may be off by 2 to allow for rounding.
bool hasColour(const gui::Image& img, int r, int g, int b) {
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    if (img.rgba[i + 3] == 255 && std::abs(img.rgba[i] - r) <= 2 && std::abs(img.rgba[i + 1] - g) <= 2 &&
        std::abs(img.rgba[i + 2] - b) <= 2) {
      return true;
    }
  }
  return false;
}

TEST(DesktopImages, SixNamedResourcesAreEmbedded) {
  std::set<std::string> names;
  for (const Resource& r : resources()) {
    names.insert(std::string(r.name));
    EXPECT_GT(r.bytes.size(), 100u) << r.name;
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"app_icon.png", "quillmoss_qm_pending.svg", "quillmoss_qm_okay.svg",
                                   "quillmoss_qm_fail.svg", "quillmoss_qm.svg", "quillmoss_qm_dark.svg"}));
  // An unknown name gives an empty resource, not an error.
  EXPECT_TRUE(resource("nothing.png").bytes.empty());

  auto svg = [](std::string_view name) {
    auto b = resource(name).bytes;
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  EXPECT_NE(svg("quillmoss_qm_pending.svg").find("#ffd42a"), std::string::npos);
  EXPECT_NE(svg("quillmoss_qm_pending.svg").find("stroke=\"#000000\""), std::string::npos);
  EXPECT_NE(svg("quillmoss_qm_okay.svg").find("#2bd000"), std::string::npos);
  EXPECT_NE(svg("quillmoss_qm_fail.svg").find("#ff0000"), std::string::npos);
  EXPECT_EQ(svg("quillmoss_qm_fail.svg").find("polygon"), std::string::npos)
      << "no arrowhead in the fail icon";
  EXPECT_NE(svg("quillmoss_qm_dark.svg").find("#b3b3b3"), std::string::npos);
  EXPECT_EQ(svg("quillmoss_qm_dark.svg").find("#000000"), std::string::npos);
  EXPECT_NE(svg("quillmoss_qm.svg").find("width=\"39.1mm\" height=\"25.0mm\""), std::string::npos);
}

TEST(DesktopImages, DecodedIconsCarryTheirStateColours) {
  const gui::Image& app = appIcon();
  ASSERT_EQ(app.width, 1024);
  ASSERT_EQ(app.height, 1024);
  EXPECT_TRUE(hasColour(app, 0, 0, 0));
  // Index 3 is the alpha of the top left pixel.
  EXPECT_EQ(app.rgba[3], 0) << "transparent background";

  EXPECT_TRUE(hasColour(trayImage(TrayIcon::Pending), 0xff, 0xd4, 0x2a));
  EXPECT_TRUE(hasColour(trayImage(TrayIcon::Okay), 0x2b, 0xd0, 0x00));
  EXPECT_TRUE(hasColour(trayImage(TrayIcon::Fail), 0xff, 0x00, 0x00));
  EXPECT_FALSE(hasColour(trayImage(TrayIcon::Fail), 0x2b, 0xd0, 0x00));
  EXPECT_FALSE(hasColour(trayImage(TrayIcon::Okay), 0xff, 0xd4, 0x2a));
}

TEST(DesktopImages, ScaledKeepsEdgesAndTransparency) {
  gui::Image img{4, 2, {}};
  // Left half opaque red, right half transparent black.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool red = x < 2;
      img.rgba.insert(img.rgba.end(), {static_cast<std::uint8_t>(red ? 255 : 0), 0, 0,
                                       static_cast<std::uint8_t>(red ? 255 : 0)});
    }
  }
  // Each result pixel covers a 2 by 2 block: the left one is all red, the right one all
  // transparent, and index 7 is the right one's alpha.
  gui::Image half = gui::scaled(img, 2, 1);
  ASSERT_EQ(half.rgba.size(), 8u);
  EXPECT_EQ(half.rgba[0], 255);
  EXPECT_EQ(half.rgba[3], 255);
  EXPECT_EQ(half.rgba[7], 0);
  // All eight pixels fall into one. Alpha is 4 * 255 / 8 = 127.5, hence the tolerance of 1. Red is
  // weighted by alpha and stays 255; a plain average would halve it.
  gui::Image mixed = gui::scaled(img, 1, 1);
  EXPECT_EQ(mixed.rgba[0], 255) << "transparent pixels do not darken the colour";
  EXPECT_NEAR(mixed.rgba[3], 128, 1);
  EXPECT_FALSE(gui::decodePNG(reinterpret_cast<const unsigned char*>("not a png"), 9));
}

}  // namespace
}  // namespace qm::desktop
