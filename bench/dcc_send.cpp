// The benchmark's DCC sender: listens on address:port, takes one connection, writes size bytes as fast as the
// socket takes them while reading acknowledgements without waiting for them, and exits once the receiver has
// closed.
//   qm_dcc_send <address> <port> <size>
#include <cstdio>
#include <string>
#include <thread>

#include "dcc_sender.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qm_dcc_send <address> <port> <size>\n");
    return 2;
  }
  qm::testing::DCCSender sender(
      {.address = argv[1], .port = std::stoi(argv[2]), .size = std::stoll(argv[3])});
  if (sender.port() == 0) {
    std::fprintf(stderr, "cannot listen on %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  while (!sender.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return sender.sent() == std::stoll(argv[3]) ? 0 : 1;
}
