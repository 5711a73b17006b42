/*
 * Draws the widgets in ImGui's immediate style: state lives in the widget objects, and the draw
 * functions lay out, paint and take input for one frame. Setters go through assign, which moves
 * the change counter only for a real change, while user edits and newly measured sizes call
 * markChanged directly. Card, BorderLayout and VCenter lay out with a size measured in the
 * previous frame, so changed content needs one more frame to settle. Content callbacks run inside
 * open ImGui scopes and must leave ImGui's stacks as they found them.
 */
#include "desktop/gui_widgets.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <algorithm>
#include <cmath>

namespace qm::desktop::gui {
namespace {

// Pops the font on every way out of a scope, which Label::draw relies on with its early returns.
// Copying is disabled because a copy would pop a second time.
struct FontScope {
  explicit FontScope(FontKind k) { ImGui::PushFont(font(k)); }
  ~FontScope() { ImGui::PopFont(); }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;
};

// Splits text into lines that fit width with the current font (explicit line breaks kept).
std::vector<std::string_view> wrapLines(std::string_view text, float width) {
  // The lines are views into text, so the caller has to keep it alive while using them.
  std::vector<std::string_view> lines;
  ImFont* f = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // Empty text still yields one empty line, so callers reserve the height of a line for it.
  if (p == end) return {std::string_view()};
  while (p < end) {
    const char* nl = std::find(p, end, '\n');
    // With width 0 lines end only at explicit breaks.
    const char* cut = width > 0 ? f->CalcWordWrapPositionA(size / f->FontSize, p, nl, width) : nl;
    if (cut == p && p < nl) cut = p + 1;  // never loop on a single over-long glyph
    lines.emplace_back(p, static_cast<std::size_t>(cut - p));
    p = cut;
    while (p < nl && *p == ' ') ++p;
    // Steps over the break only once its paragraph is used up; otherwise the loop goes on with the
    // rest of it. With room for two letters, "ab cd\nef" becomes "ab", "cd", "ef".
    if (p == nl && nl < end) ++p;
  }
  return lines;
}

// Turns the wrapping into real line breaks for InputTextMultiline, so the result is for display
// and must not be stored back as the text.
std::string wrapped(std::string_view text, float width) {
  std::string out;
  for (auto line : wrapLines(text, width)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Equal values return before markChanged, so setters may be called every frame without causing
// endless redraws. Both arguments must have the same type T, hence the std::string built in the
// setText functions.
template <typename T>
bool assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  markChanged();
  return true;
}

}  // namespace

void centeredText(std::string_view text, FontKind kind, bool wrap) {
  FontScope fs(kind);
  const float avail = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorPosX();
  for (auto line : wrapLines(text, wrap ? avail : 0)) {
    const float w = ImGui::CalcTextSize(line.data(), line.data() + line.size()).x;
    ImGui::SetCursorPosX(x0 + std::max(0.0f, (avail - w) * 0.5f));
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
  }
}

void Label::setText(std::string_view t) {
  assign(text, std::string(t));
}
void Label::setVisible(bool v) {
  assign(visible, v);
}

// The first matching mode wins: selectable, then clip, then centred, then plain. A clipped label
// therefore ignores align and wrap.
void Label::draw(const char* id) const {
  if (!visible) return;
  FontScope fs(font);
  const float avail = ImGui::GetContentRegionAvail().x;
  if (selectable) {
    static std::string shown;  // the widget reads it during the call only
    // The input box insets its text by the frame padding on both sides, so the lines must fit the
    // narrower width.
    shown = wrap ? wrapped(text, avail - 2 * ImGui::GetStyle().FramePadding.x) : text;
    const int lines = static_cast<int>(std::count(shown.begin(), shown.end(), '\n')) + 1;
    // Exactly as tall as the lines, so the box has nothing to scroll: three lines of 15 with
    // padding 5 give 55.
    const float h = lines * ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().FramePadding.y;
    // Without background and border the read-only box looks like ordinary text.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::InputTextMultiline(id, &shown, ImVec2(-FLT_MIN, h), ImGuiInputTextFlags_ReadOnly);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    return;
  }
  if (clip) {
    std::string_view line = text;
    // Without a line break find returns npos, and substr then keeps the whole text.
    line = line.substr(0, line.find('\n'));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    const ImVec2 max(pos.x + avail, pos.y + h);
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), pos, max, max.x, max.x, line.data(),
                              line.data() + line.size(), nullptr);
    // RenderTextEllipsis only paints; the dummy item claims the space so the next widget lands
    // below.
    ImGui::Dummy(ImVec2(avail, h));
    return;
  }
  if (align == Align::Center) {
    centeredText(text, font, wrap);
    return;
  }
  // A wrap position of 0 means the right edge of the content region.
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
}

