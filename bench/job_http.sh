#!/usr/bin/env bash
# One 1 GiB HTTP job from lease to acknowledged SUCCESS against the same work done by hand on the same file
# from the same nginx in the same run: `curl -o f && sync f && openssl dgst -sha256 f` (download, flush the
# file as ours does before it publishes, hash with the same SHA-256 implementation). Ours and the reference
# take turns over several rounds (each goes first in every other round); each round gives one ratio (ours /
# reference), and the script prints their median and range (target on the median: at most 1.15). The line
# "curl + sha256sum" is a second reference, what a user would likely type (no flush, coreutils' slower hash).
# Then the idle runner (empty queue, 2 s poll) over 60 s: its share of one core (target: under 0.5 %).
# Every run is checked (exit status, the file's digest, ours' SUCCESS report); a failed run ends the script
# with an error and no figure, a missed target exits 1.
#
#   bench/job_http.sh [build-dir]        default: build/release, else build/dev
#   SIZE_MIB=1024 ROUNDS=5 IDLE_SECONDS=60 bench/job_http.sh
#
# The client is the headless quillmoss-agent program (bootstrap, service, job runner); it talks to the test
# server program, and nginx serves the file on loopback.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/lib.sh"
build=${1:-}
if [[ -z "$build" ]]; then
  for b in "$here/build/release" "$here/build/dev"; do [[ -x "$b/tools/quillmoss-agent/quillmoss-agent" ]] && build=$b && break; done
fi
agent=$build/tools/quillmoss-agent/quillmoss-agent
fake=$build/tools/fake-server/quillmoss-fake-server
for f in "$agent" "$fake"; do [[ -x "$f" ]] || { echo "missing $f (build quillmoss-agent and quillmoss-fake-server)" >&2; exit 1; }; done
command -v nginx >/dev/null || { echo "nginx not installed" >&2; exit 1; }
size_mib=${SIZE_MIB:-1024}
idle_seconds=${IDLE_SECONDS:-60}
rounds=${ROUNDS:-5}

work=$(mktemp -d /tmp/job_http.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for <seconds> <command...>
  local limit=$1; shift
  local end=$(( $(date +%s) + limit ))
  until "$@"; do (( $(date +%s) < end )) || return 1; sleep 0.02; done
}

mkdir -p "$work/www" "$work/ngx"
echo "making a ${size_mib} MiB file..." >&2
head -c $((size_mib * 1048576)) /dev/urandom > "$work/www/big.bin"
want=$(openssl dgst -sha256 -r "$work/www/big.bin" | cut -d' ' -f1)

