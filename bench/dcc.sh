#!/usr/bin/env bash
# DCC receive throughput against a plain receiver of the same stream.
#
# Inside a network namespace of its own (as root; the client refuses loopback DCC peers, so sender and
# receiver meet at 11.0.0.1, which exists only there), a fast sender of our own (qm_dcc_send: writes as fast as
# the socket takes it, reads acknowledgements without waiting on them) sends 1 GiB to:
#   ours     the client's DCC receive (resume record, SHA-256 as it arrives, a flushed checkpoint every 4 MiB,
#            acknowledgements, publishing under the final name)
#   raw      socat to a file
#   durable  socat to a file, then fsync of the file and `openssl dgst -sha256` (a durable, verified receive
#            done one step after the other)
# Alternating, best of three each. Prints both ratios (reference time / our time): the target is at least 1.0
# against the durable one; the raw one is reported as it is.
#
# Usage: bench/dcc.sh            (builds qm_dcc_send and qm_dcc_recv in build/bench, RelWithDebInfo)
#        QM_DCC_BIN=/path/to/folder/with/both bench/dcc.sh      SIZE=<bytes> bench/dcc.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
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
seconds_of() { # command... -> wall seconds
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}
ours() { "$bin/qm_dcc_recv" "$addr" "$port" "$size" "$1"; }
raw() { socat -u "TCP4:$addr:$port" "OPEN:$1,creat,trunc"; }
durable() { socat -u "TCP4:$addr:$port" "OPEN:$1,creat,trunc" && sync "$1" && openssl dgst -sha256 "$1"; }

declare -A best
keep_best() { # name seconds
  if [ -z "${best[$1]:-}" ] || awk -v x="$2" -v y="${best[$1]}" 'BEGIN { exit !(x < y) }'; then best[$1]=$2; fi
}
for round in 1 2 3; do
  line="round $round:"
  for way in ours raw durable; do
    rm -f "$work/$way.bin"
    sync
    start_sender
    t=$(seconds_of "$way" "$work/$way.bin")
    finish_sender
    keep_best "$way" "$t"
    line="$line $way ${t}s"
  done
  if [ "$round" = 1 ]; then
    a=$(openssl dgst -sha256 -r "$work/ours.bin" | cut -d' ' -f1)
    b=$(openssl dgst -sha256 -r "$work/raw.bin" | cut -d' ' -f1)
    [ "$a" = "$b" ] || { echo "our file differs from socat's" >&2; exit 1; }
  fi
  rm -f "$work/"*.bin
  echo "$line"
done
calc() { awk "BEGIN { printf \"%.${1}f\", $2 }"; }
mibs() { calc 0 "$size / 1048576 / $1"; }
echo "$((size / 1048576)) MiB over DCC in a network namespace, best of 3:"
echo "  ours ${best[ours]}s ($(mibs "${best[ours]}") MiB/s), socat ${best[raw]}s ($(mibs "${best[raw]}") MiB/s), socat + fsync + sha256 ${best[durable]}s"
ratio_durable=$(calc 3 "${best[durable]} / ${best[ours]}")
ratio_raw=$(calc 3 "${best[raw]} / ${best[ours]}")
echo "ratio against socat + fsync + openssl dgst (durable, verified): $ratio_durable (target >= 1.0)"
echo "ratio against socat to a file (raw): $ratio_raw"
if awk -v r="$ratio_durable" 'BEGIN { exit !(r < 1.0) }'; then echo "BELOW TARGET"; exit 1; fi
