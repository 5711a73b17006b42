// A cancelled download ends promptly even while the address's name look-up hangs on a name server that never
// answers. The name server and resolver configuration exist only in a forked child's own mount namespace
// (root only), so the machine's own resolver is never touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "download/http_download.h"
#include "support/temp_dir.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

// Exit codes of the child, so that a set-up failure is told apart from a slow cancellation.
enum Exit { kFast = 0, kSlow = 1, kSetupFailed = 2 };

int cancelDuringLookup(const testing::TempDir& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return kSetupFailed;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSetupFailed;
  // A loopback address of its own, so that nothing else on the machine can be listening there.
  const char* server = "127.83.41.9";
  std::string conf = dir.write("resolv.conf", std::string("nameserver ") + server + "\n");
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return kSetupFailed;
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, server, &addr.sin_addr);
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return kSetupFailed;

  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread canceler([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = DownloadToFile(ctx, nullptr, "http://unanswered.example/f", dir.file("out.bin"), 0, 0, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  if (!out.error || !is(*out.error, ErrCanceled)) return kSetupFailed;
  return took < 3s ? kFast : kSlow;
}

TEST(DownloadCancel, EndsWhileTheNameLookupHangs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(cancelDuringLookup(dir));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), kSetupFailed);
  EXPECT_EQ(WEXITSTATUS(status), kFast) << "the cancelled download waited for the name look-up";
}

}  // namespace
}  // namespace qm::download
