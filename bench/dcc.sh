#!/usr/bin/env bash
# DCC receive throughput against a plain receiver of the same stream.
#
# Inside a network namespace of its own (as root; the client refuses loopback DCC peers, so sender and
# receiver meet at 11.0.0.1, which exists only there), a fast sender of our own (qm_dcc_send: writes as fast as
# the socket takes it, reads acknowledgements without waiting on them) sends 1 GiB to:
#   ours     the client's DCC receive (resume record, SHA-256 as it arrives, a flushed checkpoint every 4 MiB,
#            acknowledgements, publishing under the final name)
#   raw      socat with a 1 MiB buffer to a file (socat's default 8 KiB buffer, not the work, would set its pace)
#   durable  the same, then fsync of the file and `openssl dgst -sha256` (a durable, verified receive done one
#            step after the other)
# The three take turns over several rounds (the order turns each round); each round gives one ratio per
# reference (reference time / our time: above 1 means ours is faster), and the script prints their median and
# range. Target on the median against the durable one: at least 1.0; the raw one is reported as it is. Every
# round's three files are compared with each other; a failed run ends the script with an error, a missed
# target exits 1.
#
# Where ours loses time against the durable reference: it must survive a kill at any byte and tell the sender
# how far it got, so it does work the reference does not. Every 4 MiB it flushes the data beside a new resume
# record and renames the record into place (256 checkpoints per GiB, each waiting on the disk, where the
# reference flushes once at the end), and it answers every block it reads (at most 32 KiB) with a 4-byte
# acknowledgement (at least 32768 small writes per GiB). Hashing as the bytes arrive costs about what the
# reference's separate pass costs.
#
# Usage: bench/dcc.sh            (builds qm_dcc_send and qm_dcc_recv in build/bench, RelWithDebInfo)
#        QM_DCC_BIN=/path/to/folder/with/both bench/dcc.sh      SIZE=<bytes> ROUNDS=<n> bench/dcc.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
if [ "$(id -u)" != 0 ]; then echo "bench/dcc.sh needs root (a network namespace of its own)" >&2; exit 2; fi
if [ -z "${QM_DCC_BENCH_INSIDE:-}" ]; then
  bin="${QM_DCC_BIN:-}"
  if [ -z "$bin" ]; then
    build="${BUILD_DIR:-$root/build/bench}"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --target qm_dcc_send qm_dcc_recv >/dev/null
    bin="$build/src/download"
  fi
  command -v socat >/dev/null || { echo "socat is missing (scripts/bootstrap installs it)" >&2; exit 2; }
  QM_DCC_BENCH_INSIDE=1 QM_DCC_BIN="$bin" exec unshare -n "$0" "$@"
fi

bin="$QM_DCC_BIN"
addr=11.0.0.1
ip link set lo up
ip addr add "$addr/32" dev lo
size="${SIZE:-$((1024 * 1024 * 1024))}"
work="$(mktemp -d /tmp/qm-bench-dcc.XXXXXX)"
sender_pid=""
cleanup() {
  if [ -n "$sender_pid" ]; then kill "$sender_pid" 2>/dev/null || true; wait "$sender_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=40000
start_sender() {
  port=$((port + 1))
  "$bin/qm_dcc_send" "$addr" "$port" "$size" >"$work/sender.out" &
  sender_pid=$!
  for _ in $(seq 1 200); do
    if grep -q listening "$work/sender.out" 2>/dev/null; then return; fi
    sleep 0.01
  done
  echo "sender did not start" >&2
  exit 1
}
finish_sender() {
  wait "$sender_pid" || { echo "sender failed" >&2; exit 1; }
  sender_pid=""
}
ours() { "$bin/qm_dcc_recv" "$addr" "$port" "$size" "$1"; }
raw() { socat -b 1048576 -u "TCP4:$addr:$port" "OPEN:$1,creat,trunc"; }
durable() { raw "$1" && sync "$1" && openssl dgst -sha256 "$1"; }
# run <way>: one timed receive of a fresh sender's stream into $work/<way>.bin; its time in $t.
run() {
  rm -f "$work/$1.bin"
  sync
  start_sender
  timed t "$1" "$work/$1.bin"
  finish_sender
}

rounds="${ROUNDS:-5}"
ways=(ours raw durable)
declare -a rd rr
for n in $(seq 1 "$rounds"); do
  declare -A sec=()
  # Turn the order each round, so no way always runs on a disk still busy with the previous one's writes.
  k=$(( (n - 1) % 3 ))
  for way in "${ways[@]:k}" "${ways[@]:0:k}"; do run "$way"; sec[$way]=$t; done
  a=$(openssl dgst -sha256 -r "$work/ours.bin" | cut -d' ' -f1)
  for way in raw durable; do
    [ "$(stat -c %s "$work/$way.bin")" = "$size" ] || fail "round $n: $way received $(stat -c %s "$work/$way.bin") bytes, not $size"
    [ "$a" = "$(openssl dgst -sha256 -r "$work/$way.bin" | cut -d' ' -f1)" ] || fail "round $n: our file differs from $way's"
  done
  rm -f "$work/"*.bin
  rd+=("$(ratio "${sec[durable]}" "${sec[ours]}")"); rr+=("$(ratio "${sec[raw]}" "${sec[ours]}")")
  echo "round $n: ours ${sec[ours]}s raw ${sec[raw]}s durable ${sec[durable]}s; durable/ours ${rd[-1]} raw/ours ${rr[-1]}"
done
echo "$((size / 1048576)) MiB over DCC in a network namespace:"
echo "ratio socat + fsync + openssl dgst (durable, verified) / ours: $(spread "${rd[@]}")"
echo "ratio socat to a file (raw) / ours: $(spread "${rr[@]}")"
target "durable / ours" "$(median "${rd[@]}")" ">=" 1.0
finish
