#include "download/irc/irc_reader.h"

#include <algorithm>

#include "base/text.h"

namespace qm::download {

qm::Result<std::string> LineReader::readLine() {
  if (tooLong_) return fail(ErrIRCLineTooLong);
  std::size_t scanFrom = start_;
  for (;;) {
    auto lf = buf_.find('\n', scanFrom);
    if (lf != std::string::npos) {
      std::size_t len = lf - start_;
      if (len > 0 && buf_[lf - 1] == '\r') --len;
      if (len > kMaxIRCLineBytes) break;
      std::string line = buf_.substr(start_, len);
      start_ = lf + 1;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      return line;
    }
    // One byte more than a line may hold: its CR, whose LF has not arrived yet.
    if (buf_.size() - start_ > kMaxIRCLineBytes + 1) break;
    // Compact before growing, so the buffer never holds more than one line and one read.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    scanFrom = buf_.size();
    char chunk[4096];
    ReadResult r = conn_.read(chunk, sizeof chunk);
    buf_.append(chunk, r.n);
    if (r.err && r.n == 0) return fail(*r.err);
  }
  tooLong_ = true;
  buf_.clear();
  start_ = 0;
  return fail(ErrIRCLineTooLong);
}

qm::Result<std::string> readIRCLineWithDeadline(const Context& ctx, LineReader& reader,
                                                IRCConn::TimePoint deadline) {
  IRCConn& conn = reader.conn();
  for (;;) {
    if (ctx.canceled()) return fail(ctx.errOrCanceled());
    auto now = IRCConn::Clock::now();
    if (now >= deadline) return fail(ErrReadDeadline);
    conn.setReadDeadline(std::min(deadline, now + kIRCReadSlice));
    auto line = reader.readLine();
    if (line) {
      conn.setReadDeadline({});
      return trim(*line);
    }
    if (is(line.error(), ErrIOTimeout)) continue;
    conn.setReadDeadline({});
    // The closer shut the connection because the context ended: report the cancellation, not a closed
    // connection.
    if (ctx.canceled()) return fail(ctx.errOrCanceled());
    return fail(line.error());
  }
}

qm::Result<std::string> readIRCLineForPhase(const Context& ctx, LineReader& reader,
                                            IRCConn::TimePoint deadline, std::string& lastMessage,
                                            std::string_view phase, const SecretRedactor& secrets) {
  auto line = readIRCLineWithDeadline(ctx, reader, deadline);
  // Cleared before phaseReadError quotes it: a secret split by a formatting code would be escaped to text.
  if (!line) return fail(phaseReadError(phase, secrets(lastMessage), line.error()));
  if (!line->empty()) lastMessage = *line;
  return line;
}

qm::Status writeIRCLine(IRCConn& conn, std::string_view line, IRCConn::TimePoint limit) {
  if (auto st = checkIRCLineOut(line); !st) return st;
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line).append("\r\n");
  auto until = IRCConn::Clock::now() + kIRCWriteTimeout;
  if (limit != IRCConn::TimePoint{}) until = std::min(until, limit);
  return conn.writeAll(out, until);
}

Error ircWriteError(const Context& ctx, std::string_view phase, std::string_view line, const Error& failure,
                    IRCConn::TimePoint limit) {
  if (ctx.canceled()) return ctx.errOrCanceled();
  if (limit != IRCConn::TimePoint{} && IRCConn::Clock::now() >= limit && is(failure, ErrIOTimeout))
    return phaseReadError(phase, "", ErrReadDeadline);
  // The command, and the target of a message: ours (the bot, NickServ, a channel), never the text.
  auto words = fields(line.substr(0, line.find(" :")));
  std::string what = words.empty() ? std::string() : words[0];
  if ((what == "PRIVMSG" || what == "NOTICE") && words.size() > 1) what += " " + words[1];
  return Error::wrap(failure, fmt::format("irc_{}_failed: write {}: %w", phase, what));
}

qm::Status writeIRCPrivmsg(IRCConn& conn, std::string_view target, std::string_view text,
                           IRCConn::TimePoint limit) {
  return writeIRCLine(conn, fmt::format("PRIVMSG {} :{}", target, text), limit);
}

}  // namespace qm::download
