// The XDCC job that the DCC receive tests and their child process share, so that both compute the same source
// fingerprint.
#pragma once

#include <chrono>
#include <string>

#include "download/irc/dcc_offer.h"
#include "download/irc/xdcc_options.h"

namespace qm::testing {

inline download::XDCCOptions dccJobOptions() {
  using namespace std::chrono_literals;
  download::XDCCOptions o;
  o.Host = "irc.test";
  o.Port = 6667;
  o.Channel = "#m";
  o.Bot = "xbot";
  o.Package = 1;
  o.DownloadMethod = "xdcc_numeric";
  o.Filename = "file.bin";
  // A bot of these tests that answers our resume request does so at once; one that never answers is tested
  // with a short wait of its own.
  o.ResumeAcceptTimeout = 10s;
  o.DCCConnectTimeout = 5s;
  return o;
}

inline download::DCCOffer dccOfferAt(int port, std::int64_t size, std::string name = "file.bin",
                                     std::uint32_t ip = 0x7F000001) {
  download::DCCOffer o;
  o.Filename = std::move(name);
  o.IP = ip;
  o.Port = port;
  o.Size = size;
  return o;
}

}  // namespace qm::testing
