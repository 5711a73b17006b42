// The DCC receive against a sender of our own on loopback and the in-process fake IRC peer: resume records
// and checkpoints, the bot's resume answer, stalls, the ends of a stream, and the keep-alive watch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "dcc_job.h"
#include "dcc_sender.h"
#include "download/irc/dcc_destination.h"
#include "download/irc/dcc_partial.h"
#include "download/irc/dcc_receive.h"
#include "download/irc/dcc_resume.h"
#include "download/irc/xdcc_entry.h"
#include "download/irc/xdcc_errors.h"
#include "irc_side.h"
#include "support/fake_irc_peer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DCCSender;
using testing::FakeIrcPeer;
using testing::TempDir;
constexpr std::int64_t MiB = 1 << 20;

XDCCOptions jobOptions() {
  return testing::dccJobOptions();
}

DCCOffer offerAt(int port, std::int64_t size, std::string name = "file.bin") {
  return testing::dccOfferAt(port, size, std::move(name));
}

using Irc = testing::IrcSide;

DCCTuning stall(std::chrono::nanoseconds d) {
  DCCTuning t;
  t.stallTimeout = d;
  return t;
}

// dccDownload on a task of its own, so the test can play the bot meanwhile.
std::future<qm::Result<Result>> startDownload(const Context& ctx, Irc& irc, const DCCOffer& offer,
                                              Progress& progress, XDCCOptions options, std::string dest,
                                              DCCTuning tuning = {}) {
  progress.Expected.store(offer.Size);
  return std::async(std::launch::async, [&, offer, options, dest, tuning, ctx] {
    return dccDownload(ctx, *irc.reader, "tester", offer, progress, options, dest, 0, tuning);
  });
}

std::string fileSha(const std::string& path) {
  auto d = sha256File(Context::background(), path);
  return d ? d->hex : "";
}

dccPartialMeta readMeta(const std::string& dest) {
  auto text = readFile(dccMetaPath(dest));
  EXPECT_TRUE(text) << text.error().text();
  auto m = text ? decodeDCCMeta(*text) : qm::Result<dccPartialMeta>(fail("no record"));
  EXPECT_TRUE(m);
  return m ? *m : dccPartialMeta{};
}

int countUnverified(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".unverified-") != std::string::npos) ++n;
  return n;
}

TEST(DCCDestination, PublicAddressesOnly) {
  struct Case {
    std::string ip;
    std::int64_t port;
    const char* want;  // "" passes
  } cases[] = {
      {"8.8.8.8", 5000, ""},
      {"11.0.0.1", 1, ""},
      {"10.0.0.5", 5000, "dcc_private_address_rejected: 10.0.0.5"},
      {"172.31.255.1", 5000, "dcc_private_address_rejected: 172.31.255.1"},
      {"192.168.1.1", 5000, "dcc_private_address_rejected: 192.168.1.1"},
      {"127.0.0.1", 5000, "dcc_private_address_rejected: 127.0.0.1"},
      {"169.254.3.4", 5000, "dcc_private_address_rejected: 169.254.3.4"},
      {"0.0.0.0", 5000, "dcc_private_address_rejected: 0.0.0.0"},
      {"0.1.2.3", 5000, "dcc_private_address_rejected: 0.1.2.3"},
      {"255.255.255.255", 5000, "dcc_private_address_rejected: 255.255.255.255"},
      {"100.64.1.1", 5000, "dcc_private_address_rejected: 100.64.1.1"},
      {"100.128.0.1", 5000, ""},
      {"192.0.0.9", 5000, "dcc_private_address_rejected: 192.0.0.9"},
      {"192.0.2.1", 5000, "dcc_private_address_rejected: 192.0.2.1"},
      {"198.18.0.1", 5000, "dcc_private_address_rejected: 198.18.0.1"},
      {"198.19.255.255", 5000, "dcc_private_address_rejected: 198.19.255.255"},
      {"198.51.100.7", 5000, "dcc_private_address_rejected: 198.51.100.7"},
      {"203.0.113.7", 5000, "dcc_private_address_rejected: 203.0.113.7"},
      {"224.0.0.1", 5000, "dcc_private_address_rejected: 224.0.0.1"},
      {"240.0.0.1", 5000, "dcc_private_address_rejected: 240.0.0.1"},
      {"8.8.8.8", 0, "dcc_private_address_rejected"},
      {"8.8.8.8", 70000, "dcc_private_address_rejected"},
      {"8.8.8.8", -1, "dcc_private_address_rejected"},
  };
  for (const auto& c : cases) {
    DCCOffer o = offerAt(static_cast<int>(c.port), 10);
    o.Port = c.port;
    o.IP = *parseDCCIP(c.ip).value();
    auto st = validateDCCDestination(&o);
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.ip << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.ip;
      EXPECT_EQ(st.error().text(), c.want);
      EXPECT_TRUE(is(st.error(), ErrDCCPrivateAddressRejected));
    }
  }
  DCCOffer noAddress = offerAt(5000, 10);
  noAddress.IP.reset();
  EXPECT_EQ(validateDCCDestination(&noAddress).error().text(), "dcc_private_address_rejected");
  EXPECT_EQ(validateDCCDestination(nullptr).error().text(), "dcc_missing_offer");
  DCCOffer reverse = offerAt(0, 10);
  reverse.IP = 0x0A000005;
  reverse.Token = "77";
  EXPECT_TRUE(validateDCCDestination(&reverse));  // the bot connects to us
}