void Button::setText(std::string_view t) {
  assign(text, std::string(t));
}
void Button::setIcon(Icon i) {
  assign(icon, i);
}
void Button::setEnabled(bool e) {
  assign(enabled, e);
}
void Button::setVisible(bool v) {
  assign(visible, v);
}

// Has to match the layout in draw. With padding 8, font size 15, inner spacing 4 and text 40 wide,
// icon and text need 16 + 15 + 4 + 40 = 75, the icon alone 31. An iconOnly button without an icon
// still shows its text.
float Button::width() const {
  if (!visible) return 0;
  const ImGuiStyle& st = ImGui::GetStyle();
  const bool showText = !(iconOnly && icon != Icon::None);
  float w = (showText ? ImGui::CalcTextSize(text.c_str()).x : 0) + 2 * st.FramePadding.x;
  if (icon != Icon::None) w += ImGui::GetFontSize() + (text.empty() || !showText ? 0 : st.ItemInnerSpacing.x);
  return w;
}

// Only a button that hides its text offers it as a tooltip.
std::string Button::tooltip() const {
  return iconOnly && icon != Icon::None ? text : std::string();
}

bool Button::draw(const char* id) const {
  if (!visible) return false;
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 size(width(), ImGui::GetFrameHeight());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Counts the pushed colours so that the pop below matches whichever branch ran.
  int colors = 0;
  if (importance == Importance::Low) {
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    colors = 1;
  } else if (importance == Importance::High) {
    ImGui::PushStyleColor(ImGuiCol_Button, colorAccent());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(60, 130, 220, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(30, 90, 170, 255));
    colors = 3;
  }
  ImGui::BeginDisabled(!enabled);
  // The label holds only an ID, so ImGui paints just the frame, and a new text doesn't change the
  // button's identity between press and release.
  std::string buttonId = std::string("##") + id;
  bool clicked = ImGui::Button(buttonId.c_str(), size);
  // GetColorU32 applies the alpha that BeginDisabled lowered, so the colour must be taken before
  // EndDisabled.
  ImU32 fg =
      importance == Importance::High ? IM_COL32(255, 255, 255, 255) : ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float x = pos.x + st.FramePadding.x;
  if (icon != Icon::None) {
    drawIcon(dl, icon, ImVec2(x, pos.y + st.FramePadding.y), ImGui::GetFontSize(), fg);
    x += ImGui::GetFontSize() + st.ItemInnerSpacing.x;
  }
  if (!(iconOnly && icon != Icon::None)) {
    const ImVec2 at(x, pos.y + st.FramePadding.y);
    dl->AddText(at, fg, text.c_str());
    // Drawn past ImGui's text functions: its log (copying a window's text, tests) would not see the label.
    if (ImGui::GetCurrentContext()->LogEnabled) ImGui::LogRenderedText(&at, text.c_str());
  }
  ImGui::EndDisabled();
  if (importance == Importance::Low) ImGui::PopStyleVar();
  ImGui::PopStyleColor(colors);
  // Stored relative to the main viewport, since ImGui's screen positions may include the window's
  // own offset.
  lastRect_ = {pos.x - ImGui::GetMainViewport()->Pos.x, pos.y - ImGui::GetMainViewport()->Pos.y, size.x,
               size.y};
  // IsItemHovered asks about the last item, so no other item may be submitted after the button
  // before this point. Disabled buttons show their tooltip too.
  if (const std::string tip = tooltip();
      !tip.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(tip.c_str());
    ImGui::EndTooltip();
  }
  // The callback comes last, when the style and disabled stacks are balanced again.
  if (clicked && enabled) {
    if (onTap) onTap();
    return true;
  }
  return false;
}

