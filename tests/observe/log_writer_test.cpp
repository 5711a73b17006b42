/*
 * Feeds text to a LogWriter and reads back what reached the State's ring through Snapshot().Logs.
 * Text is split at line breaks, pieces are trimmed, and empty or noisy ones are dropped, with
 * debug mode letting the noisy ones through. The phrase filter is also tried by itself, and the
 * last test drives the writer through the process log, whose output and sink must be put back
 * afterwards.
 */
#include "observe/log_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"

namespace qm::observe {
namespace {

using Lines = std::vector<std::string>;

TEST(LogWriterTest, SplitsAndFilters) {
  struct Case {
    const char* name;
    bool debug;
    std::string input;
    Lines want;
  };
  const Case cases[] = {
      {"EmptyPiecesDropped", false, "a\n\nb\n", {"a", "b"}},
      {"NoFinalBreak", false, "a\nb", {"a", "b"}},
      {"PiecesTrimmed", false, "  a \r\n\t b\t", {"a", "b"}},
      {"NoisySkipped", false, "x\nJOINING CHANNEL: #c\ny\n", {"x", "y"}},
      {"NoisyKeptInDebug", true, "x\nJOINING CHANNEL: #c\ny\n", {"x", "JOINING CHANNEL: #c", "y"}},
      {"NoisyWithDatePrefix", false, "2026/01/02 03:04:05 irc job: host=h\n", {}},
      {"NothingButBreaks", false, "\n\n", {}},
      {"Empty", false, "", {}},
  };
  for (const Case& c : cases) {
    // A fresh state for every case, so that lines of one case cannot show up in the next.
    auto st = NewState("", "", "", 10);
    LogWriter w{st, c.debug};
    // The whole input counts as written even when lines were dropped: two line breaks alone give 2
    // and leave the ring empty.
    EXPECT_EQ(w.Write(c.input), c.input.size()) << c.name;
    EXPECT_EQ(st->Snapshot().Logs, c.want) << c.name;
  }
}

TEST(LogWriterTest, WithoutStateTakesEverything) {
  LogWriter w;
  EXPECT_EQ(w.Write("a\nb\n"), 4u);
}

TEST(LogWriterTest, RingStaysBounded) {
  auto st = NewState("", "", "", 3);
  LogWriter w{st, false};
  w.Write("1\n2\n3\n4\n");
  // Five lines go into a ring of three across two calls, so the oldest two, "1" and "2", must go.
  w.Write("5\n");
  EXPECT_EQ(st->Snapshot().Logs, (Lines{"3", "4", "5"}));
}

TEST(IsNoisyLogLineTest, Phrases) {
  const char* noisy[] = {
      "irc job: host=a",
      "Joining Channel: #x",
      "attempting NickServ identify",
      "initial nickserv identify succeeded",
      "nickserv identify acknowledged",
      "nickserv marked nick as registered",
      "nickserv register acknowledged",
      "nickserv register succeeded",
      "retrying nickserv identify",
      "retrying xdcc request after successful identification",
      "complete retry attempt=2",
      "runtime config refresh failed: x",
      "persist selected irc nick failed: x",
      "persist irc network config failed: x",
      "persist irc registration credentials failed: x",
  };
  for (const char* line : noisy) EXPECT_TRUE(isNoisyLogLine(line)) << line;
  // Near misses: "irc jobs" lacks the colon of "irc job:", and "nickserv failed" names the service
  // without a listed phrase.
  const char* quiet[] = {"", "   ", "leased job=1 type=download", "irc jobs", "nickserv failed"};
  for (const char* line : quiet) EXPECT_FALSE(isNoisyLogLine(line)) << line;
}

// The process log reaches the ring as whole lines with their date, and routine lines stay out of it.
TEST(LogWriterTest, InstalledAsProcessLogSink) {
  std::string out;
  log::setOutput([&](std::string_view l) { out.append(l); });
  auto st = NewState("", "", "", 10);
  installLogWriter(LogWriter{st, false});
  log::line("leased job=1 type=download");
  log::line("joining channel: #c");
  removeLogWriter();
  log::line("after removal");
  log::setOutput({});

  Lines logs = st->Snapshot().Logs;
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(hasSuffix(logs[0], " leased job=1 type=download")) << logs[0];
  // The date varies from run to run, so the length is compared with that of a sample line.
  EXPECT_EQ(logs[0].size(), std::string("2026/01/02 03:04:05 leased job=1 type=download").size());
  EXPECT_TRUE(contains(out, "joining channel: #c"));  // still on the primary output
}

}  // namespace
}  // namespace qm::observe
