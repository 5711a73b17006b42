// Writers on several threads against a reader taking snapshots; run it under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "observe/log_writer.h"
#include "observe/state.h"

namespace qm::observe {
namespace {

using namespace std::chrono_literals;

// Three writers change separate parts of one state while this thread copies it. Each check below
// is a relation that holds after every complete setter call, so a half-applied change would break
// it.
TEST(SnapshotRaceTest, ReadersSeeConsistentCopies) {
  auto st = NewState("https://a", "id", "box", 50);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      std::string target = "/dl/" + std::to_string(i % 3);
      st->DownloadStarted(target);
      // The total is twice the downloaded count on purpose, which ties the two numbers together
      // for the reader.
      st->DownloadProgress(target, i, i * 2, 1.5, 2s);
      st->DownloadFinished(target, "");
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      st->JobLeased(std::to_string(i), "download");
      st->Poll(i % 2 == 0, qm::now(), qm::Error("poll " + std::to_string(i)));
      st->StartPairing("code", "https://a/clients/new", qm::now());
      st->PairingApproved("id");
      st->JobCleared();
      st->SetRunning(i % 2 == 0);
    }
  });
  writers.emplace_back([&] {
    LogWriter w{st, false};
    for (int i = 0; !stop; ++i) w.Write("line " + std::to_string(i) + "\nirc job: x\n");
  });

  int snapshots = 0;
  auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end) {
    Snapshot s = st->Snapshot();
    ++snapshots;
    ASSERT_LE(s.Logs.size(), 50u);
    // The writer's second line, "irc job: x", is noise, so its presence here would mean the filter
    // had failed.
    for (const std::string& l : s.Logs) ASSERT_EQ(l.rfind("line ", 0), 0u) << l;
    if (s.ActiveDownload) {
      ASSERT_EQ(s.ActiveDownload->Target.rfind("/dl/", 0), 0u);
      // Downloaded 7 with Total 12 would mix two reports. A total of 0 is accepted because a
      // snapshot may fall between DownloadStarted and the first progress.
      ASSERT_TRUE(s.ActiveDownload->Total == 2 * s.ActiveDownload->Downloaded ||
                  s.ActiveDownload->Total == 0);
    }
  }
  // The ring is full once the log writer has written 50 lines, however long a loaded machine keeps it
  // waiting.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       st->Snapshot().Logs.size() < 50u && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // The loops watch this flag, and destroying a jthread joins it, so clearing the vector before
  // setting the flag would wait forever.
  stop = true;
  writers.clear();
  EXPECT_GT(snapshots, 0);
  EXPECT_EQ(st->Snapshot().Logs.size(), 50u);
}

}  // namespace
}  // namespace qm::observe
