/*
 * Sends a deterministic byte stream over one TCP connection and tracks the 4-byte acknowledgements
 * that come back. The constructor starts a thread that either dials out or listens for one peer,
 * then hands the socket to serve(), which generates data with dccPattern() and passes each
 * complete acknowledgement to record(). Waiting callers share the acknowledgement state with that
 * thread through mu_ and cv_. The pattern helpers can rebuild the same bytes or their hash for any
 * range, so received data can be checked without a stored file.
 */
#include "dcc_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/sha256.h"

namespace qm::testing {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// Built once on first use from a fixed seed, so each run produces the same block.
const std::vector<char>& patternBlock() {
  static const std::vector<char> block = [] {
    std::vector<char> b(kMiB);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return block;
}

bool toAddr(const std::string& host, int port, sockaddr_in& a) {
  a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1;
}

}  // namespace

// The bytes depend on the absolute offset alone, so reads of different sizes or starting points
// agree. For offset 1048570 and n 10, the first pass copies 6 bytes from the end of MiB 0, and the
// second copies 4 from the start of MiB 1, which become 1, 0, 0, 0.
void dccPattern(std::int64_t offset, char* buf, std::size_t n) {
  const auto& block = patternBlock();
  while (n > 0) {
    const std::int64_t mib = offset / kMiB;
    const std::int64_t in = offset % kMiB;
    const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(kMiB - in, n));
    std::memcpy(buf, block.data() + in, take);
    // The MiB's index over its first 8 bytes.
    for (std::int64_t i = in; i < 8 && i < in + static_cast<std::int64_t>(take); ++i)
      buf[i - in] = static_cast<char>(mib >> (8 * i));
    buf += take;
    offset += static_cast<std::int64_t>(take);
    n -= take;
  }
}

// Hashes in 4 MiB pieces, so memory use stays constant however large size is.
std::string dccPatternSha256(std::int64_t size) {
  Sha256 h;
  std::vector<char> buf(4 * kMiB);
  for (std::int64_t off = 0; off < size;) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size - off));
    dccPattern(off, buf.data(), n);
    h.update(buf.data(), n);
    off += static_cast<std::int64_t>(n);
  }
  return h.hexDigest();
}

std::string dccPatternBytes(std::int64_t from, std::int64_t n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  dccPattern(from, s.data(), s.size());
  return s;
}

DCCSender::DCCSender(Options o) : o_(std::move(o)) {
  if (!o_.connectHost.empty()) {
    thread_ = std::jthread([this](std::stop_token st) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      if (!o_.bindFrom.empty()) {
        toAddr(o_.bindFrom, 0, a);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      toAddr(o_.connectHost, o_.connectPort, a);
      // A failed connect still sets finished_, while accepted_ is set only in serve().
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        finished_ = true;
        return;
      }
      serve(st, fd);
    });
    return;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  toAddr(o_.address, o_.port, a);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen() because accepted sockets take their receive buffer from the listener.
  if (o_.rcvBuf > 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &o_.rcvBuf, sizeof o_.rcvBuf);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  // Read back from the socket, so a requested port of 0 yields the one the kernel picked.
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token st) {
    for (;;) {
      if (st.stop_requested()) return;
      // The 100 ms timeout bounds how long a stop request waits; the listener is non-blocking, so
      // accept4 returns at once when nobody has connected.
      pollfd p{listenFd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        serve(st, fd);
        return;
      }
    }
  });
}

// The thread uses listenFd_, so it must be joined before the descriptor is closed.
DCCSender::~DCCSender() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

void DCCSender::record(std::uint32_t raw) {
  std::lock_guard lk(mu_);
  if (!haveAck_) {
    firstAck_ = raw;
    haveAck_ = true;
    // Acknowledgements count from the start of the file, so a resumed stream's first one is already large.
    acked_ = (o_.from & ~std::int64_t{0xFFFFFFFF}) | raw;
  } else {
    // The wire carries only the low 32 bits, so the upper bits come from the previous total. A
    // smaller value than last time means the counter wrapped: after 0xFFFFF000, a raw 0x1000 gives
    // 0x100001000. A repeated value is not a wrap.
    std::int64_t next = (acked_.load() & ~std::int64_t{0xFFFFFFFF}) | raw;
    if (raw < lastRaw_) {
      next += std::int64_t{1} << 32;
      ++wraps_;
    }
    acked_ = next;
  }
  lastRaw_ = raw;
  cv_.notify_all();
}

bool DCCSender::waitAcked(std::int64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return acked_.load() >= n; });
}

void DCCSender::serve(std::stop_token st, int fd) {
  accepted_ = true;
  std::vector<char> out(256 * 1024);
  std::int64_t off = o_.from;
  // Evaluated on each pass, so setting released_ lifts the stall: with size 1000 and stallAt 400
  // the end is 400, then 1000. A negative stallAt disables stalling.
  auto endNow = [&] { return o_.stallAt >= 0 && !released_ ? std::min(o_.stallAt, o_.size) : o_.size; };
  std::size_t have = 0, pos = 0;
  char ackBuf[4];
  std::size_t ackHave = 0;
  bool peerGone = false;
  // TCP may split an acknowledgement between reads, so ackBuf and ackHave persist across calls.
  // Bytes are big-endian: 00 10 00 00 is 1048576. An r of 0 or -1 consumes nothing.
  auto consume = [&](const char* in, ssize_t r) {
    for (ssize_t i = 0; i < r; ++i) {
      ackBuf[ackHave++] = in[i];
      if (ackHave < 4) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(ackBuf);
      record((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
      ackHave = 0;
    }
  };
  while (!st.stop_requested() && !peerGone) {
    const std::int64_t end = endNow();
    // off counts generated bytes, not sent ones, so leftovers between pos and have also count as
    // work.
    const bool sending = off < end || pos < have;
    pollfd p{fd, static_cast<short>((sending ? POLLOUT : 0) | (o_.readAcks || !sending ? POLLIN : 0)), 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (o_.readAcks) {
        char in[4096];
        ssize_t r = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) peerGone = true;
        consume(in, r);
      } else if (!sending && (p.revents & (POLLHUP | POLLERR))) {
        peerGone = true;
      }
    }
    if (!sending) {
      // Everything sent: a sender that does not stall ends its side, as a bot does at the end of a file.
      if (end == o_.size && !o_.holdOpen) {
        ::shutdown(fd, SHUT_WR);
        // Keep reading the last acknowledgements until the receiver closes.
        while (!st.stop_requested()) {
          pollfd q{fd, POLLIN, 0};
          ::poll(&q, 1, 100);
          if (!(q.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char in[4096];
          ssize_t r = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
          if (r <= 0 && !(r < 0 && (errno == EAGAIN || errno == EINTR))) break;
          consume(in, r);
        }
        break;
      }
      continue;
    }
    if (p.revents & POLLOUT) {
      // Refill only once the buffer is drained, since a short send leaves a tail that must go out
      // first.
      if (pos == have) {
        have = static_cast<std::size_t>(std::min<std::int64_t>(out.size(), end - off));
        dccPattern(off, out.data(), have);
        off += static_cast<std::int64_t>(have);
        pos = 0;
      }
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a process-killing
      // SIGPIPE.
      ssize_t w = ::send(fd, out.data() + pos, have - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        pos += static_cast<std::size_t>(w);
        sent_ += w;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        peerGone = true;
      }
    }
  }
  ::close(fd);
  finished_ = true;
}

}  // namespace qm::testing
