/*
 * Moves bytes over a non-blocking socket, plain or TLS, whose deadlines can be changed and which
 * can be closed while a read or write waits. Both directions try the transfer first and poll only
 * when it would block. Each poll also watches an eventfd of its own direction, which a new
 * deadline or a close makes readable. TLS calls take turns under a mutex that is not held while
 * polling, so a waiting read does not hold up a write. The dialling half resolves the host, tries
 * its addresses in turn under one deadline and wraps the connected socket.
 */
#include "download/irc/irc_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/oserror.h"
#include "base/text.h"

namespace qm::download {
namespace {

using Clock = IRCConn::Clock;

// Deadlines are kept as clock ticks in atomics, with 0 for none. A real time point that would
// count as 0 or less becomes 1, so it still reads as a deadline, one long past.
std::int64_t toRep(IRCConn::TimePoint t) {
  return t == IRCConn::TimePoint{} ? 0 : std::max<std::int64_t>(1, t.time_since_epoch().count());
}

// Wakes add up in the eventfd's counter, so several before one drain merge into a single wake-up.
// A write refused because the counter is full loses nothing: the descriptor is readable already.
void wake(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// One read resets the counter to zero; without it every later poll would return at once.
void drain(int fd) {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

// Milliseconds to wait for poll until rep (0 = forever: -1), at least 1 so that a deadline is not missed by
// rounding down.
int pollTimeout(std::int64_t rep) {
  if (rep == 0) return -1;
  auto left = Clock::time_point(Clock::duration(rep)) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 2.3 ms left the cast gives 2 and the wait is 3 ms. The cap keeps the value within an int;
  // a poll that ends at the cap before the deadline just leads to another round.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// The earlier of two deadlines, 0 standing for none.
std::int64_t earliest(std::int64_t a, std::int64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

bool passed(std::int64_t rep) {
  return rep != 0 && Clock::now() >= Clock::time_point(Clock::duration(rep));
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    // An IPv4 peer on an IPv6 socket appears as a mapped address; its last four bytes are printed
    // as plain IPv4, which is what lets localIPv4 accept such a connection.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    }
  }
  return buf;
}

struct TlsCall {
  int sslErr = SSL_ERROR_NONE;
  int sysErr = 0;       // errno right after the call
  std::string failure;  // the error queue's text, for SSL_ERROR_SSL
};

// One SSL_read_ex or SSL_write_ex (op) under the session lock, from a clean error queue and errno; what
// tells its outcome apart is taken before the lock is released, while no other call can change it.
template <class Op>
TlsCall callTls(std::mutex& mu, SSL* ssl, Op op) {
  std::lock_guard lk(mu);
  // SSL_get_error consults this thread's error queue, so an entry left by an earlier call could
  // make a mere would-block look like SSL_ERROR_SSL. The zeroed errno lets the callers recognise a
  // failure that came without a system error.
  ERR_clear_error();
  errno = 0;
  const int rc = op(ssl);
  TlsCall r;
  r.sslErr = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
  r.sysErr = errno;
  if (r.sslErr == SSL_ERROR_SSL) r.failure = opensslErrorText();
  return r;
}

}  // namespace

IRCConn::IRCConn(int fd, std::unique_ptr<TLSConn> tls, int readWake, int writeWake)
    : fd_(fd), tls_(std::move(tls)), readWake_(readWake), writeWake_(writeWake) {}

IRCConn::~IRCConn() {
  // The TLS session owns and closes its socket.
  if (tls_ == nullptr && fd_ >= 0) ::close(fd_);
  ::close(readWake_);
  ::close(writeWake_);
}

// Takes over fd even when it fails: each error path closes it, so the caller must not.
qm::Result<std::unique_ptr<IRCConn>> IRCConn::plain(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  int r = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int w = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || r < 0 || w < 0) {
    // Saved first, since the closes below may overwrite errno.
    int e = errno;
    ::close(fd);
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return fail(osError("socket setup", e));
  }
  return std::unique_ptr<IRCConn>(new IRCConn(fd, nullptr, r, w));
}

// The socket's flags are left alone here, while read and writeAll count on it being non-blocking.
// On failure the socket goes with the tls argument.
qm::Result<std::unique_ptr<IRCConn>> IRCConn::overTLS(std::unique_ptr<TLSConn> tls) {
  int r = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int w = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (r < 0 || w < 0) {
    int e = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return fail(osError("eventfd", e));
  }
  // Fetched before the move: within one call the order of arguments is unspecified, and tls could
  // already be empty.
  int fd = tls->fd();
  return std::unique_ptr<IRCConn>(new IRCConn(fd, std::move(tls), r, w));
}

void IRCConn::setReadDeadline(TimePoint t) {
  // Store first, then wake. The other way round, a waiter could use up the wake, read the old
  // deadline and sleep on with it.
  readDeadline_.store(toRep(t));
  wake(readWake_);
}

void IRCConn::setWriteDeadline(TimePoint t) {
  writeDeadline_.store(toRep(t));
  wake(writeWake_);
}

void IRCConn::closeByUs() {
  // The flag is set before the shutdown, so a read that the shutdown ends reports ErrConnClosed
  // and not the peer's end of stream. The descriptor itself stays open until the destructor, which
  // keeps its number from being reused under a thread still polling it. Further calls do nothing.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  wake(readWake_);
  wake(writeWake_);
}

// Success means "try again", not "ready": a socket event, a wake, an interrupted poll and a capped
// time-out all return ok, and the caller's loop repeats its transfer. The earlier of the shared
// deadline and until applies.
qm::Status IRCConn::waitIO(short events, const std::atomic<std::int64_t>& deadline, int wakeFd,
                           std::int64_t until) {
  std::int64_t rep = earliest(deadline.load(), until);
  if (closed_.load()) return fail(ErrConnClosed);
  if (passed(rep)) return fail(ErrIOTimeout);
  pollfd p[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
  int rc = ::poll(p, 2, pollTimeout(rep));
  if (rc < 0 && errno != EINTR) return fail(osError("poll", errno));
  // Drained before the state is looked at again, so a wake that arrives later stays pending for
  // the next poll.
  if (p[1].revents & POLLIN) drain(wakeFd);
  if (closed_.load()) return fail(ErrConnClosed);
  // The deadline is re-read: it may have moved while we waited.
  if (rc == 0 && passed(earliest(deadline.load(), until))) return fail(ErrIOTimeout);
  return ok();
}

// Returns as soon as some bytes are there, possibly fewer than len. The deadline is looked at only
// before waiting, so bytes that have already arrived are delivered even after it has passed.
ReadResult IRCConn::read(char* buf, std::size_t len) {
  for (;;) {
    if (closed_.load()) return {0, Error(ErrConnClosed)};
    short waitFor = POLLIN;
    if (tls_ == nullptr) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
      // Our own shutdown also makes recv return 0, so the flag decides whose end it was.
      if (n == 0) return {0, closed_.load() ? Error(ErrConnClosed) : Error(ErrEOF)};
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK)
        return {0, closed_.load() ? Error(ErrConnClosed) : osError("read", e)};
    } else {
      // SSL_read first: records already decrypted or buffered must be returned before the socket is polled,
      // which would otherwise wait for bytes that have already arrived.
      std::size_t n = 0;
      const TlsCall call =
          callTls(sslMu_, tls_->ssl(), [&](SSL* ssl) { return SSL_read_ex(ssl, buf, len, &n); });
      const int sslErr = call.sslErr, sysErr = call.sysErr;
      if (sslErr == SSL_ERROR_SSL)
        return {0, closed_.load() ? Error(ErrConnClosed) : Error("tls read: " + call.failure)};
      if (sslErr == SSL_ERROR_NONE) return {n, std::nullopt};
      if (sslErr == SSL_ERROR_ZERO_RETURN) return {0, closed_.load() ? Error(ErrConnClosed) : Error(ErrEOF)};
      // A TLS read may first have to send protocol data; the wait is then for room to write, still
      // under the read deadline.
      if (sslErr == SSL_ERROR_WANT_WRITE) {
        waitFor = POLLOUT;
      } else if (sslErr != SSL_ERROR_WANT_READ) {
        if (closed_.load()) return {0, Error(ErrConnClosed)};
        return {0, sysErr != 0 ? osError("read", sysErr) : Error(ErrEOF)};
      }
    }
    if (auto w = waitIO(waitFor, readDeadline_, readWake_); !w) return {0, w.error()};
  }
}

// Sends all of data or fails. A failure before anything went out leaves the connection usable; one
// after that sets writeCut_, and later writes are refused, because their bytes would be joined to
// the unfinished message. until limits this call alone, on top of the shared write deadline.
qm::Status IRCConn::writeAll(std::string_view data, TimePoint until) {
  if (writeCut_.load()) return fail(closed_.load() ? Error(ErrConnClosed) : Error(ErrWriteCut));
  // Whatever ends this write early once some of data may have gone out leaves the peer half a message.
  bool started = false;
  auto cut = [&](Error e) -> qm::Status {
    if (started) writeCut_.store(true);
    return fail(std::move(e));
  };
  const std::int64_t untilRep = toRep(until);
  while (!data.empty()) {
    if (closed_.load()) return cut(Error(ErrConnClosed));
    short waitFor = POLLOUT;
    if (tls_ == nullptr) {
      // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE,
      // whose default action ends the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        if (n > 0) started = true;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK)
        return cut(closed_.load() ? Error(ErrConnClosed) : osError("write", e));
    } else {
      std::size_t n = 0;
      const TlsCall call = callTls(sslMu_, tls_->ssl(),
                                   [&](SSL* ssl) { return SSL_write_ex(ssl, data.data(), data.size(), &n); });
      const int sslErr = call.sslErr, sysErr = call.sysErr;
      // A record that could not be sent whole stays with the session, which must be given the same bytes
      // again: abandoning it cuts the stream as a partial plain write does.
      started = true;
      if (sslErr == SSL_ERROR_SSL)
        return cut(closed_.load() ? Error(ErrConnClosed) : Error("tls write: " + call.failure));
      if (sslErr == SSL_ERROR_NONE) {
        // Advanced only on success, so a retry after a would-block passes the same pointer and
        // length, as OpenSSL requires.
        data.remove_prefix(n);
        continue;
      }
      if (sslErr == SSL_ERROR_WANT_READ) {
        waitFor = POLLIN;
      } else if (sslErr != SSL_ERROR_WANT_WRITE) {
        if (closed_.load()) return cut(Error(ErrConnClosed));
        return cut(osError("write", sysErr != 0 ? sysErr : EPIPE));
      }
    }
    if (auto w = waitIO(waitFor, writeDeadline_, writeWake_, untilRep); !w) return cut(w.error());
  }
  return ok();
}

// Empty when the kernel gives no address, which localIPv4 then reports as false.
std::string IRCConn::localAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

std::string IRCConn::peerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

bool IRCConn::localIPv4(std::uint32_t& out) const {
  in_addr a{};
  if (inet_pton(AF_INET, localAddress().c_str(), &a) != 1) return false;
  // Host byte order, with the first octet in the highest byte; out is untouched on failure.
  out = ntohl(a.s_addr);
  return true;
}

std::string joinHostPort(std::string_view host, std::int64_t port) {
  // A colon marks an IPv6 literal, which needs brackets to keep the port apart: "::1" and 6667
  // give "[::1]:6667".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// A name look-up that the caller can walk away from: the resolver's own thread finishes it and frees it,
// so a hanging name server costs the caller nothing once its time-out or cancellation has come.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int refs = 2;  // the caller and the resolver's notification
  // Held here rather than by the caller because the request points into them and the resolver may
  // still read them after the caller has left.
  std::string host, port;
  addrinfo hints{};
  gaicb cb{};

  // Called with the lock held. It unlocks before deleting, since the mutex is part of the object;
  // whoever brings refs from 1 to 0 frees it.
  static void release(Lookup* l, std::unique_lock<std::mutex>& lk) {
    bool last = --l->refs == 0;
    lk.unlock();
    if (last) {
      if (l->cb.ar_result != nullptr) freeaddrinfo(l->cb.ar_result);
      delete l;
    }
  }
  static void notify(sigval v) {
    auto* l = static_cast<Lookup*>(v.sival_ptr);
    std::unique_lock lk(l->mu);
    // Set under the lock, so a waiter cannot check done, miss the notification and then go to
    // sleep.
    l->done = true;
    l->cv.notify_all();
    release(l, lk);
  }
};

struct Addr {
  sockaddr_storage ss;
  socklen_t len;
};

qm::Result<std::vector<Addr>> resolve(const Context& ctx, const std::string& host, std::int64_t port,
                                      Clock::time_point deadline) {
  std::vector<Addr> out;
  // Literal addresses need no look-up.
  addrinfo numeric{};
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  numeric.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  // AI_NUMERICHOST makes this call fail for a name instead of asking a name server, so it does not
  // block on the network.
  if (getaddrinfo(host.c_str(), portText.c_str(), &numeric, &res) == 0) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      Addr x{};
      std::memcpy(&x.ss, a->ai_addr, a->ai_addrlen);
      x.len = a->ai_addrlen;
      out.push_back(x);
    }
    freeaddrinfo(res);
    return out;
  }
  auto* l = new Lookup;
  l->host = host;
  l->port = portText;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_flags = AI_NUMERICSERV;
  // The strings must stay unchanged from here on, as the request keeps raw pointers to their text.
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_service = l->port.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = &Lookup::notify;
  sev.sigev_value.sival_ptr = l;
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    delete l;
    return fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  auto reg = ctx.on_cancel([l] {
    std::lock_guard lk(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock lk(l->mu);
  // The predicate absorbs spurious wake-ups. An answer that is there wins over a cancellation
  // arriving at the same time, since done is what is tested next.
  l->cv.wait_until(lk, deadline, [&] { return l->done || ctx.canceled(); });
  if (!l->done) {
    // The cancel callback locks this mutex and uses l, so its registration is dropped with the
    // mutex free and before the release, after which l may no longer exist.
    lk.unlock();
    reg.reset();
    lk.lock();
    Lookup::release(l, lk);
    if (ctx.canceled()) return fail(ctx.errOrCanceled());
    return fail(fmt::format("lookup {}: i/o timeout", host));
  }
  int rc = gai_error(&l->cb);
  if (rc == 0) {
    // The addresses are copied because the result list is freed along with the look-up.
    for (addrinfo* a = l->cb.ar_result; a; a = a->ai_next) {
      Addr x{};
      std::memcpy(&x.ss, a->ai_addr, a->ai_addrlen);
      x.len = a->ai_addrlen;
      out.push_back(x);
    }
  }
  lk.unlock();
  reg.reset();
  lk.lock();
  // notify set done and gave up its reference under one lock, so this is the last reference and
  // frees the look-up.
  Lookup::release(l, lk);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return fail(fmt::format("lookup {}: no such host", host));
  if (rc != 0) return fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  if (out.empty()) return fail(fmt::format("lookup {}: no such host", host));
  return out;
}

// One non-blocking connect, waiting for the deadline or the context.
qm::Result<int> connectOne(const Context& ctx, const Addr& a, Clock::time_point deadline, int wakeFd) {
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(osError("socket", errno));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len);
  // EINPROGRESS is the normal answer of a non-blocking connect; rc then stays non-zero and means
  // "pending" in the loop below.
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return fail(osError("dial tcp", e));
  }
  while (rc != 0) {
    if (ctx.canceled()) {
      ::close(fd);
      return fail(ctx.errOrCanceled());
    }
    // wakeFd is not drained here: once cancelled it stays readable, so no later poll can sleep
    // through it.
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::close(fd);
      return fail("dial tcp: i/o timeout");
    }
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return fail(osError("poll", e));
    }
    if (n > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writability only says that the attempt is over; SO_ERROR tells whether it succeeded.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        ::close(fd);
        return fail(osError("dial tcp", soErr));
      }
      rc = 0;
    }
  }
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

