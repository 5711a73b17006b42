// Widgets: small records of what to show, with setters that note real changes (so the loop redraws) and a
// draw() that emits the ImGui items. Texts are always drawn as plain text, never as a format string or
// markup. GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui_style.h"

namespace qm::desktop::gui {

enum class Align { Leading, Center };

struct Label {
  Label() = default;
  explicit Label(std::string t, FontKind f = FontKind::Regular, bool w = false)
      : text(std::move(t)), font(f), wrap(w) {}

  std::string text;
  FontKind font = FontKind::Regular;
  bool wrap = false;        // word-wrapped at the available width
  bool clip = false;        // one line, cut off with an ellipsis at the available width
  bool selectable = false;  // the user can select and copy the text
  Align align = Align::Leading;
  bool visible = true;

  void setText(std::string_view t);
  void setVisible(bool v);
  void draw(const char* id = "##label") const;
};

enum class Importance { Low, Normal, High };

struct Button {
  Button() = default;
  explicit Button(std::string t, Icon i = Icon::None, Importance imp = Importance::Normal)
      : text(std::move(t)), icon(i), importance(imp) {}

  std::string text;
  Icon icon = Icon::None;
  Importance importance = Importance::Normal;
  bool enabled = true;
  bool visible = true;
  bool iconOnly = false;  // drawn without its text where space is short (buttons with an icon only)
  std::function<void()> onTap;

  void setText(std::string_view t);
  void setIcon(Icon i);
  void setEnabled(bool e);
  void setVisible(bool v);
  // The width the button takes at the current font; zero when hidden.
  float width() const;
  // Shown while the pointer rests on the button: its text when only the icon is drawn, else nothing.
  std::string tooltip() const;
  // Draws and, when clicked while enabled, calls onTap; true when clicked.
  bool draw(const char* id) const;

  // Where the button was last drawn, in window pixels (tests click it).
  struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
  };
  const Rect& lastRect() const { return lastRect_; }

 private:
  mutable Rect lastRect_;
};

struct Entry {
  std::string text;
  std::string placeholder;
  bool password = false;
  bool multiline = false;
  bool wrap = true;  // multi-line only
  int rows = 1;      // multi-line only: visible rows
  bool readOnly = false;
  bool enabled = true;

  void setText(std::string_view t);
  // Returns true when the user changed the text this frame. width < 0 fills the available width.
  bool draw(const char* id, float width = -1.0f);
};

struct Check {
  Check() = default;
  explicit Check(std::string t, bool c = false, bool e = true) : text(std::move(t)), checked(c), enabled(e) {}

  std::string text;
  bool checked = false;
  bool enabled = true;
  std::function<void(bool)> onChanged;

  void setChecked(bool c);
  bool draw(const char* id);
};

struct ProgressBar {
  double value = 0;   // 0..1
  std::string label;  // drawn on the bar

  void setValue(double v);
  void setLabel(std::string_view l);
  void draw(float height = 0) const;
};

// Collapsible sections; with single set, opening one closes the others.
struct Accordion {
  std::vector<std::string> titles;
  std::vector<bool> open;
  bool single = true;

  void draw(const char* id, const std::function<void(int index)>& body);
};

// A bordered panel with a bold title, as high as its content (measured on one frame, used on the next).
struct Card {
  float height = 0;
  void draw(const char* id, std::string_view title, const std::function<void()>& body);
};

// Why a field's input cannot be used: a word-wrapped line in the error colour; nothing when text is empty.
void problemText(const std::string& text, const char* id = "##problem");

// Two columns: row labels on the left, widgets on the right.
void form(const char* id, const std::vector<std::pair<std::string, std::function<void()>>>& rows);

// A two-column grid of equal columns; cell(i) draws the i-th cell.
void grid2(const char* id, int cells, const std::function<void(int)>& cell);

// A scrolling area; a zero dimension fills the available space, otherwise it is at least that size.
void scrollArea(const char* id, float minWidth, float minHeight, const std::function<void()>& body,
                bool border = false);

// A list of rows with one selected row.
struct List {
  int selected = -1;
  std::function<void(int)> onSelected;

  void select(int row);
  void draw(const char* id, int count, float rowHeight, const std::function<void(int row)>& drawRow);
};

// Top, centre and bottom: the centre takes what top and bottom leave. Heights are measured on one frame and
// used on the next.
struct BorderLayout {
  float bottomHeight = 0;
  void draw(const char* id, const std::function<void()>& top, const std::function<void()>& center,
            const std::function<void()>& bottom);
};

// Content centred vertically in the available height (a column between two flexible spaces).
struct VCenter {
  float contentHeight = 0;
  void draw(const char* id, const std::function<void()>& body);
};

// Two panes side by side with a draggable divider at offset (0..1) of the width.
struct SplitPane {
  float offset = 0.5f;
  void draw(const char* id, const std::function<void()>& left, const std::function<void()>& right);
};

// Plain text centred in the available width (with optional wrapping).
void centeredText(std::string_view text, FontKind font = FontKind::Regular, bool wrap = true);

}  // namespace qm::desktop::gui