TEST(DCCAccept, ParsesExactlyNameported) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    std::int64_t port, pos;
  } cases[] = {
      {":b!u@h PRIVMSG me :\x01"
       "DCC ACCEPT file.bin 5000 4194304\x01",
       true, "file.bin", 5000, 4194304},
      {":b!u@h PRIVMSG me :\x01"
       "DCC ACCEPT \"my file.bin\" 5000 12\x01",
       true, "my file.bin", 5000, 12},
      {"\x01"
       "DCC ACCEPT a 65535 1\x01",
       true, "a", 65535, 1},
      {"\x01"
       "DCC ACCEPT a 0 12\x01",
       false, "", 0, 0},
      {"\x01"
       "DCC ACCEPT a 65536 12\x01",
       false, "", 0, 0},
      {"\x01"
       "DCC ACCEPT a 5000 0\x01",
       false, "", 0, 0},
      {"\x01"
       "DCC ACCEPT a 5000 -4\x01",
       false, "", 0, 0},
      {"\x01"
       "DCC ACCEPT a 5000\x01",
       false, "", 0, 0},
      {"\x01"
       "DCC ACCEPT a 5000 12 extra\x01",
       false, "", 0, 0},
      {"\x01"
       "DCC ACCEPT \"a 5000 12\x01",
       false, "", 0, 0},
      {"\x01"
       "DCC ACCEPT a x 12\x01",
       false, "", 0, 0},
      {"\x01"
       "DCC ACCEPTa 5000 12\x01",
       false, "", 0, 0},
      {"DCC ACCEPT a 5000 12", false, "", 0, 0},
      {"\x01"
       "DCC ACCEPT a 5000 99999999999999999999\x01",
       false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto a = parseDCCAccept(c.line);
    ASSERT_EQ(bool(a), c.ok) << c.line;
    if (!a) continue;
    EXPECT_EQ(a->Filename, c.name);
    EXPECT_EQ(a->Port, c.port);
    EXPECT_EQ(a->Position, c.pos);
  }
}

TEST(DCCReceive, WholeStreamIsAcknowledgedHashedAndPublished) {
  TempDir dir;
  const std::int64_t size = 10 * MiB + 123;
  DCCSender sender({.size = size});
  Irc irc;
  Progress progress;
  const std::string dest = dir.file("out.bin");
  auto got =
      startDownload(Context::background(), irc, offerAt(sender.port(), size), progress, jobOptions(), dest)
          .get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->FilePath, dest);
  EXPECT_EQ(got->Bytes, size);
  EXPECT_EQ(progress.Downloaded.load(), size);
  EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(size));
  EXPECT_TRUE(sender.waitAcked(size, 5s)) << sender.acked();
  EXPECT_GT(sender.firstAck(), 0u);
  EXPECT_LE(sender.firstAck(), 32768u);
  EXPECT_FALSE(fileExists(dccPartPath(dest)));
  EXPECT_FALSE(fileExists(dccMetaPath(dest)));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DCCReceive, RecordPrecedesPartialAndFollowsEveryFourMiB) {
  TempDir dir;
  const std::int64_t size = 16 * MiB;
  const std::int64_t stallAt = 10 * MiB + 5;
  DCCSender sender({.size = size, .stallAt = stallAt});
  Irc irc;
  Progress progress;
  const std::string dest = dir.file("out.bin");
  auto fut = startDownload(Context::background(), irc, offerAt(sender.port(), size), progress, jobOptions(),
                           dest, stall(3s));
  ASSERT_TRUE(sender.waitAcked(stallAt));
  // The sender is silent: the record names the last checkpoint, 8 MiB or a little later, with its prefix's
  // digest. Each checkpoint ends the first read that completes 4 MiB since the one before, so the second is
  // at most two reads past 8 MiB.
  dccPartialMeta mid = readMeta(dest);
  EXPECT_EQ(mid.kind, "dcc_resume");
  EXPECT_EQ(mid.expected_bytes, size);
  EXPECT_GE(mid.checkpoint_bytes, 8 * MiB);
  EXPECT_LT(mid.checkpoint_bytes, 8 * MiB + 2 * kDCCBlockBytes);
  EXPECT_EQ(mid.checkpoint_sha256, sha256Hex(testing::dccPatternBytes(0, mid.checkpoint_bytes)));
  EXPECT_EQ(mid.source_sha256, dccSourceFingerprint(jobOptions(), "file.bin"));

  // The stall ends the receive as incomplete and the record keeps every byte received.
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            fmt::format("xdcc_transfer_incomplete: received={} expected={}", stallAt, size));
  ASSERT_NE(as<XDCCTransferIncompleteError>(got.error()), nullptr);
  dccPartialMeta after = readMeta(dest);
  EXPECT_EQ(after.checkpoint_bytes, stallAt);
  EXPECT_EQ(after.checkpoint_sha256, sha256Hex(testing::dccPatternBytes(0, stallAt)));
}

TEST(DCCReceive, SilentSenderEndsAfterTheStallTime) {
  for (std::int64_t announced : {std::int64_t{1} * MiB, std::int64_t{0}}) {
    TempDir dir;
    DCCSender sender({.size = MiB, .stallAt = 100000});
    Irc irc;
    Progress progress;
    const std::string dest = dir.file("out.bin");
    auto start = Clock::now();
    auto got = startDownload(Context::background(), irc, offerAt(sender.port(), announced), progress,
                             jobOptions(), dest, stall(700ms))
                   .get();
    auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              fmt::format("xdcc_transfer_incomplete: received=100000 expected={}", announced));
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(readMeta(dest).checkpoint_bytes, 100000);
    EXPECT_FALSE(fileExists(dest));
  }
}

