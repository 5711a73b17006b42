// The process log collected while an object lives, for tests that look for a log line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace qm::testing {

class LogCapture {
 public:
  LogCapture() {
    log::setOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { log::setOutput({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  // How often phrase occurs in the log so far.
  int count(std::string_view phrase) const {
    const std::string t = text();
    int n = 0;
    for (auto p = t.find(phrase); p != std::string::npos; p = t.find(phrase, p + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace qm::testing
