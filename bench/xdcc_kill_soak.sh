#!/usr/bin/env bash
# XDCC kill soak: the agent killed with SIGKILL over and over while it fetches packs from a real XDCC bot on a
# real IRC server, then a check of what it left behind and what it reported.
#
# Inside a network namespace of its own (as root; the client refuses loopback DCC peers, so everything meets at
# 11.0.0.1, which exists only there) the script starts ngircd and iroffer (slowed with overallmaxspeed and
# transfermaxspeed, so that a kill lands in the middle of a transfer) and adds one pack of random bytes per job. Each job is run by agent
# processes that lease it from a test server of their own (quillmoss-fake-server, the job queued once, a
# RETRYABLE_ERROR put back in the queue); all of them share one home (configuration, journal) and one
# download folder, as the runs of one user's client would. qm_kill_at kills each run at a chosen moment plus
# a random delay: during registration, the offer wait, the RESUME negotiation, the transfer, a checkpoint
# flush, or publishing. After its kills a job gets one last run, left alone until it reports an outcome.
#
# The bot's flood guard is turned off for the client's address: it silently ignores a host whose requests
# come less than 10 s apart on average, for 90 s, and the soak restarts the client every few seconds, far
# faster than any user; ignored, a run would wait out its offer time-out, which the rules make final.
#
# Checked afterwards (each failure is printed with the log lines around its cause; any one exits 1):
#   - every job ended SUCCESS: the bot always has the pack and the network holds, so any other outcome (a
#     FAILED, a NOT_FOUND_YET, no outcome within the last run's limit) is a cause a retry would have cleared
#   - every SUCCESS file is byte-identical to the bot's pack (SHA-256), and so is the digest it reported
#   - no temporary file beside the completed downloads: no ".dcc-meta-*", no ".part", ".part.meta.json" or
#     ".part.noresume" of a completed file (quarantined ".unverified-" copies are kept by design and only
#     counted)
# Figures: kills by the step the agent was in when the signal went out, runs, reports, resumes, wall time.
#
# Usage (as root; builds qm_kill_at, quillmoss-agent and quillmoss-fake-server in the build folder first):
#   bench/xdcc_kill_soak.sh [build-dir]          default: build/release; about 10 minutes when the bot's
#                                                pending offers are cleared, up to ~20 when a killed request
#                                                leaves the next runs waiting on the bot (each waits 10 s)
#   QUICK=1 bench/xdcc_kill_soak.sh              3 jobs, 15 kills, small packs: a few minutes
#   JOBS=10 KILLS=100 SEED=42 RATE_KBPS=8000 PACK_MIB=16-32 FINAL_LIMIT=300 KEEP=1 bench/xdcc_kill_soak.sh
# JOBS is the least number of jobs: when jobs end early and kills are still due, further jobs (the packs
# again, under new job ids) take the rest. SEED makes the plan (moments, delays, sizes) repeatable; the
# timing of the peers is not. KEEP=1 keeps the work folder (logs, downloads) also after a clean run; after
# a violation it is always kept.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
if [ "$(id -u)" != 0 ]; then echo "bench/xdcc_kill_soak.sh needs root (a network namespace of its own)" >&2; exit 2; fi

if [ -z "${QM_SOAK_INSIDE:-}" ]; then
  build="$(cd "${1:-$root/build/release}" && pwd)" || { echo "no build folder ${1:-$root/build/release}" >&2; exit 2; }
  cmake --build "$build" -j4 --target quillmoss-agent quillmoss-fake-server qm_kill_at >/dev/null ||
    { echo "building the agent, the test server and qm_kill_at in $build failed" >&2; exit 2; }
  for tool in ngircd iroffer jq perl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/bootstrap installs it)" >&2; exit 2; }
  done
  QM_SOAK_INSIDE=1 QM_SOAK_BUILD="$build" exec unshare -n "$0" "$@"
fi

