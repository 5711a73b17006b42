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

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace qm::testing
