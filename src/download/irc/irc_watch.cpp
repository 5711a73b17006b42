#include "download/irc/irc_watch.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "download/irc/irc_line.h"

namespace qm::download {

bool kickedFromRequiredChannel(std::string_view line, std::string_view nick,
                               const std::vector<std::string>& watched) {
  // Only the KICK's own channel and target decide: its reason is free text, and whoever we share a channel
  // with can make it read "KICK #pre <our nick>".
  IRCLine p = parseIRCLine(line);
  if (p.command != "KICK" || trimSpace(nick).empty() || !equalFold(p.arg(1), trimSpace(nick))) return false;
  std::string channel = toLower(p.arg(0));
  return std::find(watched.begin(), watched.end(), channel) != watched.end();
}

DCCIRCWatch::DCCIRCWatch(const Context& ctx, LineReader& irc, IRCConn& data, std::string nick,
                         const std::vector<std::string>& channels, SecretRedactor secrets)
    : irc_(irc), data_(data), nick_(std::move(nick)), secrets_(std::move(secrets)) {
  for (const auto& c : channels) {
    std::string w = toLower(trim(c));
    if (!w.empty()) watched_.push_back(std::move(w));
  }
  auto [child, cancel] = withCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
  thread_ = std::jthread([this] { run(); });
}

DCCIRCWatch::~DCCIRCWatch() {
  if (!stopped_) (void)stop();
}

void DCCIRCWatch::lost(Error e) {
  err_ = std::move(e);
  data_.closeByUs();
}

void DCCIRCWatch::run() {
  IRCConn& conn = irc_.conn();
  const bool required = !watched_.empty();
  for (;;) {
    conn.setReadDeadline(IRCConn::Clock::now() + kIRCReadSlice);
    // Checked after the deadline is set: a stop that comes later moves the deadline to now and wakes the
    // read.
    if (ctx_.canceled()) return;
    auto read = irc_.readLine();
    if (!read) {
      if (ctx_.canceled()) return;
      if (is(read.error(), ErrIOTimeout)) continue;
      if (required) lost(Error::wrap(read.error(), "irc_required_channel_lost: %w"));
      return;
    }
    std::string line = trim(*read);
    if (hasPrefix(line, "PING ")) {
      if (auto st = writeIRCLine(conn, "PONG " + line.substr(5)); !st) {
        if (!ctx_.canceled() && required)
          lost(Error::wrap(st.error(), "irc_required_channel_lost: pong_failed: %w"));
        return;
      }
      continue;
    }
    IRCLine parsed = parseIRCLine(line);
    if (followNickChange(parsed, nick_)) continue;
    if (parsed.command == "KICK" && kickedFromRequiredChannel(line, nick_, watched_)) {
      log::printf("IRC required channel kicked during DCC: {}", secrets_(line));
      lost(Error("irc_required_channel_lost: kicked_from_prerequisite"));
      return;
    }
    if (parsed.command == "ERROR" && required) {
      lost(Error("irc_required_channel_lost: server_disconnected"));
      return;
    }
  }
}

std::optional<Error> DCCIRCWatch::stop() {
  stopped_ = true;
  cancel_.cancel();
  // A PONG stuck in a full socket buffer (a server that stopped reading) is woken as a waiting read is: the
  // watch never sets the write deadline itself, so nothing moves it back before the task has ended.
  irc_.conn().setDeadline(IRCConn::Clock::now());
  if (thread_.joinable()) thread_.join();
  irc_.conn().setDeadline({});
  return err_;
}

}  // namespace qm::download
