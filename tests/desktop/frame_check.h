// What one frame of a window drew, for tests of texts that must fit: every text the frame drew (ImGui's log
// of rendered text) and every ImGui window of the frame whose items reach past its right edge, with the texts
// too wide for that window. Header only; GUI thread only.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "desktop/gui_app.h"
#include "desktop_fixture.h"
#include "localization/localizer.h"

namespace qm::desktop::testing {

struct Frame {
  std::string texts;  // every text drawn, one rendered line or item a line
  // "<window>: items reach <x>, the window ends at <y>; too wide: <texts>" per window that overflows.
  std::vector<std::string> overflows;
  float width = 0;  // of the window's drawable area
  bool drew(std::string_view text) const { return texts.find(text) != std::string::npos; }
};

class FrameCheck {
 public:
  // Looks at the frames of w from now until it is destroyed.
  explicit FrameCheck(gui::Window& w) : w_(w) {
    w_.setFrameProbe([this](bool begun) { probe(begun); });
  }
  ~FrameCheck() {
    w_.setFrameProbe(nullptr);
    std::filesystem::remove(path_);
  }
  FrameCheck(const FrameCheck&) = delete;
  FrameCheck& operator=(const FrameCheck&) = delete;

  // The newest frame, taken from the caller; nothing when none was drawn since the last take.
  std::optional<Frame> take() {
    std::optional<Frame> f = std::move(last_);
    last_.reset();
    return f;
  }

 private:
  void probe(bool begun) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (begun) {
      // To a file: the end of a dialog (a window of its own) stops ImGui's log and drops a buffer, while a
      // file keeps what was written.
      std::ofstream(path_, std::ios::trunc).close();
      logging_ = !g.LogEnabled;
      if (logging_) ImGui::LogToFile(-1, path_.c_str());
      return;
    }
    Frame f;
    if (logging_) {
      if (g.LogEnabled) ImGui::LogFinish();
      std::ifstream in(path_);
      f.texts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    f.width = g.IO.DisplaySize.x;
    std::vector<std::string_view> lines;
    for (std::string_view rest = f.texts; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      lines.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    for (ImGuiWindow* w : g.Windows) {
      if (!w->Active || w->Hidden) continue;
      // Items end where the cursor went furthest; the window offers them up to its work area's right edge
      // (inside the padding and any scroll bar). A window that scrolls sideways may be wider inside.
      if (w->Flags & ImGuiWindowFlags_HorizontalScrollbar) continue;
      // A multi-line entry's inner window (the only child window that ImGui makes with NoMove) lays its text
      // out on the whole frame, past its own padding; the entry itself is an item of its parent, which is
      // checked.
      if ((w->Flags & ImGuiWindowFlags_ChildWindow) && (w->Flags & ImGuiWindowFlags_NoMove)) continue;
      const float reach = w->DC.CursorMaxPos.x, edge = w->WorkRect.Max.x;
      if (reach <= edge + 0.5f) continue;
      std::string wide;
      const float room = edge - w->DC.CursorStartPos.x;
      for (std::string_view line : lines) {
        std::string_view t =
            line.substr(line.find_first_not_of(' ') == std::string_view::npos ? line.size()
                                                                              : line.find_first_not_of(' '));
        if (!t.empty() && ImGui::CalcTextSize(t.data(), t.data() + t.size()).x > room)
          wide += fmt::format(" \"{}\"", t);
      }
      f.overflows.push_back(fmt::format("{}: items reach {:.0f}, the window ends at {:.0f}; too wide:{}",
                                        w->Name, reach, edge, wide.empty() ? " (no single text)" : wide));
    }
    last_ = std::move(f);
  }

  gui::Window& w_;
  const std::string path_ = (std::filesystem::temp_directory_path() /
                             fmt::format("qm-frame-{}-{}.txt", ::getpid(), static_cast<const void*>(this)))
                                .string();
  bool logging_ = false;
  std::optional<Frame> last_;
};

// The next frame w draws after a change, the loop run until it comes; nothing after the loop's limit.
inline std::optional<Frame> nextFrame(GuiLoop& loop, gui::Window& w) {
  FrameCheck check(w);
  std::optional<Frame> f;
  gui::markChanged();
  loop.runUntil([&] { return (f = check.take()).has_value(); });
  return f;
}

// The frame drew the text of every key in the localizer's language, and nothing reached past a window's edge.
inline void expectTextsFit(const std::optional<Frame>& f, const localization::Localizer& l,
                           std::initializer_list<const char*> keys) {
  if (!f) {
    ADD_FAILURE() << "no frame drawn";
    return;
  }
  for (const char* key : keys)
    EXPECT_TRUE(f->drew(l.T(key))) << key << ": \"" << l.T(key) << "\" not drawn in\n" << f->texts;
  EXPECT_TRUE(f->overflows.empty()) << fmt::format("{}", fmt::join(f->overflows, "\n"));
}

}  // namespace qm::desktop::testing
