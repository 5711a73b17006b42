// Reverse (passive) DCC: the bot offers port 0 with a token, we listen, answer with our own "DCC SEND" naming
// our public address, that port and the token, and wait for the bot to connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/dcc_offer.h"
#include "download/irc/dcc_receive.h"
#include "download/irc/irc_conn.h"
#include "download/irc/xdcc_options.h"

namespace qm::download {

// A listening TCP socket, closed with the object.
class DCCListener {
 public:
  explicit DCCListener(int fd) : fd_(fd) {}
  ~DCCListener();
  DCCListener(const DCCListener&) = delete;
  DCCListener& operator=(const DCCListener&) = delete;
  int fd() const { return fd_; }
  int port() const;

 private:
  int fd_;
};

// On the trimmed ListenHost ("0.0.0.0" when blank), IPv4 only. With both range limits above 0, the first free
// port from the smaller to the larger (at most 65535; a range wholly above it is refused), or with
// randomPort the first free one from a random place in the range on (wrapping round), so that nobody can tell
// the port in advance; otherwise a port the system picks.
qm::Result<std::unique_ptr<DCCListener>> listenReverseDCC(const XDCCOptions& options,
                                                          bool randomPort = false);

struct AdvertisedIP {
  std::uint32_t ip = 0;  // host byte order
  std::string text = "0.0.0.0";
};
// The configured PublicIP, else the detected public address, else the IRC connection's local IPv4 address,
// else 0.0.0.0. Never fails.
AdvertisedIP detectReverseDCCAdvertiseIP(const IRCConn& irc, const XDCCOptions& options,
                                         const DCCTuning& tuning = {});

// The CTCP answer; the name is quoted when it holds a blank. Refused for a name that could break the line
// (safeDCCName).
qm::Result<std::string> formatDCCSendReply(const DCCOffer& offer, std::uint32_t ip, int port);

std::string ReverseDCCHelpMessage(std::string_view advertisedIP, int port);
Error reverseDCCTimeoutError(std::string_view advertisedIP, int port);
// A time-out (by identity or by the word "timeout" in any case) becomes reverseDCCTimeoutError; anything
// else passes unchanged.
Error wrapReverseDCCAcceptError(const Error& err, std::string_view advertisedIP, int port);

// The address a reverse connection for offer must come from: the offer's own when it is public, else the
// bot's host as the IRC server shows it when that is an IPv4 address; nothing when there is no address to
// check.
std::optional<std::uint32_t> reverseDCCExpectedPeer(const DCCOffer& offer);

// Listens, answers the bot and waits up to wait for its connection. Only the bot may deliver the file: when
// the offer names a public address, only a connection from that address is taken; otherwise (a bot behind
// NAT names its LAN address) the port is chosen at random within the range, and when the bot's host as the
// IRC server shows it (offer.BotHost) is an IPv4 address, only a connection from there is taken. A
// connection from anywhere else is closed unread and the wait goes on. With a cloaked or named host there is
// nothing to compare: the first connection is taken and its address logged.
qm::Result<std::unique_ptr<IRCConn>> acceptReverseDCC(const Context& ctx, IRCConn& irc, const DCCOffer& offer,
                                                      std::chrono::nanoseconds wait,
                                                      const XDCCOptions& options,
                                                      const DCCTuning& tuning = {});

}  // namespace qm::download