// A sender that never takes its acknowledgements: once the buffers on both sides are full (small ones here),
// the acknowledgement cannot be written, and after the stall time the receive ends as incomplete with what it
// received kept resumable.
TEST(DCCReceive, UntakenAcknowledgementEndsAfterTheStallTime) {
  TempDir dir;
  const std::int64_t size = 256 * MiB;
  DCCSender sender({.size = size, .readAcks = false, .rcvBuf = 4096});
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(sender.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto data = IRCConn::plain(fd);
  ASSERT_TRUE(data);
  const std::string dest = dir.file("out.bin");
  dccPartialMeta meta;
  meta.source_sha256 = dccSourceFingerprint(jobOptions(), "file.bin");
  meta.expected_bytes = size;
  Progress progress;
  progress.Expected.store(size);
  auto start = Clock::now();
  auto got = receiveDCCStream(Context::background(), **data, dest, progress, 0, 0, &meta, stall(1s));
  ASSERT_FALSE(got);
  const auto* incomplete = as<XDCCTransferIncompleteError>(got.error());
  ASSERT_NE(incomplete, nullptr) << got.error().text();
  EXPECT_EQ(incomplete->Expected, size);
  EXPECT_GT(incomplete->Received, 0);
  EXPECT_LT(incomplete->Received, size);
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(readMeta(dest).checkpoint_bytes, incomplete->Received);
}

// A sender that holds the connection open after its last byte (holdOpen) ends nothing: the announced size
// and a quiet grace after it do, or without a size the stall time.
TEST(DCCReceive, EndsOfAStream) {
  constexpr auto kStall = 3s;
  DCCTuning tuning = stall(kStall);
  tuning.overrunGrace = 1s;
  struct Case {
    std::int64_t announced, sent;
    bool holdOpen;
    const char* want;  // "" publishes
  } cases[] = {
      {1000, 1500, false, "dcc_received_more_than_announced"},
      {1000, 800, false, "xdcc_transfer_incomplete: received=800 expected=1000"},
      {1000, 1000, false, ""},
      {0, 0, false, "dcc_empty_transfer"},
      {0, 5000, false, ""},
      {-7, 5000, false, ""},  // a negative size is no size
      {300000, 300000, true, ""},
      {1000, 1500, true, "dcc_received_more_than_announced"},
      {0, 5000, true, "xdcc_transfer_incomplete: received=5000 expected=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("announced {} sent {}{}", c.announced, c.sent, c.holdOpen ? " held open" : ""));
    TempDir dir;
    DCCSender sender({.size = c.sent, .holdOpen = c.holdOpen});
    Irc irc;
    Progress progress;
    const std::string dest = dir.file("out.bin");
    const auto start = Clock::now();
    auto got = startDownload(Context::background(), irc, offerAt(sender.port(), c.announced), progress,
                             jobOptions(), dest, tuning)
                   .get();
    // Only the last row waits for the stall time.
    if (c.holdOpen && c.announced > 0) {
      EXPECT_LT(Clock::now() - start, kStall);
    }
    if (*c.want == '\0') {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Bytes, c.sent);
      EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(c.sent));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_FALSE(fileExists(dest));
    }
  }
}

// A sender that pauses after the announced size and then sends more has overrun it as surely as one that
// sends it all at once; one that holds the connection open after exactly the size still completes, within
// the grace and not the stall time. The product's grace, so the pauses stay well inside it.
TEST(DCCReceive, BytesAfterAPauseAtTheAnnouncedSizeAreAnOverrun) {
  const std::int64_t size = 100000;
  for (auto pause : {300ms, 1500ms}) {
    SCOPED_TRACE(fmt::format("pause {} ms", pause.count()));
    TempDir dir;
    DCCSender sender({.size = size + 50000, .stallAt = size});
    Irc irc;
    Progress progress;
    const std::string dest = dir.file("out.bin");
    auto fut =
        startDownload(Context::background(), irc, offerAt(sender.port(), size), progress, jobOptions(), dest);
    ASSERT_TRUE(sender.waitAcked(size));
    std::this_thread::sleep_for(pause);
    sender.release();
    auto got = fut.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "dcc_received_more_than_announced");
    EXPECT_FALSE(fileExists(dest));
  }
  TempDir dir;
  DCCSender sender({.size = size, .holdOpen = true});
  Irc irc;
  Progress progress;
  const std::string dest = dir.file("out.bin");
  const auto start = Clock::now();
  auto got =
      startDownload(Context::background(), irc, offerAt(sender.port(), size), progress, jobOptions(), dest)
          .get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(size));
  EXPECT_LT(Clock::now() - start, kDCCStallTimeout / 4);
}

TEST(DCCReceive, NegativeSizeIsRecordedAsUnknown) {
  TempDir dir;
  DCCSender sender({.size = MiB, .stallAt = 1000});
  Irc irc;
  Progress progress;
  const std::string dest = dir.file("out.bin");
  // The stall time also bounds how late the sender's first bytes may come: 300 ms was too little under the
  // thread sanitizer on a loaded machine.
  auto got = startDownload(Context::background(), irc, offerAt(sender.port(), -5), progress, jobOptions(),
                           dest, stall(3s))
                 .get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "xdcc_transfer_incomplete: received=1000 expected=0");
  EXPECT_EQ(readMeta(dest).expected_bytes, 0);
  EXPECT_EQ(progress.Expected.load(), 0);
}

