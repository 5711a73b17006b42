#!/bin/sh
# Idle cost of the desktop shell: CPU time of the shell over 30 s with its main window shown (pairing view,
# tray docked), under Xvfb with trayer, and its time to the first frame. Budget: under 1 % of one core.
# Reference in the same run: the same measurement of an idle `sleep` (the floor of the method).
#
#   bench/desktop_idle_cpu.sh <path to shell_demo> [seconds]
set -eu
demo=${1:?usage: desktop_idle_cpu.sh <shell_demo> [seconds]}
secs=${2:-30}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s '-screen 0 1280x800x24' "$0" "$@"
fi
tmp=$(mktemp -d)
trap 'kill $tp $dp $sp 2>/dev/null || true; rm -rf "$tmp"' EXIT
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 --transparent false &
tp=$!
sleep 1
"$demo" --mode "${QM_DEMO_MODE:-pairing}" 2>"$tmp/log" &
dp=$!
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
