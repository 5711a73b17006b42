// A TCP or TLS connection with deadlines, for the IRC session and DCC data: non-blocking sockets and poll,
// read and write deadlines that another task may move at any time (a waiting read or write wakes up and
// re-checks), and a close by this side that wakes every waiting call and is never mistaken for the peer's
// clean end of stream. Writes never raise SIGPIPE.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/irc_line.h"
#include "download/irc/irc_tls.h"
#include "download/progress.h"

namespace qm::download {

// A write after an earlier one failed with part of its bytes sent.
inline constexpr Sentinel ErrWriteCut{"write: an earlier write was cut short"};

class IRCConn {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;  // TimePoint{} means no deadline

  ~IRCConn();
  IRCConn(const IRCConn&) = delete;
  IRCConn& operator=(const IRCConn&) = delete;

  // Over a connected TCP socket (taken over, also on failure).
  static qm::Result<std::unique_ptr<IRCConn>> plain(int fd);
  // Over a finished TLS session.
  static qm::Result<std::unique_ptr<IRCConn>> overTLS(std::unique_ptr<TLSConn> tls);

  // What is available, waiting until the read deadline: ErrIOTimeout when it passes, ErrEOF at the peer's end
  // of stream, ErrConnClosed after closeByUs. Buffered TLS records are returned before the socket is polled.
  ReadResult read(char* buf, std::size_t len);
  // All of data, waiting until the earlier of the write deadline and until (ErrIOTimeout); ErrConnClosed
  // after closeByUs. A write that fails after part of data went out leaves the peer a cut-off message: every
  // later write then fails at once (ErrWriteCut) rather than append to it.
  qm::Status writeAll(std::string_view data, TimePoint until = {});

  // Safe from any task; a call already waiting re-checks at once.
  void setReadDeadline(TimePoint t);
  void setWriteDeadline(TimePoint t);
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // Shuts the connection down from any task; waiting and later calls fail with ErrConnClosed. The socket
  // itself is closed by the destructor, so no other task can meet a reused descriptor.
  void closeByUs();
  bool closedByUs() const { return closed_.load(); }

  bool isTLS() const { return tls_ != nullptr; }
  // The local address as text ("11.0.0.1", "::1"), and whether it is IPv4 (with its value, host order).
  std::string localAddress() const;
  std::string peerAddress() const;
  bool localIPv4(std::uint32_t& out) const;

 private:
  IRCConn(int fd, std::unique_ptr<TLSConn> tls, int readWake, int writeWake);
  // Waits until fd has events, the deadline (ErrIOTimeout), closeByUs (ErrConnClosed) or a wake-up (ok:
  // the caller retries and re-reads its deadline).
  qm::Status waitIO(short events, const std::atomic<std::int64_t>& deadline, int wakeFd,
                    std::int64_t until = 0);

  int fd_;
  std::unique_ptr<TLSConn> tls_;
  std::mutex sslMu_;  // OpenSSL sessions are not safe for a reader and a writer at once
  int readWake_, writeWake_;
  std::atomic<std::int64_t> readDeadline_{0}, writeDeadline_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> writeCut_{false};
};

// "host:port", with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::int64_t port);

// A TCP connection to host:port within timeout, ended early by ctx. The name look-up is abandoned, not
// waited for, when the time-out or the cancellation comes first.
qm::Result<std::unique_ptr<IRCConn>> dialTCP(const Context& ctx, std::string_view host, std::int64_t port,
                                             std::chrono::nanoseconds timeout);
// A TCP connection and a TLS handshake with the checks of cfg, both within timeout.
qm::Result<std::unique_ptr<IRCConn>> dialTLS(const Context& ctx, std::string_view host, std::int64_t port,
                                             std::chrono::nanoseconds timeout, const TLSConfig& cfg);

// Shuts conn down as soon as ctx ends, so that a blocked read or write returns. The returned stop operation
// (call it exactly once, before conn dies) ends the watch without touching the connection; it returns at once
// unless the close is running right then.
class ConnCloser {
 public:
  ConnCloser() = default;
  ConnCloser(ConnCloser&&) = default;
  ConnCloser& operator=(ConnCloser&&) = default;
  void stop() { reg_.reset(); }

 private:
  explicit ConnCloser(CancelRegistration reg) : reg_(std::move(reg)) {}
  CancelRegistration reg_;
  friend ConnCloser closeConnOnContext(const Context& ctx, IRCConn& conn);
};
[[nodiscard]] ConnCloser closeConnOnContext(const Context& ctx, IRCConn& conn);

}  // namespace qm::download