void Entry::setText(std::string_view t) {
  assign(text, std::string(t));
}

bool Entry::draw(const char* id, float width) {
  ImGui::BeginDisabled(!enabled);
  ImGuiInputTextFlags flags = readOnly ? ImGuiInputTextFlags_ReadOnly : 0;
  bool changed = false;
  if (multiline) {
    // A row count below 1 is treated as one row.
    const float h = static_cast<float>(std::max(rows, 1)) * ImGui::GetTextLineHeight() +
                    2 * ImGui::GetStyle().FramePadding.y;
    if (readOnly && wrap) {
      // Read-only text is shown wrapped; a copy keeps the stored text intact.
      std::string shown = wrapped(
          text, (width > 0 ? width : ImGui::GetContentRegionAvail().x) - 3 * ImGui::GetStyle().ScrollbarSize);
      // The result is ignored and changed stays false, because this copy is rebuilt on every draw.
      ImGui::InputTextMultiline(id, &shown, ImVec2(width, h), flags);
    } else {
      // ImGui edits text in place, bypassing assign; that is why the change is reported by hand
      // below.
      changed = ImGui::InputTextMultiline(id, &text, ImVec2(width, h), flags);
    }
  } else {
    if (password) flags |= ImGuiInputTextFlags_Password;
    // Any negative width means up to the right edge, which ImGui expresses as -FLT_MIN.
    ImGui::SetNextItemWidth(width < 0 ? -FLT_MIN : width);
    changed = ImGui::InputTextWithHint(id, placeholder.c_str(), &text, flags);
  }
  ImGui::EndDisabled();
  if (changed) markChanged();
  return changed;
}

void Check::setChecked(bool c) {
  assign(checked, c);
}

bool Check::draw(const char* id) {
  ImGui::BeginDisabled(!enabled);
  // ImGui shows the part before "##" but derives the ID from the whole string, so a new text also
  // gives a new ID.
  std::string label = text + "##" + id;
  bool changed = ImGui::Checkbox(label.c_str(), &checked);
  ImGui::EndDisabled();
  if (changed) {
    markChanged();
    // checked already holds the new value here. setChecked doesn't call onChanged; only a click
    // does.
    if (onChanged) onChanged(checked);
  }
  return changed;
}

void ProgressBar::setValue(double v) {
  // Clamping comes before the comparison, so going from 1.0 to 1.2 counts as no change.
  assign(value, std::clamp(v, 0.0, 1.0));
}

void ProgressBar::setLabel(std::string_view l) {
  assign(label, std::string(l));
}

void ProgressBar::draw(float height) const {
  // Passing a label, even an empty one, replaces the percentage ImGui would print itself.
  ImGui::ProgressBar(static_cast<float>(value),
                     ImVec2(-FLT_MIN, height > 0 ? height : ImGui::GetFrameHeight()), label.c_str());
}

