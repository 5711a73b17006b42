// A DCC receive in a process of its own, for the tests that kill it half-way:
//   dcc_receive_child <dest> <sender port> <announced size>
// The IRC side is one end of a socket pair that nobody writes to: a first attempt never negotiates.
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "dcc_job.h"
#include "download/irc/dcc_receive.h"

int main(int argc, char** argv) {
  using namespace qm::download;
  if (argc != 4) {
    std::fprintf(stderr, "usage: dcc_receive_child <dest> <port> <size>\n");
    return 2;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 3;
  auto irc = IRCConn::plain(sv[0]);
  if (!irc) return 3;
  LineReader reader(**irc);
  Progress progress;
  const std::int64_t size = std::stoll(argv[3]);
  progress.Expected.store(size);
  auto got = dccDownload(qm::Context::background(), reader, "tester",
                         qm::testing::dccOfferAt(std::stoi(argv[2]), size), progress,
                         qm::testing::dccJobOptions(), argv[1], 0);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().text().c_str());
    return 1;
  }
  return 0;
}
