/*
 * Decides whether a word can travel whole inside a service command by walking it one decoded
 * character at a time, and turns the verdict into a phrase for messages.
 */
#include "config/irc_word.h"

#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"

namespace qm::config {

WordFault serviceWordFault(std::string_view word, std::size_t maxBytes) {
  if (word.empty()) return WordFault::Empty;
  for (std::size_t i = 0; i < word.size();) {
    std::int32_t r = 0;
    const std::size_t n = decodeRune(word, i, r);
    // Judged by trimSpace itself, so that this rule and the trimming can never disagree.
    if (r >= 0 && trimSpace(word.substr(i, n)).empty()) return WordFault::WhiteSpace;
    // A tab or line feed is reported as WhiteSpace, since that test runs first; a negative r
    // passes both tests.
    if ((r >= 0 && r < 0x20) || (r >= 0x7F && r < 0xA0)) return WordFault::Control;
    i += n;
  }
  // For a NickServ password, 483 bytes still pass and 484 are TooLong.
  return word.size() > maxBytes ? WordFault::TooLong : WordFault::None;
}

std::string_view describeWordFault(WordFault fault) {
  switch (fault) {
    case WordFault::None:
      return "can be sent";
    case WordFault::Empty:
      return "is empty";
    case WordFault::WhiteSpace:
      return "contains a blank or other white space";
    case WordFault::Control:
      return "contains a control character";
    case WordFault::TooLong:
      return "is too long for one IRC line";
  }
  return "cannot be sent";
}

}  // namespace qm::config
