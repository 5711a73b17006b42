# Shared by the benchmark scripts (sourced, not run). A figure is printed only for runs that were checked: a
# failed run ends the script through `fail`, never with a ratio; a missed target makes `finish` exit 1.

# fail <message...>: ends the script with an error and no figure.
fail() {
  echo "bench: FAILED: $*" >&2
  exit 1
}

# now: seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }

# timed <var> <command...>: runs the command and stores its wall time in seconds in <var>; its standard output
# goes to $timed_out (default: nowhere), its errors to ours. A command that fails ends the script: its time
# would be a lie.
timed_out=/dev/null
timed() {
  local __var=$1 t0 t1 rc=0
  shift
  t0=$(now)
  "$@" >"$timed_out" || rc=$?
  t1=$(now)
  [ "$rc" -eq 0 ] || fail "'$*' exited with status $rc"
  printf -v "$__var" '%s' "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
}

# ratio <a> <b>: a / b with three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# spread <values...>: "median M (range LO-HI, N rounds)".
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END {
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "median %.3f (range %.3f-%.3f, %d rounds)", m, a[1], a[NR], NR }'
}

# median <values...>
median() {
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END {
    printf "%.3f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# target <label> <value> <op> <limit>: op is "<=" or ">="; prints whether the target is met and remembers a
# miss for `finish`.
missed=0
target() {
  local label=$1 value=$2 op=$3 limit=$4
  if awk -v v="$value" -v l="$limit" -v op="$op" 'BEGIN { exit !((op == "<=") ? v <= l : v >= l) }'; then
    echo "$label: target met ($value $op $limit)"
  else
    echo "$label: TARGET MISSED ($value, target $op $limit)"
    missed=1
  fi
}

# finish: prints the load average (a loaded machine skews every figure) and exits 1 when a target was missed.
finish() {
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$missed" -eq 0 ] || { echo "bench: a target was missed" >&2; exit 1; }
}

# same_tree <expected-dir> <got-dir> [diff options...]: the extracted tree equals the archive's content.
same_tree() {
  local want=$1 got=$2
  shift 2
  diff -r "$@" "$want" "$got" >/dev/null || fail "the tree in $got differs from the archive's content"
}

# The extraction scripts share these; they set $child (the extractor), $digest, $work (holding the archives),
# $out (a scratch folder) and $src (the archives' content), and timed_out to a file.
fresh() { rm -rf "$out"; mkdir -p "$out"; sync; }
# extract_ours <archive>: one timed extraction of a copy of $work/<archive> in a fresh $out, its time in $t;
# the tree it made must equal $src.
extract_ours() {
  fresh; cp "$work/$1" "$out/$1"; sync
  timed t "$child" "$out/$1" "$digest"
  local dest; dest="$(head -n 1 "$timed_out")"
  [ -d "$dest" ] || fail "ours reported no extracted folder for $1"
  same_tree "$src" "$dest" --exclude=.quillmoss-extraction-state.json
}