// With no announced size only the sender's end of stream publishes: a read cut short by the cancellation is
// no end of the file.
TEST(DCCReceive, CancellationIsNoEndOfStream) {
  TempDir dir;
  DCCSender sender({.size = MiB, .stallAt = 100000});
  Irc irc;
  Progress progress;
  const std::string dest = dir.file("out.bin");
  auto [ctx, cancel] = withCancel(Context::background());
  auto fut = startDownload(ctx, irc, offerAt(sender.port(), 0), progress, jobOptions(), dest);
  ASSERT_TRUE(sender.waitAcked(100000));
  cancel();
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().text();
  EXPECT_FALSE(fileExists(dest));
  EXPECT_EQ(readMeta(dest).checkpoint_bytes, 100000);
}

// The bot's CTCP "DCC ACCEPT" of file.bin to nick.
std::string acceptTo(std::string_view nick, int port, std::int64_t position) {
  return fmt::format(
      ":xbot!bot@host PRIVMSG {} :\x01"
      "DCC ACCEPT file.bin {} {}\x01",
      nick, port, position);
}

// A partial file of 5 MiB + 100 bytes whose record vouches for the first 4 MiB.
void leavePartial(const std::string& dest, const XDCCOptions& options, std::int64_t size,
                  std::string offered = "file.bin") {
  std::string bytes = testing::dccPatternBytes(0, 5 * MiB + 100);
  ASSERT_TRUE(writeFileSynced(dccPartPath(dest), bytes));
  dccPartialMeta m;
  m.source_sha256 = dccSourceFingerprint(options, offered);
  m.expected_bytes = size;
  m.checkpoint_bytes = 4 * MiB;
  m.checkpoint_sha256 = sha256Hex(bytes.substr(0, 4 * MiB));
  ASSERT_TRUE(writeDCCMeta(dccMetaPath(dest), m));
}

TEST(DCCResume, ExactAcceptContinuesFromTheCheckpoint) {
  TempDir dir;
  const std::int64_t size = 9 * MiB + 7;
  const std::string dest = dir.file("out.bin");
  leavePartial(dest, jobOptions(), size);
  DCCSender sender({.from = 4 * MiB, .size = size});
  Irc irc;
  Progress progress;
  auto fut = startDownload(Context::background(), irc, offerAt(sender.port(), size), progress, jobOptions(),
                           dest, stall(10s));
  EXPECT_TRUE(
      irc.peer.expectSent(fmt::format("PRIVMSG xbot :\x01"
                                      "DCC RESUME \"file.bin\" {} 4194304\x01",
                                      sender.port())));
  irc.peer.feed("PING :keep");  // answered while waiting
  EXPECT_TRUE(irc.peer.expectSent("PONG :keep"));
  irc.peer.feed(
      ":xbot!bot@host PRIVMSG someoneelse :\x01"
      "DCC ACCEPT file.bin 1 2\x01");  // not to us
  irc.peer.feed(acceptTo("tester", sender.port(), 4 * MiB));
  auto got = fut.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(size));
  EXPECT_GT(sender.firstAck(), 4u * MiB);
  EXPECT_LE(sender.firstAck(), 4u * MiB + 32768);
  EXPECT_EQ(countUnverified(dir.path()), 0);
}

// A bot that answers the resume request after our wait has still accepted it, and would send from the
// resume position. The attempt sets the partial aside and ends without connecting; the next one finds no
// partial, asks nothing of the bot and takes the whole file from its first byte.
TEST(DCCResume, LateAcceptEndsTheAttemptAndTheNextStartsClean) {
  TempDir dir;
  const std::int64_t size = 6 * MiB;
  const std::string dest = dir.file("out.bin");
  leavePartial(dest, jobOptions(), size);
  {
    DCCSender resumed({.from = 4 * MiB, .size = size});  // what the bot sends once it has accepted
    Irc irc;
    Progress progress;
    auto opts = jobOptions();
    opts.ResumeAcceptTimeout = 300ms;
    auto fut = startDownload(Context::background(), irc, offerAt(resumed.port(), size), progress, opts, dest);
    ASSERT_TRUE(
        irc.peer.expectSent(fmt::format("PRIVMSG xbot :\x01"
                                        "DCC RESUME \"file.bin\" {} 4194304\x01",
                                        resumed.port())));
    auto got = fut.get();
    irc.peer.feed(acceptTo("tester", resumed.port(), 4 * MiB));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "dcc_resume_not_acknowledged");
    EXPECT_TRUE(is(got.error(), ErrDCCResumeNotAcknowledged));
    EXPECT_FALSE(resumed.accepted());
    EXPECT_FALSE(fileExists(dest));
    EXPECT_FALSE(fileExists(dccPartPath(dest)));
    EXPECT_FALSE(fileExists(dccMetaPath(dest)));
    EXPECT_EQ(countUnverified(dir.path()), 2);  // the partial file and its record, moved aside
  }
  DCCSender whole({.size = size});
  Irc irc;
  Progress progress;
  auto got =
      startDownload(Context::background(), irc, offerAt(whole.port(), size), progress, jobOptions(), dest)
          .get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(size));
  auto sent = irc.peer.nextSent(100ms);
  EXPECT_FALSE(sent) << *sent;
}

// The server renames us between our resume request and the bot's answer, which goes to the new nick: that
// is the bot's acceptance, and the transfer continues from the checkpoint.
TEST(DCCResume, AcceptToTheNickTheServerForcedOnUs) {
  TempDir dir;
  const std::int64_t size = 6 * MiB;
  const std::string dest = dir.file("out.bin");
  leavePartial(dest, jobOptions(), size);
  DCCSender sender({.from = 4 * MiB, .size = size});
  Irc irc;
  Progress progress;
  auto fut =
      startDownload(Context::background(), irc, offerAt(sender.port(), size), progress, jobOptions(), dest);
  ASSERT_TRUE(irc.peer.nextSent());
  irc.peer.feed(":tester!u@host NICK :Guest42");
  irc.peer.feed(acceptTo("Guest42", sender.port(), 4 * MiB));
  auto got = fut.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(size));
  EXPECT_GT(sender.firstAck(), 4u * MiB);
}

