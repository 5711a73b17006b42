/*
 * Plays the server end of one client connection. A background task accepts the client, does the
 * TLS handshake if certificates were given and cuts the incoming bytes into lines, while the test
 * thread writes to the same connection and takes lines from the queue. mu_ guards the flags and
 * the queue and works with cv_ to wake waiting tests; ioMu_ keeps a read and a write from running
 * at the same time.
 */
#include "support/fake_irc_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qm::testing {
namespace {

SSL* asSSL(void* p) {
  return static_cast<SSL*>(p);
}

}  // namespace

FakeIrcPeer::FakeIrcPeer() : FakeIrcPeer(TLSFiles{}) {}

// An empty chain means plain TCP. A failed step returns with port_ still 0, so ok() is false and
// no task runs.
FakeIrcPeer::FakeIrcPeer(TLSFiles tls) {
  if (!tls.chain.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored before the checks, so that the destructor frees the context when loading the
    // certificate or key fails.
    sslCtx_ = ctx;
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname then writes the chosen
  // port back into this address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

// The task uses these descriptors and the TLS state, so it is joined before they are released.
// SSL_set_fd leaves the socket with its caller, which is why fd_ is closed separately after
// SSL_free.
FakeIrcPeer::~FakeIrcPeer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (ssl_ != nullptr) SSL_free(asSSL(ssl_));
  if (fd_ >= 0) ::close(fd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

void FakeIrcPeer::serve(std::stop_token stop) {
  // Closed only after onStop is gone: the destructor's stop request may still be writing to it when this task
  // sees the stop and returns.
  struct WakeFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeFd() { ::close(fd); }
  } wake;
  const int wakeFd = wake.fd;
  std::stop_callback onStop(stop, [wakeFd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });
  // Sleeps until fd is ready or a stop is requested, and returns false on a stop. The wake counter
  // is never read back, so once it is written the later polls return at once too.
  auto waitFd = [&](int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return !stop.stop_requested();
  };
  int fd = -1;
  while (fd < 0) {
    if (!waitFd(listenFd_, POLLIN)) return;
    fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
  bool handshakeOk = true;
  if (sslCtx_ != nullptr) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(ssl, fd);
    // The socket does not block, so SSL_accept has to be repeated: each round waits for the
    // direction OpenSSL asked for and then tries again.
    for (;;) {
      int rc = SSL_accept(ssl);
      if (rc == 1) break;
      int e = SSL_get_error(ssl, rc);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
          !waitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        handshakeOk = false;
        break;
      }
    }
    std::lock_guard lk(mu_);
    ssl_ = ssl;
  }
  {
    std::lock_guard lk(mu_);
    fd_ = fd;
    connected_ = handshakeOk;
    failed_ = !handshakeOk;
  }
  cv_.notify_all();
  if (!handshakeOk) return;
  // Collect what the client writes, line by line, until it ends the stream or the peer goes away.
  char buf[4096];
  for (;;) {
    // Looked at before each read. A wait for bytes also comes back through here, so bytes that end
    // such a wait after stopReading() stay in the socket.
    if (stopReading_.load()) {
      // Deaf from now on: only the peer's end is waited for.
      pollfd p{wakeFd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      break;
    }
    ssize_t n;
    int e = 0;
    {
      // Held for one non-blocking read and not while waiting in poll, so a test that writes can
      // get its turn.
      std::lock_guard io(ioMu_);
      if (ssl_ != nullptr) {
        // SSL_get_error also looks at this thread's error queue, where an old entry could make a
        // plain "try again" look like a failure.
        ERR_clear_error();
        int rc = SSL_read(asSSL(ssl_), buf, sizeof buf);
        n = rc;
        if (rc <= 0) e = SSL_get_error(asSSL(ssl_), rc);
        // -2 stands for "nothing to read yet", apart from 0 for the end of the stream and -1 for
        // an error.
        if (rc <= 0 && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)) n = -2;
      } else {
        n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) n = -2;
      }
    }
    if (n == -2) {
      if (!waitFd(fd, POLLIN)) break;
      continue;
    }
    if (n <= 0) {
      std::lock_guard lk(mu_);
      clientClosed_ = true;
      cv_.notify_all();
      break;
    }
    std::lock_guard lk(mu_);
    partial_.append(buf, static_cast<std::size_t>(n));
    // Bytes after the last line feed wait in partial_ for more: "NICK a\r\nUS" queues "NICK a" and
    // keeps "US".
    for (auto lf = partial_.find('\n'); lf != std::string::npos; lf = partial_.find('\n')) {
      std::string line = partial_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      partial_.erase(0, lf + 1);
    }
    cv_.notify_all();
  }
}

