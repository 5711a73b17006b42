#!/usr/bin/env bash
# Extraction against the tools a user would otherwise run: a 200 MB zip and tar.gz of mixed files (random
# and compressible data, large and small files, nested folders), ours against `unzip && sync` and
# `tar -xzf && sync` in the same run. We flush what we extract (one syncfs before the marker), so the
# references flush too. Prints the median of the runs and the ratios; targets: zip at most 1.0, tar.gz at
# most 1.3. A tar.gz is decompressed twice by us (preflight, then extraction): the line "gzip -dc" shows what
# one pass costs on its own.
#
#   bench/extract.sh [runs]        (default 3; builds the release preset when the extractor is missing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-3}"
child="$root/build/release/tests/archive/archive_extract_child"
if [ ! -x "$child" ]; then
  cmake --preset release >/dev/null
  cmake --build "$root/build/release" -j "${QM_BUILD_JOBS:-6}" --target archive_extract_child >/dev/null
fi
work="$(mktemp -d "${QM_BENCH_DIR:-/var/tmp}/qm-extract-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# 200 MB: 80 MB random in files of 1-8 MB, 100 MB compressible text in files of 1-4 MB, 20 MB in 2000 small
# files across 40 folders.
src="$work/src"
mkdir -p "$src/random" "$src/text"
i=0; left=80
while [ $left -gt 0 ]; do n=$(( (i % 8) + 1 )); [ $n -gt $left ] && n=$left
  head -c "${n}M" /dev/urandom >"$src/random/r$i.bin"; left=$((left - n)); i=$((i + 1)); done
seq 1 2000000 | awk '{print "line " $1 " of some fairly ordinary compressible log text, value=" $1 * 7}' >"$work/text"
i=0; left=100
while [ $left -gt 0 ]; do n=$(( (i % 4) + 1 )); [ $n -gt $left ] && n=$left
  head -c "${n}M" "$work/text" >"$src/text/t$i.log"; left=$((left - n)); i=$((i + 1)); done
for f in $(seq 0 1999); do d="$src/small/d$((f % 40))"; mkdir -p "$d"; head -c 10240 /dev/urandom >"$d/f$f.dat"; done
rm "$work/text"
(cd "$src" && zip -qr "$work/set.zip" .)
tar -C "$src" -czf "$work/set.tar.gz" .
digest="$(printf '%064d' 0)"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
# time_of <label> <command...>: one timed run in a fresh folder $out, which the command may use.
time_of() {
  shift
  out="$work/run"; rm -rf "$out"; mkdir -p "$out"; sync
  local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l
}
ours_zip() { cp "$work/set.zip" "$out/a.zip"; sync; local t0; t0=$(now); "$child" "$out/a.zip" "$digest" >/dev/null; echo "$(now) - $t0" | bc -l; }
ours_tgz() { cp "$work/set.tar.gz" "$out/a.tar.gz"; sync; local t0; t0=$(now); "$child" "$out/a.tar.gz" "$digest" >/dev/null; echo "$(now) - $t0" | bc -l; }
fresh() { out="$work/run"; rm -rf "$out"; mkdir -p "$out"; sync; }

declare -a oz uz ot ut gz
for r in $(seq 1 "$runs"); do
  fresh; oz+=("$(ours_zip)")
  uz+=("$(time_of unzip sh -c "unzip -q '$work/set.zip' -d '$work/run/x' && sync")")
  fresh; ot+=("$(ours_tgz)")
  ut+=("$(time_of tar sh -c "mkdir '$work/run/x' && tar -xzf '$work/set.tar.gz' -C '$work/run/x' && sync")")
  gz+=("$(time_of gzip sh -c "gzip -dc '$work/set.tar.gz' >/dev/null")")
done
m() { printf '%s\n' "$@" | median; }
oz_m=$(m "${oz[@]}"); uz_m=$(m "${uz[@]}"); ot_m=$(m "${ot[@]}"); ut_m=$(m "${ut[@]}"); gz_m=$(m "${gz[@]}")
printf 'archive sizes: zip %s bytes, tar.gz %s bytes, content %s bytes\n' "$(stat -c %s "$work/set.zip")" \
  "$(stat -c %s "$work/set.tar.gz")" "$(du -sb "$src" | cut -f1)"
printf 'zip:    ours %.3f s   unzip && sync %.3f s   ratio %.2f (target <= 1.0)\n' "$oz_m" "$uz_m" "$(echo "$oz_m / $uz_m" | bc -l)"
printf 'tar.gz: ours %.3f s   tar -xzf && sync %.3f s   ratio %.2f (target <= 1.3)\n' "$ot_m" "$ut_m" "$(echo "$ot_m / $ut_m" | bc -l)"
printf 'gzip -dc (one decompression pass) %.3f s\n' "$gz_m"