void Accordion::draw(const char* id, const std::function<void(int)>& body) {
  ImGui::PushID(id);
  // Follows titles when their number changes; added sections start closed.
  open.resize(titles.size(), false);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    // Makes open the authority over ImGui's stored state, so a differing return value can only
    // come from the user toggling the header.
    ImGui::SetNextItemOpen(open[i], ImGuiCond_Always);
    const bool now = ImGui::CollapsingHeader(titles[i].c_str());
    if (now != open[i]) {
      // Sections above were already drawn in this frame: if 0 is open and 2 is clicked, 0
      // disappears in the next frame, which markChanged requests. Clicking the open section closes
      // it and leaves none open.
      if (single && now) std::fill(open.begin(), open.end(), false);
      open[i] = now;
      markChanged();
    }
    if (open[i]) {
      ImGui::Indent(4);
      body(static_cast<int>(i));
      ImGui::Unindent(4);
    }
    ImGui::PopID();
  }
  ImGui::PopID();
}

void Card::draw(const char* id, std::string_view title, const std::function<void()>& body) {
  const ImVec2 padding(16, 14);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(255, 255, 255, 255));
  ImGui::PushStyleColor(ImGuiCol_Border, colorCardBorder());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  // 200 stands in until a height has been measured.
  ImGui::BeginChild(id, ImVec2(0, height > 0 ? height : 200), true,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  // The child has taken its padding in BeginChild; popping now keeps it from reaching windows
  // opened by the body.
  ImGui::PopStyleVar();
  {
    FontScope fs(FontKind::Title);
    ImGui::TextUnformatted(title.data(), title.data() + title.size());
  }
  ImGui::Spacing();
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  // The cursor stands one item spacing below the last item, so that is swapped for the bottom
  // padding: 150 - 7 + 14 = 157.
  const float wanted = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + padding.y;
  ImGui::EndChild();
  ImGui::PopStyleColor(2);
  // The half-pixel tolerance keeps rounding differences from requesting redraws forever.
  if (std::abs(wanted - height) > 0.5f) {
    height = wanted;
    markChanged();
  }
}

void problemText(const std::string& text, const char* id) {
  // Returns before any layout, so an absent problem leaves no gap.
  if (text.empty()) return;
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(180, 30, 30, 255));
  Label(text, FontKind::Regular, true).draw(id);
  ImGui::PopStyleColor();
}

void form(const char* id, const std::vector<std::pair<std::string, std::function<void()>>>& rows) {
  float labelWidth = 0;
  {
    // Measured in the same bold font the labels are drawn with, or the fixed column would be too
    // narrow.
    FontScope fs(FontKind::Bold);
    for (const auto& r : rows) labelWidth = std::max(labelWidth, ImGui::CalcTextSize(r.first.c_str()).x);
  }
  // EndTable may only be called when BeginTable returned true.
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) return;
  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, labelWidth + 8);
  ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
  int i = 0;
  for (const auto& [label, widget] : rows) {
    // Lets widgets in different rows use the same ID.
    ImGui::PushID(i++);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // Lowers the label to the text line of a framed widget beside it.
    ImGui::AlignTextToFramePadding();
    {
      FontScope fs(FontKind::Bold);
      ImGui::TextUnformatted(label.c_str());
    }
    ImGui::TableNextColumn();
    widget();
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void grid2(const char* id, int cells, const std::function<void(int)>& cell) {
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchSame)) return;
  for (int i = 0; i < cells; ++i) {
    // Starts a new row after every second cell, so five cells fill rows of 2, 2 and 1.
    ImGui::TableNextColumn();
    ImGui::PushID(i);
    cell(i);
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void scrollArea(const char* id, float minWidth, float minHeight, const std::function<void()>& body,
                bool border) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The minimum holds even when less room is available: with minWidth 300 the child is 500 wide in
  // 500 but stays 300 in 200. A size of 0 tells ImGui to use the remaining room.
  ImVec2 size(minWidth > 0 ? std::max(minWidth, avail.x) : 0,
              minHeight > 0 ? std::max(minHeight, avail.y) : 0);
  ImGui::BeginChild(id, size, border);
  body();
  ImGui::EndChild();
}

// Doesn't call onSelected, unlike a click in draw.
void List::select(int row) {
  assign(selected, row);
}

