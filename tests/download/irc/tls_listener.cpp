/*
 * Runs a small TLS server on a thread of its own and offers a plain loopback connect for clients.
 * The constructor starts the thread last, once the context and listening socket are ready; if
 * loading the files or binding fails it returns early, with port_ still 0 and no thread. serve()
 * handles one client at a time and shares received_ with callers under mu_.
 */
#include "tls_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace qm::testing {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TLSListener::TLSListener(const std::string& chainFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so the system picks a free one and getsockname reads it back.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

TLSListener::~TLSListener() {
  // The thread uses the socket and the context, so it must have ended before either is released.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TLSListener::received() {
  std::lock_guard lock(mu_);
  return received_;
}

void TLSListener::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      SSL_write(ssl, "hello\n", 6);
      char buf[4096];
      for (;;) {
        // Short slices so that a client which keeps the connection open cannot hold up shutdown.
        pollfd c{fd, POLLIN, 0};
        // Bytes OpenSSL has already decrypted do not wake poll, so they are checked for first.
        if (SSL_pending(ssl) == 0 && ::poll(&c, 1, 50) == 0) {
          if (stop.stop_requested()) break;
          continue;
        }
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        // The lock is taken after the read, so received() never waits on a slow client.
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace qm::testing
