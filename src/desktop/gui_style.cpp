/*
 * Gives an ImGui context its fonts and theme and serves fonts, colours and vector icons to the
 * widgets. setUpContext stores the loaded fonts in a table keyed by context, and font() reads the
 * same table for whichever context is current. The table is per thread, so both must run on the
 * same thread. The change counter, by contrast, is a single number shared by all contexts.
 */
#include "desktop/gui_style.h"

#include <imgui.h>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

extern const unsigned char qm_font_sans[];
extern const std::size_t qm_font_sans_size;
extern const unsigned char qm_font_sans_bold[];
extern const std::size_t qm_font_sans_bold_size;
extern const unsigned char qm_font_mono_bold[];
extern const std::size_t qm_font_mono_bold_size;

namespace qm::desktop::gui {
namespace {

// Starts at 1, so a reader whose remembered value begins at 0 sees a change on its first look.
std::uint64_t generation = 1;

// Latin-1 and Latin Extended-A (German and other European letters), general punctuation („“ — … ·), the
// euro sign, arrows, the minus sign, geometric shapes and check marks.
const ImWchar kTextRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x21FF,
                               0x2212, 0x2212, 0x25A0, 0x25FF, 0x2713, 0x2717, 0};

// Borrowed pointers: the atlas that created the fonts owns them. They stay null until setUpContext
// has run for the context.
struct Fonts {
  ImFont* regular = nullptr;
  ImFont* bold = nullptr;
  ImFont* title = nullptr;
  ImFont* code = nullptr;
};

// One set per ImGui context: each window has its own context and atlas.
Fonts& fontsOf(ImGuiContext* ctx) {
  // The returned reference points into this vector, so don't hold it across a call that may add
  // another context. If a new context reuses an old address, its entry is found again and
  // setUpContext overwrites the pointers.
  static thread_local std::vector<std::pair<ImGuiContext*, Fonts>> all;
  for (auto& [c, f] : all) {
    if (c == ctx) return f;
  }
  all.emplace_back(ctx, Fonts{});
  return all.back().second;
}

// Adds one font at px pixels to the current context's atlas. ImGui keeps the pointer to the glyph
// ranges instead of copying them, so kTextRanges has to have static lifetime.
ImFont* addFont(const unsigned char* data, std::size_t size, float px) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes live in the program image
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(size),
                                                    px, &cfg, kTextRanges);
}

// Starts from ImGui's light palette, so colours not assigned here keep its values. Sizes are
// written for scale 1.
void applyTheme(float scale) {
  ImGuiStyle& s = ImGui::GetStyle();
  ImGui::StyleColorsLight(&s);
  s.WindowPadding = ImVec2(12, 12);
  s.FramePadding = ImVec2(8, 5);
  s.ItemSpacing = ImVec2(8, 7);
  s.FrameRounding = 4;
  s.GrabRounding = 4;
  s.ChildRounding = 6;
  s.PopupRounding = 6;
  s.WindowRounding = 0;
  s.WindowBorderSize = 0;
  s.FrameBorderSize = 1;
  s.ScrollbarSize = 12;
  ImVec4* c = s.Colors;
  c[ImGuiCol_WindowBg] = ImVec4(0.97f, 0.97f, 0.98f, 1);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = ImVec4(1, 1, 1, 1);
  c[ImGuiCol_Border] = ImVec4(0.80f, 0.81f, 0.84f, 1);
  c[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 1);
  c[ImGuiCol_Button] = ImVec4(0.90f, 0.91f, 0.93f, 1);
  c[ImGuiCol_ButtonHovered] = ImVec4(0.82f, 0.87f, 0.95f, 1);
  c[ImGuiCol_ButtonActive] = ImVec4(0.70f, 0.80f, 0.95f, 1);
  c[ImGuiCol_Header] = ImVec4(0.90f, 0.91f, 0.93f, 1);
  c[ImGuiCol_HeaderHovered] = ImVec4(0.84f, 0.88f, 0.95f, 1);
  c[ImGuiCol_HeaderActive] = ImVec4(0.76f, 0.83f, 0.95f, 1);
  c[ImGuiCol_PlotHistogram] = ImVec4(0.16f, 0.55f, 0.20f, 1);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0.1f, 0.1f, 0.12f, 0.35f);
  // Multiplies the sizes set so far, so new ones belong above this call: at scale 1.5 the window
  // padding of 12 becomes 18.
  s.ScaleAllSizes(scale);
}

}  // namespace

void setUpContext(float scale) {
  ImGuiIO& io = ImGui::GetIO();
  Fonts& f = fontsOf(ImGui::GetCurrentContext());
  // Glyphs are rasterised at their final size instead of being stretched: at scale 2 the regular
  // font is loaded at 30 pixels.
  f.regular = addFont(qm_font_sans, qm_font_sans_size, 15.0f * scale);
  f.bold = addFont(qm_font_sans_bold, qm_font_sans_bold_size, 15.0f * scale);
  f.title = addFont(qm_font_sans_bold, qm_font_sans_bold_size, 19.0f * scale);
  f.code = addFont(qm_font_mono_bold, qm_font_mono_bold_size, 30.0f * scale);
  io.FontDefault = f.regular;
  applyTheme(scale);
}