void List::draw(const char* id, int count, float rowHeight, const std::function<void(int)>& drawRow) {
  ImGui::PushID(id);
  for (int i = 0; i < count; ++i) {
    ImGui::PushID(i);
    const ImVec2 start = ImGui::GetCursorPos();
    // The selectable covers the row as its click area, and the content is drawn over it.
    // AllowItemOverlap lets widgets inside the row still take the mouse.
    if (ImGui::Selectable("##row", selected == i, ImGuiSelectableFlags_AllowItemOverlap,
                          ImVec2(0, rowHeight))) {
      if (selected != i) {
        selected = i;
        markChanged();
        if (onSelected) onSelected(i);
      }
    }
    const ImVec2 after = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(start.x + 4, start.y + 2));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - 4);
    drawRow(i);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // Row spacing follows rowHeight, not the content, so the cursor goes back to where the
    // selectable left it.
    ImGui::SetCursorPos(after);
    ImGui::PopID();
  }
  ImGui::PopID();
}

void BorderLayout::draw(const char* id, const std::function<void()>& top, const std::function<void()>& center,
                        const std::function<void()>& bottom) {
  ImGui::PushID(id);
  if (top) top();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The centre gets what the bottom's last measured height leaves: 400 - 40 - 7 = 353. The minimum
  // of 1 matters because ImGui reads a zero or negative child size as "fill the rest".
  const float centerHeight =
      std::max(1.0f, ImGui::GetContentRegionAvail().y - bottomHeight - (bottom ? spacing : 0));
  ImGui::BeginChild("center", ImVec2(0, centerHeight), false);
  if (center) center();
  ImGui::EndChild();
  if (bottom) {
    const float y0 = ImGui::GetCursorPosY();
    ImGui::BeginGroup();
    bottom();
    ImGui::EndGroup();
    const float h = ImGui::GetItemRectSize().y;
    (void)y0;
    if (std::abs(h - bottomHeight) > 0.5f) {
      bottomHeight = h;
      markChanged();
    }
  }
  ImGui::PopID();
}

void VCenter::draw(const char* id, const std::function<void()>& body) {
  ImGui::PushID(id);
  const float avail = ImGui::GetContentRegionAvail().y;
  // With 300 available and content 100 high, the body starts 100 lower. Content taller than the
  // area starts at the top.
  if (avail > contentHeight) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (avail - contentHeight) * 0.5f);
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  const float h = ImGui::GetItemRectSize().y;
  if (std::abs(h - contentHeight) > 0.5f) {
    contentHeight = h;
    markChanged();
  }
  ImGui::PopID();
}

void SplitPane::draw(const char* id, const std::function<void()>& left, const std::function<void()>& right) {
  ImGui::PushID(id);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float divider = 6.0f;
  // offset is the left pane's share of the width without the divider: 0.25 of 806 - 6 gives 200.
  float leftW = std::clamp(offset, 0.05f, 0.95f) * (avail.x - divider);
  ImGui::BeginChild("left", ImVec2(leftW, avail.y), false);
  if (left) left();
  ImGui::EndChild();
  ImGui::SameLine(0, 0);
  ImGui::InvisibleButton("divider", ImVec2(divider, avail.y));
  // The active test keeps the resize cursor when a drag runs ahead of the narrow strip.
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  const ImVec2 dmin = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(dmin.x + divider / 2, dmin.y),
                                      ImVec2(dmin.x + divider / 2, dmin.y + avail.y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
    // MouseDelta is the movement since the last frame, added to the width just drawn: 200 + 40 of
    // 800 makes 0.3, used from the next frame. The clamp keeps either pane from vanishing.
    offset = std::clamp((leftW + ImGui::GetIO().MouseDelta.x) / (avail.x - divider), 0.05f, 0.95f);
    markChanged();
  }
  ImGui::SameLine(0, 0);
  ImGui::BeginChild("right", ImVec2(0, avail.y), false);
  if (right) right();
  ImGui::EndChild();
  ImGui::PopID();
}

}  // namespace qm::desktop::gui
