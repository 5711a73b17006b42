/*
 * Runs real shell commands through runProgram, which collects a child's output until it ends, and
 * through ChildProcess, which the caller reads piece by piece and then waits for. The tests cover
 * output, exit status and signals, output limits, cancellation, and the reaping of children.
 * Several use commands that would run for 30 s or forever, so a missing kill shows up as a delay
 * or a hang.
 */
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "support/temp_dir.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// Running, and not a zombie left for whichever process adopted it.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain one, so the last ")" is sought;
  // the state letter follows after a blank. With no such process the text is empty and the answer
  // is false.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Takes the options by value and overwrites argv, so a caller can reuse its own options with other
// scripts.
Result<SpawnResult> sh(const Context& ctx, const std::string& script, SpawnOptions options = {}) {
  options.argv = {"sh", "-c", script};
  return runProgram(ctx, options);
}

TEST(PlatformSpawn, CapturesOutputStatusAndSignal) {
  auto r = sh(Context(), "printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exitCode, 3);

  auto killed = sh(Context(), "kill -TERM $$");
  ASSERT_TRUE(killed);
  // A child ended by a signal has no exit status; -1 marks that, and the signal number is reported
  // separately.
  EXPECT_EQ(killed->exitCode, -1);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(PlatformSpawn, ArgumentsAreNeverShellText) {
  SpawnOptions o;
  o.argv = {"printf", "%s|", "a b", "$(echo no)", "; rm -rf /"};
  auto r = runProgram(Context(), o);
  ASSERT_TRUE(r);
  // printf repeats its format for each argument, so the bars show where one ends. A shell in
  // between would have expanded "$(echo no)".
  EXPECT_EQ(r->out, "a b|$(echo no)|; rm -rf /|");
}

TEST(PlatformSpawn, StdinIsEmptyAndEnvAndWorkDirApply) {
  testing::TempDir dir;
  SpawnOptions o;
  o.env = {"QM_SPAWN_PROBE=yes"};
  o.workDir = dir.path();
  // cat returns at once only because standard input is empty; otherwise the script would never
  // reach the echo.
  auto r = sh(Context(), "cat; echo \"$QM_SPAWN_PROBE\"; pwd", o);
  ASSERT_TRUE(r);
  char real[PATH_MAX];
  // The temporary folder may be reached through a symbolic link, so the path is resolved before it
  // is compared with what pwd prints.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r->out, "yes\n" + std::string(real) + "\n");
}

TEST(PlatformSpawn, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
  SpawnOptions o;
  o.stdoutLimit = 1000;
  // 4 MiB is far more than a pipe holds: a reader that stopped reading would dead-lock here.
  auto r = sh(Context(), "head -c 4194304 /dev/zero; echo done >&2", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->outTruncated);
  // "done" arrives only if head could write all its output, which proves that the excess was still
  // read.
  EXPECT_EQ(r->err, "done\n");
}

TEST(PlatformSpawn, StreamsToConsumerAndStopsWhenItRefuses) {
  std::size_t seen = 0;
  SpawnOptions o;
  o.onStdout = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  auto r = sh(Context(), "head -c 100000 /dev/zero", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, 100000u);
  // With a consumer set, the chunks go to it alone and nothing is collected in the result.
  EXPECT_TRUE(r->out.empty());

  o.onStdout = [](std::string_view) { return false; };
  auto start = std::chrono::steady_clock::now();
  // The script never ends by itself, so the run can finish only because the refusal stops the
  // child.
  auto stopped = sh(Context(), "while :; do echo x; done", o);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), ErrSpawnAborted));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PlatformSpawn, CancellationKillsTheGroupAndReaps) {
  testing::TempDir dir;
  std::string pidFile = dir.file("grandchild.pid");
  auto [ctx, cancel] = withCancel(Context());
  SpawnOptions o;
  // The helper is a grandchild, so killing the shell alone would leave it running; a group of its
  // own lets one kill reach both.
  o.ownProcessGroup = true;
  // Cancels once the child has started its helper (a fixed deadline could come first on a loaded machine).
  std::chrono::steady_clock::time_point canceledAt{};
  std::thread canceler([&, cancel = cancel] {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    // echo ends the number with a line break, so its presence means the whole pid has been
    // written, not just its first digits.
    while (dir.read("grandchild.pid").find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    canceledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = sh(ctx, "sleep 30 & echo $! > '" + pidFile + "'; wait", o);
  const auto ended = std::chrono::steady_clock::now();
  // The join comes before canceledAt is read, since the other thread writes it without a lock.
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  EXPECT_LT(ended - canceledAt, 5s);
  // The helper the child started went with it.
  const std::string pid = dir.read("grandchild.pid");
  ASSERT_NE(pid.find('\n'), std::string::npos) << "the child never started its helper";
  int grandchild = std::stoi(pid);
  bool gone = false;
  // The helper is not this process's child and cannot be waited for here, so its state is polled
  // for up to 100 times 20 ms, about 2 s.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !alive(grandchild);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  cancel();
}

TEST(PlatformSpawn, MissingProgramAndEndedContext) {
  SpawnOptions o;
  o.argv = {"qm-no-such-program-here"};
  auto r = runProgram(Context(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec: \"qm-no-such-program-here\": executable file not found in $PATH");

  auto [ctx, cancel] = withCancel(Context());
  // Cancelled before the start, so the run must report the cancellation instead of the script's
  // output.
  cancel();
  auto c = sh(ctx, "echo never");
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), ErrCanceled));
}

TEST(PlatformSpawn, StreamedOutputWhileStandardErrorFloodsUpToItsBound) {
  // The child writes far more to standard error than a pipe holds before its standard output: a reader
  // that only waited on standard output would dead-lock.
  SpawnOptions o;
  o.argv = {"sh", "-c", "head -c 300000 /dev/zero >&2; printf streamed"};
  o.stderrLimit = 1 << 20;
  auto child = ChildProcess::start(Context(), o);
  ASSERT_TRUE(child) << child.error().text();
  std::string got;
  // Three bytes are fewer than the eight of "streamed", so the text has to come through in several
  // reads without loss.
  char buf[3];
  while (true) {
    auto r = (*child)->read(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().text();
    // A read of zero bytes marks the end of standard output; errors come back through the result
    // instead.
    if (*r == 0) break;
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "streamed");
  auto done = (*child)->wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->err.size(), 300000u);
  EXPECT_TRUE(done->success());

  // With failOnOverflow the flood ends the child and the run.
  o.stderrLimit = 8192;
  o.failOnOverflow = true;
  o.argv = {"sh", "-c", "while :; do echo flood >&2; done"};
  auto flood = ChildProcess::start(Context(), o);
  ASSERT_TRUE(flood);
  // The child writes nothing to standard output, so this read can return only because the flood on
  // the other stream passed 8192 bytes.
  auto r = (*flood)->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrSpawnOutputLimit)) << r.error().text();
  // wait() reports the same error as the read, so a caller that checks only one of them still
  // learns of it.
  auto w = (*flood)->wait();
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), ErrSpawnOutputLimit));

  o.argv = {"sh", "-c", "head -c 8193 /dev/zero"};
  o.stdoutLimit = 8192;
  auto captured = runProgram(Context(), o);
  ASSERT_FALSE(captured);
  EXPECT_TRUE(is(captured.error(), ErrSpawnOutputLimit));
  // Exactly 8192 bytes still fit; only the byte beyond, as in the 8193 case above, counts as
  // overflow.
  o.argv = {"sh", "-c", "head -c 8192 /dev/zero"};
  captured = runProgram(Context(), o);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out.size(), 8192u);
}

