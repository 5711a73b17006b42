// Look of the toolkit: the embedded fonts, the theme, the drawn icons, and the change counter that tells
// the loop a redraw is due.
#pragma once

#include <cstdint>

struct ImFont;
struct ImDrawList;
struct ImVec2;

namespace qm::desktop::gui {

enum class FontKind { Regular, Bold, Title, Code };

// Adds the embedded fonts to the current ImGui context's atlas (German and typographic punctuation
// included) and applies the theme. Call once per context, before its first frame.
void setUpContext(float scale);
// A font of the current context.
ImFont* font(FontKind kind);

// Widget setters call markChanged() when a value really changed; the loop redraws when the counter moved.
void markChanged();
std::uint64_t changeGeneration();

enum class Icon { None, Play, Pause, Settings, Refresh, Copy, Computer, FolderOpen };
// Draws the icon into the square at min with side size.
void drawIcon(ImDrawList* list, Icon icon, const ImVec2& min, float size, unsigned int color);

// The colours of the theme that the widgets use directly.
unsigned int colorInputBackground();
unsigned int colorAccent();
unsigned int colorCardBorder();

}  // namespace qm::desktop::gui
