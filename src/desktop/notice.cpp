/*
 * Keeps the shown text apart from a list of clearing steps, one for each accepted set(); a step
 * that comes due clears the text only if it still matches.
 */
#include "desktop/notice.h"

#include <algorithm>

#include "base/text.h"

namespace qm::desktop {

bool NoticeBoard::set(std::string_view text, Clock::time_point now) {
  std::string t = trim(text);
  if (t.empty()) return false;
  text_ = t;
  pending_.push_back(Pending{std::move(t), now + kLifetime});
  return true;
}

bool NoticeBoard::expire(Clock::time_point now) {
  bool cleared = false;
  // "A" set at 0 s and again at 3 s is cleared at 4 s; the step due at 7 s then finds nothing.
  std::erase_if(pending_, [&](const Pending& p) {
    if (p.due > now) return false;
    if (p.text == text_ && !text_.empty()) {
      text_.clear();
      cleared = true;
    }
    return true;
  });
  return cleared;
}

std::optional<NoticeBoard::Clock::time_point> NoticeBoard::nextDeadline() const {
  if (pending_.empty()) return std::nullopt;
  return std::min_element(pending_.begin(), pending_.end(),
                          [](const Pending& a, const Pending& b) { return a.due < b.due; })
      ->due;
}

}  // namespace qm::desktop