TEST(PlatformSpawn, StreamedChildIsKilledOnCancelAndReapedWhenAbandoned) {
  auto [ctx, cancel] = withCancel(Context());
  SpawnOptions o;
  // exec puts sleep in place of the shell under the same pid, so the pid checked below is the
  // sleeping process itself.
  o.argv = {"sh", "-c", "printf first; exec sleep 30"};
  o.ownProcessGroup = true;
  auto child = ChildProcess::start(ctx, o);
  ASSERT_TRUE(child);
  char buf[16];
  auto r = (*child)->read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "first");
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Nothing more is written after "first", so this read is blocked when the cancellation arrives
  // and must be woken by it.
  r = (*child)->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  int pid = (*child)->pid();
  auto w = (*child)->wait();
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), ErrCanceled));
  EXPECT_FALSE(alive(pid));

  // Nobody waits: the destructor kills and reaps.
  o.argv = {"sleep", "30"};
  // Uses a fresh context, as the one above is already cancelled and would prevent the start.
  auto abandoned = ChildProcess::start(Context(), o);
  ASSERT_TRUE(abandoned);
  int apid = (*abandoned)->pid();
  // Destroys the child object, and alive() is asked straight afterwards, so the destructor must
  // have finished the reaping before it returns.
  abandoned->reset();
  EXPECT_FALSE(alive(apid));
}

TEST(PlatformSpawn, LookPathSkipsRelativeSearchEntries) {
  testing::TempDir dir;
  dir.write("qm-probe-tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.file("qm-probe-tool").c_str(), 0755), 0);
  const char* old = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // Makes the tool reachable through "." and the empty entries, which mean the current folder, so
  // skipping them has a visible effect.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::setenv("PATH", ("::.:bin:" + dir.path()).c_str(), 1);
  auto found = lookPath("qm-probe-tool");
  ::setenv("PATH", "::.", 1);
  bool relativeOnly = findProgram("qm-probe-tool");
  ::setenv("PATH", saved.c_str(), 1);
  // Leaves the temporary folder before it is removed. The assertions on the result come after PATH
  // is restored, since a failing one returns from the test at once.
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.file("qm-probe-tool"));
  EXPECT_FALSE(relativeOnly);
}

}  // namespace
}  // namespace qm::platform
