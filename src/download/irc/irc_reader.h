// Reading and writing IRC lines on a connection. One LineReader lives as long as its connection and is
// handed from the session to the resume negotiation and the keep-alive watch, so that bytes read ahead by one
// are never lost to the next. Every wait for a line reads in slices of at most 2 s, so that a cancellation
// takes effect within 2 s even while the server is silent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/irc_conn.h"
#include "download/irc/secret_redactor.h"

namespace qm::download {

inline constexpr std::chrono::seconds kIRCReadSlice{2};
// The longest one line may wait to be written. A line is a few hundred bytes, which a server that reads at
// all takes at once: a write waits only when the server has left the socket buffers on both sides full,
// that is when it stopped reading long ago. Ten seconds is five read slices and half the default connect
// time-out, enough for a congested link to drain and short enough that a PING answered to a deaf server
// cannot hold a phase far past its own deadline. A stop or a cancellation wakes the write sooner (a moved
// write deadline, a close).
inline constexpr std::chrono::seconds kIRCWriteTimeout{10};

class LineReader {
 public:
  explicit LineReader(IRCConn& conn) : conn_(conn) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its LF (and CR), waiting until the connection's read deadline. A time-out
  // (ErrIOTimeout) keeps the bytes of a partial line, which the next call continues. A line longer than
  // kMaxIRCLineBytes fails with ErrIRCLineTooLong, and so does every later call: the stream has no trusted
  // line boundary left.
  qm::Result<std::string> readLine();
  IRCConn& conn() { return conn_; }

 private:
  IRCConn& conn_;
  std::string buf_;
  std::size_t start_ = 0;  // first unread byte of buf_
  bool tooLong_ = false;
};

// One trimmed line before the deadline, in 2 s slices: the context's error once it has ended (also when the
// closer cut the read short), ErrReadDeadline ("nickserv_handshake_timeout") when the deadline passes, any
// other read failure unchanged.
qm::Result<std::string> readIRCLineWithDeadline(const Context& ctx, LineReader& reader,
                                                IRCConn::TimePoint deadline);

// readIRCLineWithDeadline for a phase: a non-empty line becomes the phase's last message; a failure becomes
// the phase's error (phaseReadError), which quotes the last message cleared of the secrets first.
qm::Result<std::string> readIRCLineForPhase(const Context& ctx, LineReader& reader,
                                            IRCConn::TimePoint deadline, std::string& lastMessage,
                                            std::string_view phase, const SecretRedactor& secrets = {});

// Writes the line and CR LF in one write; a line with CR, LF or NUL is refused before anything is sent. The
// write waits at most kIRCWriteTimeout, and not past limit when one is given (a phase's own deadline), nor
// past the connection's write deadline (ErrIOTimeout).
qm::Status writeIRCLine(IRCConn& conn, std::string_view line, IRCConn::TimePoint limit = {});
// What a failed write on the session's connection ends its phase with. A cancellation that closed the
// connection under the write gives the context's error; a write that ran into the phase's own deadline
// (limit) gives the phase's time-out; any other failure "irc_<phase>_failed: write <command>: <cause>", the
// class of a read failure in the same phase. Only the line's command is named: the rest may be a secret.
Error ircWriteError(const Context& ctx, std::string_view phase, std::string_view line, const Error& failure,
                    IRCConn::TimePoint limit = {});
// "PRIVMSG <target> :<text>" through writeIRCLine.
qm::Status writeIRCPrivmsg(IRCConn& conn, std::string_view target, std::string_view text,
                           IRCConn::TimePoint limit = {});

}  // namespace qm::download
