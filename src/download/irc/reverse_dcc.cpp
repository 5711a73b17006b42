/*
 * Receives a reverse DCC offer: this side listens, tells the bot where to connect, and hands back
 * the accepted connection. acceptReverseDCC drives it: it opens the listener, reads the real port,
 * finds the address to advertise, sends the DCC SEND answer over IRC, then polls until the
 * expected peer connects, the wait runs out or the context is canceled. The listener must be open
 * before the answer goes out, because the answer carries its port and the bot may connect at once.
 */
#include "download/irc/reverse_dcc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/log.h"
#include "base/oserror.h"
#include "base/text.h"
#include "download/irc/dcc_destination.h"
#include "download/irc/dcc_resume.h"
#include "download/irc/irc_line.h"
#include "download/irc/irc_reader.h"
#include "download/irc/public_address.h"
#include "download/irc/xdcc_errors.h"

namespace qm::download {
namespace {

using Clock = std::chrono::steady_clock;

// The phase a failed write of our answer to the bot names, as the session's phases do.
constexpr std::string_view kPhaseReverseDCC = "reverse_dcc";

// Returns a listening descriptor that the caller owns. Port 0 lets the kernel choose one. The host
// may be a name, and only its first IPv4 result is tried.
qm::Result<int> listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string addr = joinHostPort(host, port);
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0)
    return fail(fmt::format("listen tcp4 {}: {}", addr, gai_strerror(rc)));
  // Non-blocking, because a connection that poll reported can be gone by the time of the accept,
  // which would then block past the deadline and any cancel.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return fail(osError("socket", errno));
  }
  // Lets a port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(osError(fmt::format("listen tcp4 {}", addr), e));
  }
  return fd;
}

// The kernel's random source: a port drawn from it tells nothing about the next one.
std::random_device& randomSource() {
  // One per thread, so that threads do not share the object without a lock.
  static thread_local std::random_device rd;
  return rd;
}

std::string peerText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

DCCListener::~DCCListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the socket itself, so it also gives the port the kernel chose after a bind to 0. A failure
// gives 0.
int DCCListener::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A range is used only when both limits are positive, and they may stand in either order.
// Otherwise the kernel picks a free port. With randomPort the search starts anywhere in the range
// and wraps round, so each port is still tried once: for 5000-5004 and first 3 the order is 5003,
// 5004, 5000, 5001, 5002.
qm::Result<std::unique_ptr<DCCListener>> listenReverseDCC(const XDCCOptions& options, bool randomPort) {
  std::string host = trim(options.ListenHost);
  if (host.empty()) host = "0.0.0.0";
  if (options.ReverseDCCPortMin > 0 && options.ReverseDCCPortMax > 0) {
    int lo = std::min(options.ReverseDCCPortMin, options.ReverseDCCPortMax);
    int hi = std::max(options.ReverseDCCPortMin, options.ReverseDCCPortMax);
    // Ports are 16 bits: a limit above that is clamped, never truncated (which would listen on one port and
    // advertise another).
    if (lo > 65535) return fail(errorf("reverse_dcc_listen_range_failed: invalid port range {}-{}", lo, hi));
    // 65530-70000 becomes 65530-65535, six ports. As lo is at most 65535 here, count is at least 1
    // and last is set whenever the loop ends without a listener.
    hi = std::min(hi, 65535);
    std::optional<Error> last;
    const int count = hi - lo + 1;
    int first = 0;
    if (randomPort) first = std::uniform_int_distribution<int>(0, count - 1)(randomSource());
    for (int i = 0; i < count; ++i) {
      const int port = lo + (first + i) % count;
      auto fd = listenOn(host, port);
      if (fd) return std::make_unique<DCCListener>(*fd);
      last = fd.error();
    }
    return fail(Error::wrap(*last, "reverse_dcc_listen_range_failed: %w"));
  }
  auto fd = listenOn(host, 0);
  if (!fd) return fail(fd.error());
  return std::make_unique<DCCListener>(*fd);
}

// Tries the configured address, then the detected one, then the local address of the IRC
// connection. An unreadable configured address is logged and passed over. A readable one is taken
// as it is, even a private one, so a user can name an address on the same LAN.
AdvertisedIP detectReverseDCCAdvertiseIP(const IRCConn& irc, const XDCCOptions& options,
                                         const DCCTuning& tuning) {
  if (std::string configured = trim(options.PublicIP); !configured.empty()) {
    if (auto ip = parseIPv4Text(configured)) return {*ip, formatIPv4(*ip)};
    log::printf("ignoring invalid DCC public IP {}", quote(configured));
  }
  auto detected = detectPublicIPv4(Context::background(),
                                   tuning.publicIPSources ? *tuning.publicIPSources : publicIPSources(),
                                   tuning.publicIPCache ? *tuning.publicIPCache : PublicIPCache::process());
  if (detected) return {*detected, formatIPv4(*detected)};
  log::printf("could not auto-detect public IP for reverse DCC: {}", detected.error().text());
  std::uint32_t local = 0;
  if (irc.localIPv4(local) && local != 0) return {local, formatIPv4(local)};
  return {};
}

qm::Result<std::string> formatDCCSendReply(const DCCOffer& offer, std::uint32_t ip, int port) {
  if (!safeDCCName(offer.Filename)) return fail("dcc_unsafe_filename");
  std::string name = offer.Filename.find(' ') != std::string::npos ? quote(offer.Filename) : offer.Filename;
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the D and C of DCC are hex digits.
  return fmt::format(
      "\x01"
      "DCC SEND {} {} {} {} {}\x01",
      name, ip, port, std::max<std::int64_t>(0, offer.Size), offer.Token);
}

