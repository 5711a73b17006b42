// The status line's short-lived notices. Each notice is cleared 4 s after it was set, unless a different
// notice replaced it meanwhile; setting the same text again does not extend it. The clock is passed in so
// the rule can be tested without waiting.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

class NoticeBoard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLifetime = std::chrono::seconds(4);

  // Trims the text; a blank text does nothing (false). Otherwise it becomes the notice at once.
  bool set(std::string_view text, Clock::time_point now);
  // Runs the clearing steps that are due; true when the notice was cleared.
  bool expire(Clock::time_point now);
  // The notice, empty when none.
  const std::string& current() const { return text_; }
  // When the next clearing step is due.
  std::optional<Clock::time_point> nextDeadline() const;

 private:
  struct Pending {
    std::string text;
    Clock::time_point due;
  };
  std::string text_;
  std::vector<Pending> pending_;
};

}  // namespace qm::desktop
