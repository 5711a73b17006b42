#!/bin/sh
# Idle cost of the desktop shell: CPU time of the shell over 30 s with its main window shown (pairing view,
# tray docked), under Xvfb with trayer, and its time to the first frame. Budget: under 1 % of one core.
# Reference in the same run: the same measurement of an idle `sleep` (the floor of the method).
#
#   bench/desktop_idle_cpu.sh <path to shell_demo> [seconds]
#   bench/desktop_idle_cpu.sh <path to quillmoss-gui> [seconds] <path to quillmoss-fake-server>
# The second form measures the program itself, paired with the test server and idle (empty job queue, lease
# polls every 2 s), in a home of its own.
set -eu
demo=${1:?usage: desktop_idle_cpu.sh <shell_demo|quillmoss-gui> [seconds] [quillmoss-fake-server]}
secs=${2:-30}
server=${3:-}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s '-screen 0 1280x800x24' "$0" "$@"
fi
tmp=$(mktemp -d)
fp=""
trap 'kill $tp $dp $sp $fp 2>/dev/null || true; rm -rf "$tmp"' EXIT
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 --transparent false &
tp=$!
sleep 1
if [ -n "$server" ]; then
  echo '{"accept_any_credentials": true, "lease": {"retry_after_seconds": 2}}' >"$tmp/scenario.json"
  "$server" --host 127.0.0.1 --port 0 --scenario "$tmp/scenario.json" --addr-file "$tmp/addr" >/dev/null 2>&1 &
  fp=$!
  for _ in $(seq 1 100); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
  t0=$(date +%s%N)
  XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" HOME="$tmp" SERVER_BASE_URL="$(head -n1 "$tmp/addr")" \
    DOWNLOAD_DIR="$tmp/downloads" CLIENT_ID=bench CLIENT_TOKEN=bench "$demo" >/dev/null 2>"$tmp/log" &
else
  "$demo" --mode "${QM_DEMO_MODE:-pairing}" 2>"$tmp/log" &
fi
dp=$!
if [ -n "$server" ]; then
  # The program logs no frame times: take the moment its window is shown on the screen.
  for _ in $(seq 1 400); do
    xdotool search --onlyvisible --name '^quillmoss-client$' >/dev/null 2>&1 && break
    sleep 0.005
  done
  echo "first frame after $((($(date +%s%N) - t0) / 1000000))ms (window shown)" >>"$tmp/log"
fi
sleep 3600 &
sp=$!
sleep 2  # let start-up settle

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
d0=$(ticks $dp); s0=$(ticks $sp)
sleep "$secs"
d1=$(ticks $dp); s1=$(ticks $sp)
kill -TERM $dp; wait $dp || true
status=$?

awk -v d=$((d1 - d0)) -v s=$((s1 - s0)) -v hz="$hz" -v secs="$secs" 'BEGIN {
  shell = 100 * d / hz / secs; floor = 100 * s / hz / secs;
  printf "shell idle cpu: %.2f%% of one core over %ds (budget 1%%)\n", shell, secs;
  printf "reference (idle sleep): %.2f%%; ratio shell/budget: %.2f\n", floor, shell / 1.0;
}'
grep -o 'first frame after [0-9]*ms' "$tmp/log" || echo "no first frame logged"
exit $status