std::string ReverseDCCHelpMessage(std::string_view advertisedIP, int port) {
  return fmt::format("reverse_dcc_port_forward_required: port={} advertised_ip={}", port,
                     trimSpace(advertisedIP));
}

// Wraps the sentinel, so callers can still test for ErrReverseDCCTimeout while the text names the
// port to forward.
Error reverseDCCTimeoutError(std::string_view advertisedIP, int port) {
  return Error::wrap(Error(ErrReverseDCCTimeout), "%w: " + ReverseDCCHelpMessage(advertisedIP, port));
}

// Some timeouts are recognizable only by their text, so that is searched as well. Other errors
// pass through unchanged.
Error wrapReverseDCCAcceptError(const Error& err, std::string_view advertisedIP, int port) {
  if (is(err, ErrIOTimeout) || contains(toLower(err.text()), "timeout"))
    return reverseDCCTimeoutError(advertisedIP, port);
  return err;
}

// Empty when the offer has no public address and the bot's host is a name or a cloak;
// acceptReverseDCC then has no address to compare with.
std::optional<std::uint32_t> reverseDCCExpectedPeer(const DCCOffer& offer) {
  if (offer.IP && isPublicIPv4(*offer.IP)) return offer.IP;
  return parseIPv4Text(trim(offer.BotHost));
}

qm::Result<std::unique_ptr<IRCConn>> acceptReverseDCC(const Context& ctx, IRCConn& irc, const DCCOffer& offer,
                                                      std::chrono::nanoseconds wait,
                                                      const XDCCOptions& options, const DCCTuning& tuning) {
  // Checked before anything is opened: the name travels back inside our CTCP answer.
  if (!safeDCCName(offer.Filename)) return fail("dcc_unsafe_filename");
  // Only the bot may deliver the file. A public address in the offer is where it connects from. A bot behind
  // NAT names its LAN address instead; then the server's view of its host is the next best witness, and the
  // port must not be guessable, or whoever connects first to the first port of the range becomes the file.
  const bool publicOffer = offer.IP && isPublicIPv4(*offer.IP);
  const std::optional<std::uint32_t> expectedPeer = reverseDCCExpectedPeer(offer);
  auto listener = listenReverseDCC(options, !publicOffer);
  if (!listener) return fail(listener.error());
  // Read back from the socket, because the options do not tell which port of the range was free or
  // which one the kernel chose.
  const int port = (*listener)->port();
  const AdvertisedIP advertised = detectReverseDCCAdvertiseIP(irc, options, tuning);
  log::printf("accepting reverse dcc from {} on local port {} advertise_ip={} token={}", options.Bot, port,
              advertised.text, offer.Token);
  auto reply = formatDCCSendReply(offer, advertised.ip, port);
  if (!reply) return fail(reply.error());
  if (auto st = writeIRCPrivmsg(irc, options.Bot, *reply); !st)
    return fail(ircWriteError(ctx, kPhaseReverseDCC, "PRIVMSG " + options.Bot, st.error()));

  // poll cannot watch the context, so a cancel writes to this eventfd and thereby ends the poll
  // early.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return fail(osError("eventfd", errno));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } wakeCloser{wake};
  // Declared after wakeCloser and therefore destroyed before it, so the descriptor is closed only
  // after the registration object is gone.
  auto reg = ctx.on_cancel([wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  // Fixed once: refused connections and interrupted polls use up the same wait and do not extend
  // it.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  for (;;) {
    if (ctx.canceled()) return fail(ctx.errOrCanceled());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(wrapReverseDCCAcceptError(Error(ErrIOTimeout), advertised.text, port));
    pollfd p[2] = {{(*listener)->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    // left was cut to whole milliseconds, so one is added to avoid waking just short of the
    // deadline: 250 polls for 251. The cap keeps the value within an int; a longer wait simply
    // goes round the loop again.
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
    if (n < 0 && errno != EINTR)
      return fail(wrapReverseDCCAcceptError(osError("accept", errno), advertised.text, port));
    // A timeout, a signal or a cancel leads back to the top, where the context and the deadline
    // are checked.
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The new socket does not inherit the listener's non-blocking mode on Linux, so it is a
    // blocking one.
    int fd = ::accept4((*listener)->fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection vanished or a signal came in between; the listener still works, so waiting
      // goes on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return fail(wrapReverseDCCAcceptError(osError("accept", errno), advertised.text, port));
    }
    const std::uint32_t from = ntohl(peer.sin_addr.s_addr);
    // A stranger costs the bot nothing but time: its connection is closed and the listener stays
    // open for the right peer.
    if (expectedPeer && from != *expectedPeer) {
      log::printf("reverse dcc connection from {} refused: the {} is {}", peerText(peer),
                  publicOffer ? "offer's address" : "bot's address on IRC", formatIPv4(*expectedPeer));
      ::close(fd);
      continue;
    }
    if (!expectedPeer)
      log::printf(
          "reverse dcc: bot host {} is no address to check against; took the first connection, from {}",
          quote(offer.BotHost), peerText(peer));
    // One connection is enough, so the port is closed now and later callers are turned away by the
    // kernel.
    listener->reset();
    // Sends small writes at once instead of holding them back to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    log::printf("reverse dcc connection accepted from {}", peerText(peer));
    // The connection object takes over fd. Between the accept and this point nothing closes it
    // automatically, so an added early return must do so, as the refusal above does.
    return IRCConn::plain(fd);
  }
}

}  // namespace qm::download