TEST(DCCResume, AcceptForAnotherPositionFails) {
  TempDir dir;
  const std::int64_t size = 6 * MiB;
  const std::string dest = dir.file("out.bin");
  leavePartial(dest, jobOptions(), size);
  Irc irc;
  Progress progress;
  auto fut = startDownload(Context::background(), irc, offerAt(4000, size), progress, jobOptions(), dest);
  ASSERT_TRUE(irc.peer.nextSent());
  irc.peer.feed(
      ":xbot!bot@host PRIVMSG tester :\x01"
      "DCC ACCEPT file.bin 4000 4194000\x01");
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "dcc_resume_accept_mismatch");
  // Handled as an unanswered request: the bot may send from where it accepted, so nothing is left to
  // continue and no later stream is trusted to begin at byte 0 until the file is complete.
  EXPECT_TRUE(is(got.error(), ErrDCCResumeAcceptMismatch));
  EXPECT_FALSE(fileExists(dccPartPath(dest)));
  EXPECT_FALSE(fileExists(dccMetaPath(dest)));
  EXPECT_TRUE(fileExists(dccNoResumePath(dest)));
}

// One attempt of dccDownload against a sender of the bot's, with the IRC side quiet unless the attempt asks
// for a resume. What the attempt sent on the IRC side is returned with its result.
struct Attempt {
  qm::Result<Result> got;
  std::vector<std::string> sentToBot;
};
Attempt attemptWith(const std::string& dest, const DCCOffer& offer, XDCCOptions opts = jobOptions(),
                    std::function<void(Irc&, int port)> bot = {}) {
  Irc irc;
  Progress progress;
  auto fut = startDownload(Context::background(), irc, offer, progress, opts, dest, stall(10s));
  if (bot) bot(irc, static_cast<int>(offer.Port));
  Attempt a{fut.get(), {}};
  while (auto line = irc.peer.nextSent(50ms)) a.sentToBot.push_back(*line);
  return a;
}

// A program receiving from sender in a process of its own, killed once it has acknowledged acked bytes.
void killedInTheMiddle(const std::string& dest, DCCSender& sender, std::int64_t size, std::int64_t acked) {
  testing::Child child({QM_DCC_RECEIVE_CHILD, dest, std::to_string(sender.port()), std::to_string(size)});
  ASSERT_TRUE(sender.waitAcked(acked)) << child.err();
  child.signal(SIGKILL);
  ASSERT_EQ(child.wait(), 128 + SIGKILL) << child.err();
}

// The bot offers the whole file from byte 0: it is published as sent, nothing is asked of the bot, and the
// no-resume mark and every partial file are gone.
void takesTheWholeFileFromZero(const std::string& dest, std::int64_t size) {
  DCCSender whole({.size = size});
  auto a = attemptWith(dest, offerAt(whole.port(), size));
  ASSERT_TRUE(a.got) << a.got.error().text();
  EXPECT_TRUE(a.sentToBot.empty()) << a.sentToBot.front();
  EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(size));
  EXPECT_FALSE(fileExists(dccNoResumePath(dest)));
  EXPECT_FALSE(fileExists(dccPartPath(dest)));
}

// A bot that accepts our resume request late, takes no withdrawal, and on every later request re-offers the
// transfer it accepted, sending from the accepted position: no attempt publishes or keeps those bytes as the
// file's start, not even across a kill of the program mid-stream; the first offer of the whole file from
// byte 0 publishes the bot's file.
TEST(DCCResume, ABotThatReoffersItsLateTransferNeverShiftsTheFile) {
  TempDir dir;
  const std::int64_t size = 6 * MiB + 7;
  const std::string dest = dir.file("out.bin");
  leavePartial(dest, jobOptions(), size);
  auto opts = jobOptions();
  opts.ResumeAcceptTimeout = 300ms;
  {
    DCCSender resumed({.from = 4 * MiB, .size = size});
    auto a = attemptWith(dest, offerAt(resumed.port(), size), opts, [&](Irc& irc, int port) {
      ASSERT_TRUE(irc.peer.nextSent());  // the resume request, answered after our wait
      std::this_thread::sleep_for(400ms);
      irc.peer.feed(acceptTo("tester", port, 4 * MiB));
    });
    ASSERT_FALSE(a.got);
    EXPECT_TRUE(is(a.got.error(), ErrDCCResumeNotAcknowledged)) << a.got.error().text();
  }
  ASSERT_TRUE(fileExists(dccNoResumePath(dest)));
  auto nothingPublishedOrKept = [&] {
    EXPECT_FALSE(fileExists(dest));
    EXPECT_FALSE(fileExists(dccPartPath(dest)));
    EXPECT_FALSE(fileExists(dccMetaPath(dest)));
    EXPECT_TRUE(fileExists(dccNoResumePath(dest)));
  };
  // The re-offered transfer in a program that is killed half-way: the mark is on disk, so no record vouches
  // for what it wrote.
  {
    DCCSender reoffered({.from = 4 * MiB, .size = size, .stallAt = 5 * MiB});
    killedInTheMiddle(dest, reoffered, size, MiB);
    EXPECT_FALSE(fileExists(dccMetaPath(dest)));
  }
  // After the restart: the same transfer once more, to its end. It is short of the announced size.
  {
    DCCSender reoffered({.from = 4 * MiB, .size = size});
    auto a = attemptWith(dest, offerAt(reoffered.port(), size));
    ASSERT_FALSE(a.got);
    ASSERT_NE(as<XDCCTransferIncompleteError>(a.got.error()), nullptr) << a.got.error().text();
    EXPECT_TRUE(a.sentToBot.empty()) << a.sentToBot.front();  // no resume is asked for
    nothingPublishedOrKept();
  }
  // An offer that announces no size cannot show where its stream began: it is not read.
  {
    DCCSender unsized({.from = 4 * MiB, .size = size});
    auto a = attemptWith(dest, offerAt(unsized.port(), 0));
    ASSERT_FALSE(a.got);
    EXPECT_TRUE(is(a.got.error(), ErrDCCResumeInDoubtUnsized)) << a.got.error().text();
    EXPECT_FALSE(unsized.accepted());
    nothingPublishedOrKept();
  }
  takesTheWholeFileFromZero(dest, size);
}

