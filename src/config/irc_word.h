// The one rule for a word that travels inside a NickServ command: the password after IDENTIFY (or after
// REGISTER, or after a custom command such as LOGIN), and the registration e-mail after the password.
// Services split a command at its blanks, so "IDENTIFY alpha beta" reads as the account "alpha" with the
// password "beta": such a password can never identify, and sending it puts a piece of it in the services'
// answer ("Nick alpha isn't registered"), which lands in the log.
//
// White space is what trimSpace removes, so a value is either kept whole or refused: every place that stores
// a password or an e-mail trims it first, and nothing trimmed away can then be missing from the middle.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::config {

enum class WordFault {
  None,
  Empty,
  WhiteSpace,  // a blank, tab, CR, LF or any other Unicode white space, inside or around the word
  Control,     // NUL, another C0 control, DEL, or a C1 control: a CTCP marker or a formatting code among them
  TooLong,
};

// The fault of word exactly as it is to be sent, judged by its first offending character; the length (in
// bytes) counts only when the characters are fine. Bytes that are not UTF-8 are no fault: IRC carries bytes.
WordFault serviceWordFault(std::string_view word, std::size_t maxBytes);

// The longest password an IDENTIFY line carries whole: an IRC line holds 512 bytes with its CR LF, and
// "PRIVMSG NickServ :IDENTIFY " takes 27 of them.
inline constexpr std::size_t kMaxNickServPasswordBytes = 512 - 2 - 27;

inline WordFault nickServPasswordFault(std::string_view password) {
  return serviceWordFault(password, kMaxNickServPasswordBytes);
}

// What is wrong, as a phrase that completes "the NickServ password ..." in logs and errors. It never quotes
// the word.
std::string_view describeWordFault(WordFault fault);

}  // namespace qm::config
