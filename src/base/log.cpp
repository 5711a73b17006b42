#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include "base/text.h"

namespace qm::log {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}
Sink& output() {
  static Sink s;
  return s;
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string prefixNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void setSink(Sink s) {
  std::lock_guard lk(mu());
  sink() = std::move(s);
}

void setOutput(Sink out) {
  std::lock_guard lk(mu());
  output() = std::move(out);
}

void line(std::string_view message) {
  std::string text = prefixNow();
  if (message.ends_with('\n')) message.remove_suffix(1);
  // One message is one line whatever a caller forgot to escape: a control character that a server or an
  // archive slipped into it (a line feed before a forged dated line, a terminal escape) is written escaped.
  // Names are escaped where they enter the message (printableName), which also doubles their backslashes so
  // that no escape can be forged; here backslashes stay as they are.
  text.append(printableText(message));
  text.push_back('\n');
  std::lock_guard lk(mu());
  if (output()) {
    output()(text);
  } else {
    writeStderr(text);
  }
  if (sink()) sink()(text);
}

void fatal(std::string_view message) {
  line(message);
  std::_Exit(1);
}

}  // namespace qm::log