qm::Result<int> dialSocket(const Context& ctx, std::string_view host, std::int64_t port,
                           Clock::time_point deadline) {
  if (ctx.canceled()) return fail(ctx.errOrCanceled());
  if (port < 1 || port > 65535)
    return fail(fmt::format("dial tcp {}: invalid port", joinHostPort(host, port)));
  auto addrs = resolve(ctx, std::string(host), port, deadline);
  if (!addrs) return fail(addrs.error());
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) return fail(osError("eventfd", errno));
  auto reg = ctx.on_cancel([wakeFd] { wake(wakeFd); });
  qm::Result<int> last = fail("dial tcp: no address");
  for (const auto& a : *addrs) {
    // The addresses share one deadline, so time spent on one is missing for the next. The first
    // success ends the loop; if all fail, the last address's error is reported.
    last = connectOne(ctx, a, deadline, wakeFd);
    if (last || ctx.canceled()) break;
  }
  // Unregistered before the close, or a late cancellation could write to a descriptor number
  // already in use for something else.
  reg.reset();
  ::close(wakeFd);
  if (!last && !ctx.canceled() && !is(last.error(), ErrCanceled))
    return fail(Error::wrap(last.error(), fmt::format("dial tcp {}: %w", joinHostPort(host, port))));
  return last;
}