ImFont* font(FontKind kind) {
  Fonts& f = fontsOf(ImGui::GetCurrentContext());
  switch (kind) {
    case FontKind::Bold:
      return f.bold;
    case FontKind::Title:
      return f.title;
    case FontKind::Code:
      return f.code;
    // Leaves the switch for the return below, which also serves as the fallback for a value
    // outside the enum.
    case FontKind::Regular:
      break;
  }
  return f.regular;
}

void markChanged() {
  ++generation;
}
std::uint64_t changeGeneration() {
  return generation;
}

// The same white as ImGuiCol_FrameBg in applyTheme; change both together.
unsigned int colorInputBackground() {
  return IM_COL32(255, 255, 255, 255);
}
// Button::draw uses this as the base of high-importance buttons and has its own fixed hover and
// pressed shades, which need to follow a new accent.
unsigned int colorAccent() {
  return IM_COL32(40, 110, 200, 255);
}
unsigned int colorCardBorder() {
  return IM_COL32(205, 207, 214, 255);
}

void drawIcon(ImDrawList* dl, Icon icon, const ImVec2& min, float size, unsigned int color) {
  const float s = size;
  const ImVec2 c(min.x + s * 0.5f, min.y + s * 0.5f);
  // The floor keeps small icons legible; it applies below about 13.6 pixels, where 0.11 of the
  // size drops under 1.5.
  const float t = std::max(1.5f, s * 0.11f);  // stroke width
  // Maps unit-square coordinates to the screen: with min (100, 50) and size 20, P(0.25, 0.15) is
  // (105, 53).
  auto P = [&](float x, float y) { return ImVec2(min.x + x * s, min.y + y * s); };
  switch (icon) {
    case Icon::None:
      return;
    case Icon::Play:
      dl->AddTriangleFilled(P(0.25f, 0.15f), P(0.25f, 0.85f), P(0.85f, 0.5f), color);
      return;
    case Icon::Pause:
      dl->AddRectFilled(P(0.22f, 0.15f), P(0.42f, 0.85f), color, 1.0f);
      dl->AddRectFilled(P(0.58f, 0.15f), P(0.78f, 0.85f), color, 1.0f);
      return;
    case Icon::Settings: {
      const float r1 = s * 0.47f, r0 = s * 0.30f;
      for (int i = 0; i < 8; ++i) {
        const float a = static_cast<float>(i) * 3.14159265f / 4.0f;
        dl->AddLine(ImVec2(c.x + std::cos(a) * r0, c.y + std::sin(a) * r0),
                    ImVec2(c.x + std::cos(a) * r1, c.y + std::sin(a) * r1), color, s * 0.16f);
      }
      // The ring's stroke spans 0.17 to 0.33 of the size and so overlaps the teeth, which start at
      // 0.30.
      dl->AddCircle(c, s * 0.25f, color, 0, s * 0.16f);
      return;
    }
    case Icon::Refresh: {
      const float r = s * 0.34f;
      dl->PathArcTo(c, r, -0.5f, 4.4f, 20);
      dl->PathStroke(color, 0, t);
      // The arrowhead sits where the arc begins, so this angle must match the first one given to
      // PathArcTo.
      const ImVec2 end(c.x + std::cos(-0.5f) * r, c.y + std::sin(-0.5f) * r);
      dl->AddTriangleFilled(ImVec2(end.x - s * 0.18f, end.y - s * 0.02f),
                            ImVec2(end.x + s * 0.14f, end.y - s * 0.06f),
                            ImVec2(end.x + s * 0.02f, end.y + s * 0.22f), color);
      return;
    }
    case Icon::Copy:
      dl->AddRect(P(0.32f, 0.10f), P(0.88f, 0.70f), color, s * 0.08f, 0, t);
      // Filling the front sheet with the window background hides the part of the back sheet behind
      // it, so it has to come between the two outlines.
      dl->AddRectFilled(P(0.12f, 0.30f), P(0.68f, 0.90f), ImGui::GetColorU32(ImGuiCol_WindowBg), s * 0.08f);
      dl->AddRect(P(0.12f, 0.30f), P(0.68f, 0.90f), color, s * 0.08f, 0, t);
      return;
    case Icon::Computer:
      dl->AddRect(P(0.08f, 0.12f), P(0.92f, 0.68f), color, s * 0.06f, 0, t);
      dl->AddLine(P(0.5f, 0.68f), P(0.5f, 0.84f), color, t);
      dl->AddLine(P(0.28f, 0.86f), P(0.72f, 0.86f), color, t);
      return;
    case Icon::FolderOpen: {
      // The back stays an open line: its ends lie on the outline of the lid drawn next.
      const ImVec2 pts[] = {P(0.08f, 0.82f), P(0.08f, 0.18f), P(0.38f, 0.18f),
                            P(0.46f, 0.30f), P(0.84f, 0.30f), P(0.84f, 0.45f)};
      dl->AddPolyline(pts, 6, color, 0, t);
      const ImVec2 lid[] = {P(0.08f, 0.82f), P(0.26f, 0.45f), P(0.96f, 0.45f), P(0.78f, 0.82f)};
      dl->AddPolyline(lid, 4, color, ImDrawFlags_Closed, t);
      return;
    }
  }
}

}  // namespace qm::desktop::gui