build="$QM_SOAK_BUILD"
agent="$build/tools/quillmoss-agent/quillmoss-agent"
killer="$build/tools/quillmoss-agent/qm_kill_at"
fake="$build/tools/fake-server/quillmoss-fake-server"
addr=11.0.0.1
ip link set lo up
ip addr add "$addr/32" dev lo

if [ -n "${QUICK:-}" ]; then
  jobs_min="${JOBS:-3}" kills_min="${KILLS:-15}" pack_mib="${PACK_MIB:-8-12}"
else
  jobs_min="${JOBS:-10}" kills_min="${KILLS:-100}" pack_mib="${PACK_MIB:-16-28}"
fi
seed="${SEED:-$(( $(date +%s) % 100000 ))}"
rate_kbps="${RATE_KBPS:-8000}"
# s: the bot holds a killed run's offer for 180 s, the client asks again every 30 s meanwhile, then a whole
# transfer; and above the client's 120 s offer deadline plus a transfer
final_limit="${FINAL_LIMIT:-300}"
# A run whose moment does not come (a bot that offers nothing) is killed after this long in whatever step it is.
run_limit_ms="${RUN_LIMIT_MS:-10000}"
# Kills that land after a job has reported are not counted: further jobs take them, up to this many.
max_jobs=$(( jobs_min * 6 ))
RANDOM=$seed
t_start=$(now)

work="$(mktemp -d /tmp/qm-xdcc-soak.XXXXXX)"
chmod 755 "$work"
pids=()
violations=0
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "$violations" -eq 0 ] && [ -z "${KEEP:-}" ]; then rm -rf "$work"; else echo "work folder kept: $work" >&2; fi
}
trap cleanup EXIT

wait_for() {  # wait_for <seconds> <command...>
  local end=$(( $(date +%s) + $1 )); shift
  until "$@"; do (( $(date +%s) < end )) || return 1; sleep 0.05; done
}
# rand <var> <lo> <hi>: a number from lo to hi into var; no subshell, whose RANDOM would not follow the seed.
rand() { printf -v "$1" '%d' $(( RANDOM % ($3 - $2 + 1) + $2 )); }
digest_of() { openssl dgst -sha256 -r "$1" | cut -d' ' -f1; }
violation() { violations=$((violations + 1)); echo "VIOLATION: $*"; }

# --- the peers ---------------------------------------------------------------------------------------------
mkdir -p "$work/irc" "$work/bot/packs"
chmod 777 "$work/bot"
cat >"$work/irc/ngircd.conf" <<CONF
[Global]
Name = irc.test
Info = quillmoss soak server
Listen = $addr
Ports = 6667
PidFile = $work/irc/ngircd.pid
MotdPhrase = "soak"
ServerUID = nobody
ServerGID = nogroup
[Limits]
MaxNickLength = 30
MaxConnectionsIP = 0
MaxJoins = 0
[Options]
DNS = no
Ident = no
PAM = no
RequireAuthPing = no
CONF
ngircd --nodaemon --config "$work/irc/ngircd.conf" >"$work/irc/ngircd.log" 2>&1 &
pids+=($!)
wait_for 10 bash -c "exec 3<>/dev/tcp/$addr/6667" 2>/dev/null || fail "ngircd is not listening: $(cat "$work/irc/ngircd.log")"

# iroffer refuses root and takes its administrator's commands on its standard input in the foreground.
cat >"$work/bot/bot.conf" <<CONF
pidfile $work/bot/bot.pid
logfile $work/bot/bot.log
statefile $work/bot/bot.state
connectionmethod direct
server $addr 6667
user_nick xbot
user_realname soak bot
channel #xdcc
slotsmax 4
downloadhost *!*@*
adminpass $(perl -e 'print crypt("soakpw1","ab")')
adminhost soak!*@$addr
usenatip $addr
overallmaxspeed $rate_kbps
transfermaxspeed $rate_kbps
autoignore_exclude *!*@$addr
CONF
chmod 644 "$work/bot/bot.conf"
mkfifo "$work/bot/console"
iroffer -u nobody -n -s "$work/bot/bot.conf" <"$work/bot/console" >"$work/bot/iroffer.out" 2>&1 &
pids+=($!)
exec 9>"$work/bot/console"

