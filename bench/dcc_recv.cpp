// The benchmark's receiver: one DCC receive of the client (resume record, checkpoints every 4 MiB, SHA-256 as
// it arrives, acknowledgements, publishing) from address:port into dest; prints the file's SHA-256 afterwards
// is the caller's business.
//   qm_dcc_recv <address> <port> <size> <dest>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "download/irc/dcc_destination.h"
#include "download/irc/dcc_offer.h"
#include "download/irc/dcc_receive.h"

int main(int argc, char** argv) {
  using namespace qm::download;
  if (argc != 5) {
    std::fprintf(stderr, "usage: qm_dcc_recv <address> <port> <size> <dest>\n");
    return 2;
  }
  auto ip = parseDCCIP(argv[1]);
  if (!ip || !*ip) return 2;
  DCCOffer offer;
  offer.Filename = "bench.bin";
  offer.IP = **ip;
  offer.Port = std::stoi(argv[2]);
  offer.Size = std::stoll(argv[3]);
  if (auto st = validateDCCDestination(&offer); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  // The IRC side: one end of a socket pair nobody writes to, so the keep-alive watch has a connection to
  // read.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 3;
  auto irc = IRCConn::plain(sv[0]);
  if (!irc) return 3;
  LineReader reader(**irc);
  XDCCOptions options;
  options.Host = "irc.bench";
  options.Port = 6667;
  options.Bot = "bot";
  options.Filename = "bench.bin";
  Progress progress;
  progress.Expected.store(offer.Size);
  auto got = dccDownload(qm::Context::background(), reader, "bench", offer, progress, options, argv[4], 0);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().text().c_str());
    return 1;
  }
  return 0;
}
