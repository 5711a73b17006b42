/*
 * Computes the growing, randomly varied wait between failed lease calls.
 */
#include "worker/job_loop_backoff.h"

#include <random>

namespace qm::worker {

namespace {

double defaultJitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Backoff::Duration Backoff::Next() {
  using namespace std::chrono_literals;
  if (initial == Duration{0}) initial = 500ms;
  if (max == Duration{0}) max = 30s;
  if (current == Duration{0}) {
    current = initial;
  } else {
    current = current * 2;
    if (current > max) current = max;
  }
  double r = jitter ? jitter() : defaultJitter();
  // At the 30 s cap this gives 24 s to just under 36 s. The variation is not stored in current, so
  // it does not build up.
  auto ns = static_cast<Duration::rep>(static_cast<double>(current.count()) * (0.8 + 0.4 * r));
  return Duration{ns};
}

}  // namespace qm::worker