bool FakeIrcPeer::accept(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return connected_ || failed_; });
  return connected_;
}

void FakeIrcPeer::shrinkReceiveBuffer(int bytes) {
  // Taken over by the connection the listener accepts.
  ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void FakeIrcPeer::stopReading() {
  stopReading_.store(true);
}

// Repeats partial writes until all bytes are out. False means no connection, a failed one, or the
// deadline reached with bytes left, part of which may already have been sent.
bool FakeIrcPeer::writeBytes(std::string_view bytes, std::chrono::steady_clock::time_point until) {
  int fd;
  {
    std::lock_guard lk(mu_);
    if (!connected_) return false;
    fd = fd_;
  }
  while (!bytes.empty()) {
    ssize_t n;
    {
      std::lock_guard io(ioMu_);
      if (ssl_ != nullptr) {
        int rc = SSL_write(asSSL(ssl_), bytes.data(), static_cast<int>(bytes.size()));
        n = rc > 0 ? rc : -1;
      } else {
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      }
    }
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (ssl_ != nullptr) {
      int e = SSL_get_error(asSSL(ssl_), -1);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
    // Checked only after an attempt that wrote nothing, so even a deadline already past allows one
    // try. The poll below wakes at least every 100 ms to look again.
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

void FakeIrcPeer::feed(std::string_view line) {
  std::string out(line);
  out += "\r\n";
  EXPECT_TRUE(writeBytes(out)) << "the client is not connected: " << line;
}

bool FakeIrcPeer::feedWithin(std::string_view line, std::chrono::milliseconds limit) {
  std::string out(line);
  out += "\r\n";
  return writeBytes(out, std::chrono::steady_clock::now() + limit);
}

void FakeIrcPeer::feedRaw(std::string_view bytes) {
  EXPECT_TRUE(writeBytes(bytes)) << "the client is not connected";
}

std::optional<std::string> FakeIrcPeer::nextSent(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Lines queued before the client closed are still handed out; once they are gone, a closed
  // client gives nothing at once instead of using up the limit.
  if (!cv_.wait_for(lk, limit, [&] { return !lines_.empty() || clientClosed_; }) || lines_.empty())
    return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

::testing::AssertionResult FakeIrcPeer::expectSent(std::string_view want, std::chrono::milliseconds limit) {
  // The line is taken from the queue even when it does not match, so the next expectation looks at
  // the one after it.
  auto got = nextSent(limit);
  if (!got) return ::testing::AssertionFailure() << "the client sent nothing; expected \"" << want << "\"";
  if (*got != want)
    return ::testing::AssertionFailure() << "the client sent \"" << *got << "\"; expected \"" << want << "\"";
  return ::testing::AssertionSuccess();
}

bool FakeIrcPeer::waitClientClosed(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return clientClosed_; });
}

void FakeIrcPeer::closeConnection() {
  // The only place that holds both locks; new code that needs both must take them in this order.
  // The socket is shut down but stays open for the reading task until the destructor closes it.
  std::lock_guard io(ioMu_);
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  if (ssl_ != nullptr) SSL_shutdown(asSSL(ssl_));
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace qm::testing