lo=${pack_mib%-*} hi=${pack_mib#*-} mib=0 odd=0 nth=1 delay=0
packs=()
for n in $(seq 1 "$jobs_min"); do
  name=$(printf 'pack-%02d.bin' "$n")
  rand mib "$lo" "$hi"; rand odd 1 65535
  head -c $(( mib * 1048576 + odd )) /dev/urandom >"$work/bot/packs/$name"
  chmod 644 "$work/bot/packs/$name"
  packs+=("$name")
done
echo "xdcc_kill_soak: seed $seed, at least $jobs_min jobs and $kills_min kills, packs of $pack_mib MiB," \
  "bot limited to $rate_kbps KB/s" >&2
echo "waiting for the bot to join its channel (iroffer takes about 20 s)..." >&2
wait_for 90 grep -q "Joined " "$work/bot/bot.log" || fail "iroffer did not join: $(tail -5 "$work/bot/bot.log")"
for name in "${packs[@]}"; do echo "ADD $work/bot/packs/$name" >&9; done
wait_for 60 bash -c "[ \$(grep -c 'MD5\]: is' '$work/bot/bot.log') -ge ${#packs[@]} ]" ||
  fail "iroffer did not add the packs: $(tail -5 "$work/bot/bot.log")"

# --- the client ----------------------------------------------------------------------------------------------
home="$work/home" downloads="$work/downloads"
mkdir -p "$home" "$downloads"
# The agent's environment: one home and one download folder for every run; SERVER_BASE_URL follows.
agent_env=(env "XDG_CONFIG_HOME=$home/config" "XDG_DATA_HOME=$home/data" "HOME=$home" "DOWNLOAD_DIR=$downloads"
  CLIENT_ID=c1 CLIENT_TOKEN=t1 QUILLMOSS_IRC_DEBUG=1)
# job_scenario <job id> <pack number> <file name>: the test server's scenario for one run of the job.
job_scenario() {
  cat >"$work/$1.scenario.json" <<JSON
{"credentials":[{"client_id":"c1","client_token":"t1"}],
 "config":{"poll_interval_sec":1,"heartbeat_interval_sec":20,"heartbeat_extend_sec":600,"dedupe_claim_ttl_sec":1800},
 "lease":{"retry_after_seconds":1},
 "jobs":[{"job_id":"$1","type":"download","requeue":true,
   "xdcc":{"host":"$addr","port":6667,"channel":"#xdcc","bot":"xbot","package":$2,"filename":"$3"}}]}
JSON
}
server_pid=""
start_server() {  # start_server <job id> <run log>: base address in $base
  local a="$work/addr.$RANDOM"
  "$fake" --scenario "$work/$1.scenario.json" --log "$2" --addr-file "$a" >/dev/null 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for 10 test -s "$a" || fail "the test server did not start"
  base=$(cat "$a")
  rm -f "$a"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
# outcome <request log>: the status and code of the job's first report that is not RETRYABLE_ERROR, if any.
outcome() {
  jq -r 'select(.path | test("/complete$")) | select(.status == 200) | .json.result
         | select(.status != "RETRYABLE_ERROR") | "\(.status) \(.error // "-")"' "$1" 2>/dev/null | head -n 1
}
has_outcome() { [ -n "$(outcome "$1")" ]; }
has_checkpoint() { grep -qs '"checkpoint_bytes":[1-9]' "$downloads"/*.part.meta.json; }

# A kill's moment and delay, chosen from the seed. The delays spread a kill over the span of that step as it
# runs here: registration and the resume exchange take milliseconds, the offer comes within a second, a
# checkpoint's record is on disk for a few milliseconds, publishing and the report take tens of them.
read -r -a moments <<<"${MOMENTS:-registration registration offer offer resume resume transfer transfer transfer checkpoint checkpoint publish}"
delay_for() {  # delay_for <moment>: into $delay (ms)
  case $1 in
    registration) rand delay 0 40 ;; offer) rand delay 0 400 ;; resume) rand delay 0 25 ;;
    transfer) delay=0 ;; checkpoint) rand delay 0 3 ;; publish) rand delay 0 30 ;;
  esac
}

declare -A killed_in=() asked_for=()
kills=0 runs=0 job_count=0 timeouts=0
results=()  # "job pack status code" per job
for ((j = 1; j <= max_jobs; j++)); do
  (( j > jobs_min && kills >= kills_min )) && break
  job=$(printf 'soak-%02d' "$j")
  pack=$(( (j - 1) % ${#packs[@]} + 1 ))
  name=${packs[pack - 1]}
  job_scenario "$job" "$pack" "$name"
  job_count=$j
  # The kills still due, shared out over the jobs still to come.
  left_jobs=$(( jobs_min - j + 1 )); (( left_jobs >= 1 )) || left_jobs=1
  due=$(( (kills_min - kills + left_jobs - 1) / left_jobs )); (( due >= 0 )) || due=0
  end=""
  size=$(stat -c %s "$work/bot/packs/$name")
  echo "job $job (pack $pack, $name, $size bytes): $due kills" >&2
  for ((k = 1; k <= due; k++)); do
    at=${moments[RANDOM % ${#moments[@]}]}
    [ "$at" = resume ] && ! has_checkpoint && at=transfer
    delay_for "$at"; rand nth 1 2
    if [ "$at" = transfer ]; then
      # Within the first half of what is left of the transfer at the bot's nominal pace (from the checkpoint a
      # resume starts at): iroffer often sends faster than its limit, and a later kill would land in publishing.
      have=$(jq -r '.checkpoint_bytes // 0' "$downloads/$name.part.meta.json" 2>/dev/null || echo 0)
      rand delay 0 $(( (size - ${have:-0}) / 1024 * 500 / rate_kbps + 1 ))
    fi
    runs=$((runs + 1))
    : >"$work/$job.run$k.jsonl"
    start_server "$job" "$work/$job.run$k.jsonl"
    line=$("$killer" --dir "$downloads" --log "$work/$job.log" --at "$at" --nth "$nth" --delay-ms "$delay" \
      --limit-ms "$run_limit_ms" --reports "$work/$job.run$k.jsonl" -- "${agent_env[@]}" "SERVER_BASE_URL=$base" "$agent")
    stop_pid "$server_pid"
    phase=$(sed -n 's/.* phase=\([a-z]*\).*/\1/p' <<<"$line")
    echo "  run $runs: $line" >&2
    printf '=== %s\n' "$line" >>"$work/$job.log"
    if [[ "$line" == result=killed* || "$line" == result=timeout* ]]; then
      kills=$((kills + 1))
      killed_in[$phase]=$(( ${killed_in[$phase]:-0} + 1 ))
      asked_for[$at]=$(( ${asked_for[$at]:-0} + 1 ))
      [[ "$line" == result=timeout* ]] && timeouts=$((timeouts + 1))
    fi
    end=$(outcome "$work/$job.run$k.jsonl")
    [ -n "$end" ] && break
  done
  if [ -z "$end" ]; then
    runs=$((runs + 1))
    start_server "$job" "$work/$job.final.jsonl"
    "${agent_env[@]}" "SERVER_BASE_URL=$base" "$agent" >>"$work/$job.log" 2>&1 &
    apid=$!
    pids+=("$apid")
    wait_for "$final_limit" has_outcome "$work/$job.final.jsonl" || true
    stop_pid "$apid"
    stop_pid "$server_pid"
    end=$(outcome "$work/$job.final.jsonl")
    [ -n "$end" ] || end="NONE no_outcome_within_${final_limit}s"
  fi
  echo "  outcome: $end" >&2
  results+=("$job $pack ${end}")
done

# --- the checks ----------------------------------------------------------------------------------------------
echo
echo "== xdcc_kill_soak: seed $seed, $job_count jobs, $kills kills over $runs agent runs, $(ratio "$(awk -v a="$t_start" -v b="$(now)" 'BEGIN { print b - a }')" 1) s"
printf 'kills by moment asked for:'; for m in "${!asked_for[@]}"; do printf ' %s=%s' "$m" "${asked_for[$m]}"; done; echo
printf 'kills by step the agent was in:'; for m in "${!killed_in[@]}"; do printf ' %s=%s' "$m" "${killed_in[$m]}"; done; echo
echo "kills whose moment never came within $((run_limit_ms / 1000)) s (killed where the run stood): $timeouts"
all_reports=$(cat "$work"/*.jsonl | jq -r 'select(.path | test("/complete$")) | select(.status == 200) | .json.result.status' | sort | uniq -c | awk '{printf " %s=%s", $2, $1}')
echo "reports accepted:${all_reports:- none}"
echo "resumes accepted: $(cat "$work"/*.log | grep -c 'DCC resume accepted' || true), not acknowledged: $(cat "$work"/*.log | grep -c 'DCC resume not acknowledged' || true)"

success=0 identical=0
declare -A completed=()
for r in "${results[@]}"; do
  read -r job pack status code <<<"$r"
  want=$(digest_of "$work/bot/packs/${packs[pack - 1]}")
  if [ "$status" != SUCCESS ]; then
    violation "$job ended $status $code (the pack was there all along: a retry would have cleared it)"
    grep -h -E 'session failed|mismatch|already|pending|offer timeout|not acknowledged|resume accepted|ERROR' \
      "$work/$job.log" | tail -n 8 | sed 's/^/    /'
    continue
  fi
  success=$((success + 1))
  report=$(cat "$work/$job".*.jsonl | jq -c 'select(.path | test("/complete$")) | select(.status == 200) | .json.result
           | select(.status == "SUCCESS")' | head -n 1)
  file=$(jq -r '.data.file_path // empty' <<<"$report")
  [ -n "$file" ] && [ -f "$file" ] || { violation "$job: SUCCESS names no file that exists (${file:-none})"; continue; }
  completed[$file]=1
  got=$(digest_of "$file")
  if [ "$got" = "$want" ]; then
    identical=$((identical + 1))
  else
    size=$(stat -c %s "$file")
    at=$(cmp "$file" "$work/bot/packs/${packs[pack - 1]}" 2>/dev/null | head -n 1 || true)
    violation "$job: SUCCESS file $file differs from pack $pack ($size bytes; ${at:-same prefix})"
    grep -h -E 'resume|restarting|incomplete|received=' "$work/$job.log" | tail -n 6 | sed 's/^/    /'
  fi
  reported=$(jq -r '.data.sha256 // .data.file_sha256 // empty' <<<"$report")
  if [ -n "$reported" ] && [ "$reported" != "$want" ]; then
    violation "$job: reported SHA-256 $reported, the pack's is $want"
  fi
done
echo "SUCCESS jobs: $success of $job_count; byte-identical to the bot's pack: $identical of $success"

temps=0
for f in "${!completed[@]}"; do
  for left in "$f.part" "$f.part.meta.json" "$f.part.noresume"; do
    [ -e "$left" ] && { violation "left beside a completed download: $left"; temps=$((temps + 1)); }
  done
done
while IFS= read -r left; do
  violation "record temp file left in the download folder: $left"
  temps=$((temps + 1))
done < <(find "$downloads" -name '.dcc-meta-*')
echo "temporary files left beside completed downloads: $temps; quarantined .unverified- copies: $(find "$downloads" -name '*.unverified-*' ! -name '*.meta.json' | wc -l)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
(( kills >= kills_min )) || violation "only $kills kills (asked for $kills_min)"
if [ "$violations" -gt 0 ]; then
  echo "xdcc_kill_soak: $violations violations" >&2
  exit 1
fi
echo "xdcc_kill_soak: no violation"
