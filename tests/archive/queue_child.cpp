// Works an archive queue as its own process, so the crash tests can kill it at a named step.
//   archive_queue_child <queue dir> <client> <job> <source> <digest> <layout> <delete 0|1> <depth>
//                       [<kill step> [<occurrence>]]
// Enqueues the job, then processes until nothing is due. A kill step "quit:<step>" quits instead, as the
// program does when its run has not stopped within its bound: the work waits at that step in a wait no
// cancellation ends (as in a flush), and the main thread cancels it, records the stop, prints "quit" and ends
// the process. The removal hook records its call in
// <queue dir>/hook-<job>. Prints "ok" or the last error, exits 0.
//   archive_queue_child <queue dir> --own
// Takes the folder as a worker starting beside another process would (its sweep included), prints "owned" or
// "busy" and ends, which lets the folder go.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "archive/queue.h"
#include "base/files.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "--own") {
    qm::archive::Queue q;
    q.Dir = argv[1];
    auto owned = q.TryOwn();
    std::printf("%s\n", !owned ? owned.error().text().c_str() : *owned ? "owned" : "busy");
    return 0;
  }
  if (argc < 9) {
    std::fprintf(stderr, "usage: %s dir client job source digest layout delete depth [step [n]]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1], client = argv[2], job = argv[3], source = argv[4], digest = argv[5];
  std::string killAt = argc > 9 ? argv[9] : "";
  int occurrence = argc > 10 ? std::atoi(argv[10]) : 1;
  int seen = 0;
  const std::string quitAt = killAt.starts_with("quit:") ? killAt.substr(5) : "";
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  auto maybeKill = [&](std::string_view step) {
    if (!quitAt.empty() && step == quitAt) {
      {
        std::lock_guard lock(mu);
        reached = true;
      }
      cv.notify_all();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (step == killAt && ++seen == occurrence) std::raise(SIGKILL);
  };
  qm::archive::Queue q;
  q.Dir = dir;
  q.OnlyPlanned = true;
  q.BeforeRemove = [&](const std::string&, const std::string& j, const std::string&, const std::string&,
                       const std::string& dest) -> qm::Status {
    maybeKill("hook");
    return qm::writeFileAtomic(qm::joinPath(dir, "hook-" + j), dest);
  };
  q.Checkpoint = maybeKill;
  q.Extract.checkpoint = maybeKill;
  if (auto s = q.EnqueuePlanned(client, job, source, digest, {argv[6], std::string(argv[7]) == "1"},
                                std::atoi(argv[8]));
      !s) {
    std::printf("enqueue: %s\n", s.error().text().c_str());
  }
  auto [ctx, cancel] = qm::withCancel(qm::Context());
  std::string last = "ok";
  std::thread work([&, ctx = ctx] {
    for (int i = 0; i < 20; ++i) {
      auto [worked, err] = q.ProcessOnePolicy(ctx, client, {}, 0, {});
      if (!err) last = err.error().text();
      if (!worked) break;
    }
  });
  if (!quitAt.empty()) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reached; });
    cancel.cancel();
    q.RecordStop();
    std::printf("quit\n");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  work.join();
  std::printf("%s\n", last.c_str());
  return 0;
}
