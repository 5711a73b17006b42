#!/usr/bin/env bash
# Runs every fuzz target for the given time each and prints the executions per target.
# A finding stops that target, is kept under build/fuzz/findings-<name>/ and makes the script exit non-zero.
#
# Usage: bench/fuzz.sh <seconds-per-target> [name ...]   (QM_FUZZ_JOBS targets at a time, default 2)
# New inputs found are kept in build/fuzz/corpus-<name>/ across runs; copy the useful ones to fuzz/corpus/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:?usage: bench/fuzz.sh <seconds-per-target> [name ...]}"
shift
jobs="${QM_FUZZ_JOBS:-2}"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "${QM_BUILD_JOBS:-$(nproc)}" >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do names+=("$(basename "$src" _fuzz.cpp)"); done
fi

run_one() {
  local name="$1"
  local bin="build/fuzz/fuzz/${name}_fuzz"
  local log="build/fuzz/fuzz-$name.log"
  mkdir -p "build/fuzz/corpus-$name" "build/fuzz/findings-$name"
  local rc=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings-$name/" "build/fuzz/corpus-$name" "fuzz/corpus/$name" \
    >"$log" 2>&1 || rc=$?
  local execs secs
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  secs="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
  if [ $rc -ne 0 ]; then
    printf '%-24s FINDING (exit %d), see %s\n' "$name" "$rc" "$log"
    return 1
  fi
  printf '%-24s %12s executions in %ss (%s/s)\n' "$name" "${execs:-?}" "$seconds" "${secs:-?}"
}

printf '%-24s %s\n' target "result (command: build/fuzz/fuzz/<name>_fuzz -max_total_time=$seconds)"
status=0
pids=()
for n in "${names[@]}"; do
  run_one "$n" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