// A bot that answers every resume request for a position 4 KiB short of ours, and sends the whole file to a
// request without one: the first attempt leaves a checkpointed partial, the second is answered elsewhere
// and ends, the third takes the file from byte 0.
TEST(DCCResume, AnAcceptElsewhereEveryTimeCompletesByTheThirdAttempt) {
  TempDir dir;
  const std::int64_t size = 6 * MiB + 7;
  const std::string dest = dir.file("out.bin");
  {
    DCCSender first({.size = size, .stallAt = 5 * MiB});
    killedInTheMiddle(dest, first, size, 5 * MiB);
  }
  const std::int64_t resumeAt = readMeta(dest).checkpoint_bytes;
  ASSERT_GE(resumeAt, 4 * MiB);
  {
    DCCSender elsewhere({.from = resumeAt - 4096, .size = size});
    auto a = attemptWith(dest, offerAt(elsewhere.port(), size), jobOptions(), [&](Irc& irc, int port) {
      ASSERT_TRUE(irc.peer.nextSent());
      irc.peer.feed(acceptTo("tester", port, resumeAt - 4096));
    });
    ASSERT_FALSE(a.got);
    EXPECT_TRUE(is(a.got.error(), ErrDCCResumeAcceptMismatch)) << a.got.error().text();
    EXPECT_FALSE(elsewhere.accepted());
    EXPECT_FALSE(fileExists(dccPartPath(dest)));
  }
  takesTheWholeFileFromZero(dest, size);
}

