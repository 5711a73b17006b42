// Linked into every test program: like the client's programs, tests that cut a connection short (a TLS
// handshake cancelled mid-way, a peer that hangs up) must see EPIPE from the write, not die of SIGPIPE.
#include <csignal>

namespace {
[[maybe_unused]] const bool kBrokenPipesIgnored = (std::signal(SIGPIPE, SIG_IGN), true);
}  // namespace
