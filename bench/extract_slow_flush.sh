#!/usr/bin/env bash
# Extraction through the archive queue on a disk whose every flush (fsync, fdatasync, syncfs) takes 1 s: a
# 300 MB tar.gz (100 MB random, 200 MB compressible text, in 30 files) is enqueued and worked by the queue's
# test program, as the archive worker works it (progress saves, record saves, the extraction's own flushes).
# strace slows the flushes; the reference is the same run under strace without the delay, so strace's own
# cost is in both. The slowed and the reference run take turns (each goes first in every other round). The
# script prints the throughput of the slowed runs (content bytes over the whole run, enqueue to outcome) and
# the ratio slowed / reference of the throughputs, median and range over the rounds. Target on the median of
# the slowed throughput: at least 1 MiB/s (slow flushes must cost a few saves, not the extraction's speed).
#
# Every timed run is checked: the program must print "ok" and leave a tree equal to the archive's content; a
# failed run ends the script with an error and no figure. A missed target exits 1.
#
#   bench/extract_slow_flush.sh [rounds]   (default 3; builds the release preset when the program is missing)
#   QM_SLOW_FLUSH_US=<microseconds>         another delay per flush (default 1000000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
rounds="${1:-3}"
delay="${QM_SLOW_FLUSH_US:-1000000}"
command -v strace >/dev/null || fail "strace is missing (scripts/bootstrap installs it)"
child="$root/build/release/tests/archive/archive_queue_child"
if [ ! -x "$child" ]; then
  cmake --preset release >/dev/null
  cmake --build "$root/build/release" -j "${QM_BUILD_JOBS:-4}" --target archive_queue_child >/dev/null
fi
work="$(mktemp -d "${QM_BENCH_DIR:-/var/tmp}/qm-slow-flush-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

src="$work/src"
mkdir -p "$src/random" "$src/text"
for i in $(seq 0 9); do head -c 10M /dev/urandom >"$src/random/r$i.bin"; done
seq 1 2000000 | awk '{print "line " $1 " of some fairly ordinary compressible log text, value=" $1 * 7}' >"$work/text"
for i in $(seq 0 19); do head -c 10M "$work/text" >"$src/text/t$i.log"; done
rm "$work/text"
tar -C "$src" -cf - . | gzip -1 >"$work/set.tar.gz"
digest="$(sha256sum "$work/set.tar.gz" | cut -d' ' -f1)"
content="$(du -sb "$src" | cut -f1)"
out="$work/run"
timed_out="$work/child.out"

trace=(strace -f -o /dev/null --seccomp-bpf -e trace=fsync,fdatasync,syncfs)
# The program's log goes to a file: it is no figure.
quiet() { "$@" 2>>"$work/child.log"; }
# run_queue <extra strace options...>: one timed run of the queue program on a fresh copy of the archive, its
# time in $t.
run_queue() {
  fresh; cp "$work/set.tar.gz" "$out/set.tar.gz"; sync
  timed t quiet "${trace[@]}" "$@" "$child" "$out/queue" c1 j1 "$out/set.tar.gz" "$digest" separate 0 0
  [ "$(cat "$timed_out")" = "ok" ] || fail "the queue program said: $(cat "$timed_out")"
  same_tree "$src" "$out/set.tar.gz.extracted" --exclude=.quillmoss-extraction-state.json
}
slowed() { run_queue -e inject=fsync,fdatasync,syncfs:delay_exit="$delay"; }
reference() { run_queue; }
mibps() { awk -v b="$content" -v s="$1" 'BEGIN { printf "%.2f", b / 1048576 / s }'; }

declare -a speeds ratios
for n in $(seq 1 "$rounds"); do
  if [ $((n % 2)) -eq 1 ]; then slowed; a=$t; reference; b=$t; else reference; b=$t; slowed; a=$t; fi
  speeds+=("$(mibps "$a")")
  ratios+=("$(ratio "$b" "$a")")
  echo "  round $n: slowed $a s ($(mibps "$a") MiB/s), reference $b s ($(mibps "$b") MiB/s)" >&2
done
printf 'content %s bytes, archive %s bytes, every flush delayed by %s us\n' "$content" \
  "$(stat -c %s "$work/set.tar.gz")" "$delay"
echo "slowed flushes: MiB/s $(spread "${speeds[@]}")"
echo "slowed / reference throughput: $(spread "${ratios[@]}")"
target "throughput with slowed flushes (MiB/s)" "$(median "${speeds[@]}")" ">=" 1
finish
