// Writes receipts through the journal in an endless loop until it is killed. Before and after each change it
// writes one line to standard error, unbuffered: "begin <job> <op>" and "done <job> <op>", where op is
// "a<n>" for beginning attempt n and "p<n>" for marking attempt n's report pending.
//
// usage: journal_crash_child <journal folder> <target folder>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "worker/journal.h"

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  // One write per line, so that a line is either whole in the pipe or not there at all.
  if (::write(2, out.data(), out.size()) < 0) _exit(3);
}

int lastAttemptNumber(const qm::worker::DownloadJournal& j, const std::string& job) {
  auto r = j.Load("client", job);
  if (!r) {
    say("load failed " + job + ": " + r.error().text());
    _exit(2);
  }
  if (!r->has_value() || (*r)->attempts.empty()) return 0;
  return std::stoi((*r)->attempts.back().attemptID.substr(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  qm::worker::DownloadJournal j{argv[1]};
  const std::string targets = argv[2];
  const std::string fp(64, 'a');
  const std::string jobs[] = {"job-0", "job-1", "job-2"};
  int next[3];
  for (int i = 0; i < 3; ++i) next[i] = lastAttemptNumber(j, jobs[i]) + 1;
  // Each run starts with another job, so that short-lived runs reach all three.
  for (int i = static_cast<int>(::getpid() % 3);; i = (i + 1) % 3) {
    const std::string& job = jobs[i];
    std::string n = std::to_string(next[i]++);
    say("begin " + job + " a" + n);
    if (!j.BeginAttempt("client", job, fp, targets + "/" + job + ".bin", "a" + n)) _exit(4);
    say("done " + job + " a" + n);
    say("begin " + job + " p" + n);
    if (!j.SetReportState("client", job, "a" + n, "RETRYABLE_ERROR", "http_503: busy", "pending")) _exit(5);
    say("done " + job + " p" + n);
  }
}