TEST(DCCPartial, WhatAnEarlierAttemptMayContribute) {
  const std::int64_t size = 6 * MiB;
  struct Case {
    const char* name;
    std::function<void(const std::string& dest)> arrange;
    std::int64_t size;
    std::int64_t wantOffset;
    int wantUnverified;
  } cases[] = {
      {"verified", [](const std::string& d) { leavePartial(d, jobOptions(), size); }, size, 4 * MiB, 0},
      {"other offered name", [](const std::string& d) { leavePartial(d, jobOptions(), size, "other.bin"); },
       size, 0, 2},
      {"other bot",
       [](const std::string& d) {
         auto o = jobOptions();
         o.Bot = "otherbot";
         leavePartial(d, o, size);
       },
       size, 0, 2},
      {"other size", [](const std::string& d) { leavePartial(d, jobOptions(), size); }, size + 1, 0, 2},
      {"unknown size", [](const std::string& d) { leavePartial(d, jobOptions(), size); }, 0, 0, 2},
      {"changed bytes",
       [](const std::string& d) {
         leavePartial(d, jobOptions(), size);
         ASSERT_TRUE(writeFileSynced(dccPartPath(d), std::string(5 * MiB, 'x')));
       },
       size, 0, 2},
      {"checkpoint past the file",
       [](const std::string& d) {
         leavePartial(d, jobOptions(), size);
         ASSERT_EQ(::truncate(dccPartPath(d).c_str(), 3 * MiB), 0);
       },
       size, 0, 2},
      {"no record",
       [](const std::string& d) {
         leavePartial(d, jobOptions(), size);
         ::unlink(dccMetaPath(d).c_str());
       },
       size, 0, 1},
      {"checkpoint zero",
       [](const std::string& d) {
         ASSERT_TRUE(writeFileSynced(dccPartPath(d), "abc"));
         dccPartialMeta m;
         m.source_sha256 = dccSourceFingerprint(jobOptions(), "file.bin");
         m.expected_bytes = size;
         ASSERT_TRUE(writeDCCMeta(dccMetaPath(d), m));
       },
       size, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.file("out.bin");
    c.arrange(dest);
    auto prep = prepareDCCPartial(dest, offerAt(5000, c.size), jobOptions());
    ASSERT_TRUE(prep) << prep.error().text();
    EXPECT_EQ(prep->offset, c.wantOffset);
    EXPECT_EQ(countUnverified(dir.path()), c.wantUnverified);
    if (c.wantOffset > 0) {
      EXPECT_EQ(std::filesystem::file_size(dccPartPath(dest)), static_cast<std::uintmax_t>(c.wantOffset));
    } else {
      EXPECT_FALSE(fileExists(dccPartPath(dest)));
      EXPECT_EQ(prep->meta.checkpoint_bytes, 0);
      EXPECT_EQ(prep->meta.expected_bytes, std::max<std::int64_t>(0, c.size));
    }
  }
}

TEST(DCCPartial, OnlyTheNewestQuarantinedCopyIsKept) {
  TempDir dir;
  const std::string dest = dir.file("out.bin");
  ASSERT_TRUE(writeFileSynced(dir.file("other.bin.part.unverified-5"), "not ours"));
  for (int i = 0; i < 3; ++i) {
    leavePartial(dest, jobOptions(), 6 * MiB, "other.bin");
    ASSERT_TRUE(quarantineDCCPartial(dest));
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "other.bin.part.unverified-5");
  EXPECT_TRUE(names[1].starts_with("out.bin.part.unverified-")) << names[1];
  EXPECT_EQ(names[2], names[1] + ".meta.json");
  EXPECT_EQ(std::filesystem::file_size(dir.file(names[1])), 5u * MiB + 100);
}

// A kill between flushing a record's temporary file and renaming it leaves the temporary file (as
// flushDCCMetaTemp without its commit does). The download's own are swept when its task starts and when
// it publishes; another destination's stay.
TEST(DCCPartial, LeftoverTemporaryRecordsAreSwept) {
  auto leftoverOf = [](const std::string& dest) {
    auto tmp = flushDCCMetaTemp(dccMetaPath(dest), dccPartialMeta{});
    EXPECT_TRUE(tmp) << tmp.error().text();
    return tmp ? *tmp : std::string();
  };
  for (bool atPublish : {false, true}) {
    SCOPED_TRACE(atPublish ? "published" : "task started");
    TempDir dir;
    const std::string dest = dir.file("out.bin");
    const std::string own = leftoverOf(dest);
    const std::string own2 = leftoverOf(dest);
    const std::string other = leftoverOf(dir.file("other.bin"));
    if (atPublish) {
      DCCSender sender({.size = 1000});
      Irc irc;
      Progress progress;
      auto got = startDownload(Context::background(), irc, offerAt(sender.port(), 1000), progress,
                               jobOptions(), dest)
                     .get();
      ASSERT_TRUE(got) << got.error().text();
    } else {
      auto o = jobOptions();
      o.Host = "127.0.0.1";
      o.Port = DCCSender({.size = 1}).port();  // listened a moment ago, refuses now
      auto out = DownloadXDCCToFile(Context::background(), dest, 0, nullptr, o);
      EXPECT_TRUE(out.error);
    }
    EXPECT_FALSE(fileExists(own));
    EXPECT_FALSE(fileExists(own2));
    EXPECT_TRUE(fileExists(other));
  }
}

TEST(DCCReceive, WholePartialIsPublishedWithoutTheBot) {
  const std::int64_t size = 5 * MiB + 100;
  for (bool destExists : {false, true}) {
    TempDir dir;
    const std::string dest = dir.file("out.bin");
    std::string bytes = testing::dccPatternBytes(0, size);
    ASSERT_TRUE(writeFileSynced(dccPartPath(dest), bytes));
    dccPartialMeta m;
    m.source_sha256 = dccSourceFingerprint(jobOptions(), "file.bin");
    m.expected_bytes = size;
    m.checkpoint_bytes = size;
    m.checkpoint_sha256 = sha256Hex(bytes);
    ASSERT_TRUE(writeDCCMeta(dccMetaPath(dest), m));
    if (destExists) {
      ASSERT_TRUE(writeFileSynced(dest, "mine"));
    }
    Irc irc;
    Progress progress;
    // Port 1 on loopback: nothing listens, and nothing is asked of it.
    auto got =
        startDownload(Context::background(), irc, offerAt(1, size), progress, jobOptions(), dest).get();
    if (destExists) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "download_target_exists");
      EXPECT_EQ(*readFile(dest), "mine");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Bytes, size);
      EXPECT_EQ(fileSha(dest), sha256Hex(bytes));
      EXPECT_FALSE(fileExists(dccMetaPath(dest)));
    }
  }
}

TEST(DCCReceive, ReverseOfferWhileSwitchedOff) {
  TempDir dir;
  const std::string dest = dir.file("out.bin");
  leavePartial(dest, jobOptions(), 6 * MiB);
  Irc irc;
  Progress progress;
  DCCOffer offer = offerAt(0, 6 * MiB);
  offer.Token = "42";
  auto got = startDownload(Context::background(), irc, offer, progress, jobOptions(), dest).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "reverse_dcc_disabled: reverse_dcc_disabled");
  EXPECT_TRUE(is(got.error(), ErrReverseDCCDisabled));
  EXPECT_EQ(countUnverified(dir.path()), 2);
}

TEST(DCCReceive, ConnectFailureNamesTheSentinel) {
  TempDir dir;
  Irc irc;
  Progress progress;
  const int closedPort = testing::DCCSender({.size = 1}).port();  // listened a moment ago, closed now
  auto got = startDownload(Context::background(), irc, offerAt(closedPort, 10), progress, jobOptions(),
                           dir.file("o"))
                 .get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrDCCConnectFailed));
  EXPECT_TRUE(got.error().text().starts_with("dcc_connect_failed: ")) << got.error().text();
  EXPECT_NE(got.error().text().find("connection refused"), std::string::npos) << got.error().text();
}