// A fixed point in time rather than a duration lets successive steps draw on one budget: if the
// look-up takes 12 s of the default 20, 8 s remain for connecting.
Clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = std::chrono::seconds(20);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

qm::Result<std::unique_ptr<IRCConn>> dialTCP(const Context& ctx, std::string_view host, std::int64_t port,
                                             std::chrono::nanoseconds timeout) {
  auto fd = dialSocket(ctx, host, port, deadlineAfter(timeout));
  if (!fd) return fail(fd.error());
  // No clean-up is needed on failure, as plain closes the socket itself.
  return IRCConn::plain(*fd);
}

qm::Result<std::unique_ptr<IRCConn>> dialTLS(const Context& ctx, std::string_view host, std::int64_t port,
                                             std::chrono::nanoseconds timeout, const TLSConfig& cfg) {
  auto deadline = deadlineAfter(timeout);
  auto fd = dialSocket(ctx, host, port, deadline);
  if (!fd) return fail(fd.error());
  // The handshake gets what the dial left of the same deadline.
  auto tls = TLSConn::Handshake(ctx, *fd, cfg, deadline);
  if (!tls) return fail(tls.error());
  return IRCConn::overTLS(std::move(*tls));
}

// A cancelled context closes the connection, which ends a waiting read or write with
// ErrConnClosed. The callback holds a reference, so conn must outlive the returned closer.
ConnCloser closeConnOnContext(const Context& ctx, IRCConn& conn) {
  return ConnCloser(ctx.on_cancel([&conn] { conn.closeByUs(); }));
}

}  // namespace qm::download