port=$(free_port)
cat > "$work/ngx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $work/ngx/nginx.pid; error_log $work/ngx/error.log;
events { worker_connections 64; }
http {
  access_log off; sendfile on; etag on; default_type application/octet-stream;
  client_body_temp_path $work/ngx/body; proxy_temp_path $work/ngx/proxy; fastcgi_temp_path $work/ngx/fcgi;
  uwsgi_temp_path $work/ngx/uwsgi; scgi_temp_path $work/ngx/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -c "$work/ngx/nginx.conf" -p "$work/ngx" & pids+=($!)
wait_for 10 curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/big.bin"
url="http://127.0.0.1:$port/big.bin"

# The references: the same work by hand, and what a user would likely type.
digest_of() { openssl dgst -sha256 -r "$1" | cut -d' ' -f1; }
reference() {
  rm -f "$work/ref.bin"
  timed t sh -c "curl -sf -o '$work/ref.bin' '$url' && sync '$work/ref.bin' && openssl dgst -sha256 '$work/ref.bin'"
  [[ "$(digest_of "$work/ref.bin")" == "$want" ]] || fail "the reference's file differs from the served one"
  rm -f "$work/ref.bin"
}
typed() {
  rm -f "$work/ref.bin"
  timed t sh -c "curl -sf -o '$work/ref.bin' '$url' && sha256sum '$work/ref.bin'"
  rm -f "$work/ref.bin"
}

# The runner: one job, from the first lease to the accepted SUCCESS report.
start_server() {  # start_server <scenario> <log> -> base address in $base, pid in $server_pid
  local scen=$1 log=$2 addr=$work/addr.$RANDOM
  "$fake" --scenario "$scen" --log "$log" --addr-file "$addr" > /dev/null 2>&1 & server_pid=$!; pids+=($server_pid)
  wait_for 10 test -s "$addr"
  base=$(cat "$addr")
}
run_agent() {  # run_agent <base> <downloads> -> pid in $agent_pid
  local home=$work/home.$RANDOM
  mkdir -p "$home"
  XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data HOME=$home SERVER_BASE_URL=$1 DOWNLOAD_DIR=$2 \
    CLIENT_ID=c1 CLIENT_TOKEN=t1 "$agent" > "$work/agent.log" 2>&1 &
  agent_pid=$!; pids+=($agent_pid)
}
stop() { kill -9 "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

cat > "$work/job.json" <<JSON
{"credentials":[{"client_id":"c1","client_token":"t1"}],
 "config":{"poll_interval_sec":2,"heartbeat_interval_sec":20,"heartbeat_extend_sec":600,"dedupe_claim_ttl_sec":1800},
 "lease":{"retry_after_seconds":0},
 "jobs":[{"job_id":"big","type":"download","payload":{"schema_version":1,"download":{"instruction":
   {"mode":"single","video_url":"$url","expected_size":$((size_mib * 1048576)),"output":{"filename_video":"big.bin"}}}}}]}
JSON
ours() {
  local log=$work/requests.jsonl t0 t1
  rm -f "$log"; rm -rf "$work/downloads"
  start_server "$work/job.json" "$log"
  acked() { grep -q '"path":"/api/client/v1/jobs/big/complete".*"status":200' "$log" 2>/dev/null; }
  t0=$(now)
  run_agent "$base" "$work/downloads"
  wait_for 600 acked || { tail -20 "$work/agent.log" >&2; fail "the job did not complete (agent log above)"; }
  t1=$(now)
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  stop "$agent_pid"; stop "$server_pid"
  [[ "$(digest_of "$work/downloads/big.bin")" == "$want" ]] || fail "our file differs from the served one"
  grep -q '"status":"SUCCESS"' "$log" || fail "no SUCCESS report"
  rm -rf "$work/downloads"
}

cat "$work/www/big.bin" > /dev/null  # every run reads the file from the page cache
declare -a rs ts
for n in $(seq 1 "$rounds"); do
  if (( n % 2 == 1 )); then ours; a=$t; reference; b=$t; else reference; b=$t; ours; a=$t; fi
  typed; c=$t
  rs+=("$(ratio "$a" "$b")"); ts+=("$(ratio "$a" "$c")")
  echo "  round $n: ours $a s, curl+sync+openssl $b s, curl+sha256sum $c s" >&2
done
echo "job_http: $size_mib MiB, ours / (curl -o + sync + openssl dgst -sha256), $(spread "${rs[@]}")"
echo "job_http: ours / (curl -o + sha256sum, no sync), $(spread "${ts[@]}")"
target "job_http ratio" "$(median "${rs[@]}")" "<=" 1.15

# Idle: an empty queue polled every 2 s.
cat > "$work/idle.json" <<JSON
{"credentials":[{"client_id":"c1","client_token":"t1"}],
 "config":{"poll_interval_sec":2},"lease":{"retry_after_seconds":0},"jobs":[]}
JSON
start_server "$work/idle.json" "$work/idle.jsonl"
run_agent "$base" "$work/idle-downloads"
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
hz=$(getconf CLK_TCK)
c0=$(ticks); t0=$(now)
sleep "$idle_seconds"
c1=$(ticks); t1=$(now)
pct=$(echo "($c1 - $c0) / $hz / ($t1 - $t0) * 100" | bc -l)
leases=$(grep -c '/api/client/v1/jobs/lease' "$work/idle.jsonl" || true)
printf 'job_http idle: %.3f %% of one core over %d s, %d lease polls\n' "$pct" "$idle_seconds" "$leases"
(( leases > 0 )) || fail "the idle runner made no lease poll"
target "job_http idle CPU %" "$(printf '%.3f' "$pct")" "<=" 0.5
finish