TEST(DCCWatch, KeepsTheIRCConnectionAliveAndEndsOnALostChannel) {
  struct Case {
    const char* name;
    std::vector<std::string> prerequisites;
    std::string line;  // empty: the server closes the connection
    const char* want;  // "" means the transfer went on (until its stall)
  } cases[] = {
      {"no prerequisites, kicked", {}, ":op!o@h KICK #m tester :bye", ""},
      {"no prerequisites, server error", {}, "ERROR :Closing link", ""},
      {"no prerequisites, connection lost", {}, "", ""},
      {"kicked from a prerequisite",
       {"#A", "#m"},
       ":op!o@h KICK #a Tester :bye",
       "irc_required_channel_lost: kicked_from_prerequisite"},
      {"kicked from the main channel",
       {"#a"},
       ":op!o@h KICK #m tester :bye",
       "irc_required_channel_lost: kicked_from_prerequisite"},
      {"another nick kicked", {"#a"}, ":op!o@h KICK #a someone :bye", ""},
      {"kicked from another channel", {"#a"}, ":op!o@h KICK #other tester :bye", ""},
      {"server error", {"#a"}, "ERROR :Closing link", "irc_required_channel_lost: server_disconnected"},
      {"connection lost", {"#a"}, "", "irc_required_channel_lost: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DCCSender sender({.size = MiB, .stallAt = 1000});
    Irc irc;
    Progress progress;
    auto opts = jobOptions();
    opts.Channels = c.prerequisites;
    auto fut = startDownload(Context::background(), irc, offerAt(sender.port(), MiB), progress, opts,
                             dir.file("out.bin"), stall(1500ms));
    ASSERT_TRUE(sender.waitAcked(1000));
    irc.peer.feed("PING :during");
    EXPECT_TRUE(irc.peer.expectSent("PONG :during"));
    if (c.line.empty()) {
      irc.peer.closeConnection();
    } else {
      irc.peer.feed(c.line);
    }
    auto got = fut.get();
    ASSERT_FALSE(got);
    if (*c.want == '\0') {
      EXPECT_EQ(got.error().text(), "xdcc_transfer_incomplete: received=1000 expected=1048576");
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// The IRC server stops reading during the transfer, its receive buffer full, and the watch is stuck writing a
// PONG. The file still arrives: the stop wakes the PONG within moments, the file is published and reported,
// and no task is left behind.
TEST(DCCWatch, StopWakesAPongStuckInAServerThatStoppedReading) {
  TempDir dir;
  DCCSender sender({.size = MiB, .stallAt = 1000});
  Irc irc(4096);
  Progress progress;
  const std::string dest = dir.file("out.bin");
  auto fut =
      startDownload(Context::background(), irc, offerAt(sender.port(), MiB), progress, jobOptions(), dest);
  ASSERT_TRUE(sender.waitAcked(1000));
  irc.peer.stopReading();
  const std::string ping = "PING :" + std::string(8000, 'p');
  int fed = 0;
  while (fed < 1000 && irc.peer.feedWithin(ping, 500ms)) ++fed;
  ASSERT_LT(fed, 1000) << "the watch kept reading";
  const auto released = Clock::now();
  sender.release();
  if (fut.wait_for(5s) != std::future_status::ready) {
    irc.conn->closeByUs();  // frees the stuck PONG, so the test can end
    ADD_FAILURE() << "the stop did not wake the watch";
  }
  auto got = fut.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Bytes, MiB);
  EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(MiB));
  EXPECT_LT(Clock::now() - released, 3s);
}

// A receive killed at any point (a real SIGKILL of a child process) is continued by the next attempt from its
// last checkpoint and ends byte-identical: before the first checkpoint, just after one, and mid-flight while
// the sender streams at full speed.
TEST(DCCCrash, KilledReceiverResumesFromItsLastCheckpoint) {
  const std::int64_t size = 16 * MiB;
  struct Case {
    const char* name;
    std::int64_t killAfter;
    bool stall;  // the sender stops at killAfter; otherwise it keeps streaming while the kill comes
  } cases[] = {
      {"before the first checkpoint", 3 * MiB, true},
      {"just after a checkpoint", 8 * MiB + 1, true},
      {"mid-flight", 9 * MiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.file("out.bin");
    {
      DCCSender first({.size = size, .stallAt = c.stall ? c.killAfter : -1});
      testing::Child child({QM_DCC_RECEIVE_CHILD, dest, std::to_string(first.port()), std::to_string(size)});
      ASSERT_TRUE(first.waitAcked(c.killAfter)) << child.err();
      child.signal(SIGKILL);
      ASSERT_EQ(child.wait(), 128 + SIGKILL) << child.err();
    }
    if (!c.stall && !fileExists(dccPartPath(dest))) GTEST_SKIP() << "the child finished before the kill";
    // The record names a checkpoint no further than what arrived and at most 4 MiB and a block behind it.
    const std::int64_t resumeAt = readMeta(dest).checkpoint_bytes;
    if (c.stall) {
      EXPECT_LE(resumeAt, c.killAfter);
      if (c.killAfter < 4 * MiB) {
        EXPECT_EQ(resumeAt, 0);
      } else {
        EXPECT_GT(resumeAt, c.killAfter - 4 * MiB - 32768);
      }
    } else {
      EXPECT_GE(resumeAt, 8 * MiB);
      EXPECT_LE(resumeAt, size);
    }

    DCCSender second({.from = resumeAt, .size = size});
    Irc irc;
    Progress progress;
    auto fut =
        startDownload(Context::background(), irc, offerAt(second.port(), size), progress, jobOptions(), dest);
    if (resumeAt > 0) {
      EXPECT_TRUE(
          irc.peer.expectSent(fmt::format("PRIVMSG xbot :\x01"
                                          "DCC RESUME \"file.bin\" {} {}\x01",
                                          second.port(), resumeAt)));
      irc.peer.feed(
          fmt::format(":xbot!bot@host PRIVMSG tester :\x01"
                      "DCC ACCEPT \"file.bin\" {} {}\x01",
                      second.port(), resumeAt));
    }
    auto got = fut.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(fileSha(dest), testing::dccPatternSha256(size));
    EXPECT_GT(second.firstAck(), static_cast<std::uint64_t>(resumeAt));
    EXPECT_EQ(countUnverified(dir.path()), 0);
  }
}

}  // namespace
}  // namespace qm::download
