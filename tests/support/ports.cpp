/*
 * Picks free TCP ports and finds out whether a server is up, by connecting to it or by reading
 * /proc. A port from freeTCPPort is only a hint, since its socket is closed again before the
 * caller can use the number. waitForTCPPort shows that something accepts connections;
 * waitForOwnListener also ties the listening socket to one process, by matching its inode in the
 * TCP table against the process's open descriptors. The calls share no state and handle IPv4
 * addresses only.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace qm::testing {

int freeTCPPort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  int port = 0;
  // The port is still 0 here, so the kernel chooses one at bind, and getsockname writes the choice
  // back into a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool waitForTCPPort(const std::string& address, int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try gets a new socket, because the state of a socket after a failed connect is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// The inode of the socket listening on address:port in pid's namespace (0 when none).
unsigned long listeningInode(int pid, const std::string& address, int port) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return 0;
  // /proc/net/tcp prints the address as the hex of its 32 bits in host order and the port in host order.
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(a.s_addr),
                static_cast<unsigned>(port));
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, loc, rem, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> slot >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    // State 0A is LISTEN; established connections can show the same local address.
    if (loc == local && st == "0A") return inode;
  }
  return 0;
}

// False also when the descriptor folder cannot be opened, for instance because the process has
// gone.
bool holdsSocket(int pid, unsigned long inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    // readlinkat adds no terminating null, so the length has to come from n.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

Listener waitForOwnListener(int pid, const std::string& address, int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!alive(pid)) return Listener::None;
    if (unsigned long inode = listeningInode(pid, address, port); inode != 0) {
      if (holdsSocket(pid, inode)) return Listener::Ours;
      // The table and the descriptors are read one after the other: look once more before blaming another.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (unsigned long again = listeningInode(pid, address, port);
          again == inode && !holdsSocket(pid, inode))
        return Listener::Other;
      continue;
    }
    // Tested only after a look that found no listener, so even a zero limit gets one full check.
    if (std::chrono::steady_clock::now() >= deadline) return Listener::None;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
  // In "42 (a) b) S 1" the last parenthesis is at index 8 and the state letter at 10.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

}  // namespace qm::testing
