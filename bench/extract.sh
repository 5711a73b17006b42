#!/usr/bin/env bash
# Extraction against the tools a user would otherwise run: a 200 MB zip and tar.gz of mixed files (random
# and compressible data, large and small files, nested folders), ours against `unzip && sync` and
# `tar -xzf && sync` in the same run. We flush what we extract (one syncfs before the marker), so the
# references flush too. Ours and the reference take turns (each goes first in every other round); each round
# gives one ratio (ours / reference), and the script prints their median and range. Targets on the median: zip
# at most 1.0, tar.gz at most 1.3. A tar.gz is decompressed twice by us (preflight, then extraction): the line
# "gzip -dc" shows what one pass costs on its own.
#
# Every timed run is checked: ours and the references must exit 0 and leave a tree equal to the archive's
# content; a failed run ends the script with an error and no figure. A missed target exits 1.
#
#   bench/extract.sh [rounds]      (default 3; builds the release preset when the extractor is missing)
#   QM_EXTRACT_CHILD=<program> bench/extract.sh     times another extractor with the same arguments
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
rounds="${1:-3}"
child="${QM_EXTRACT_CHILD:-$root/build/release/tests/archive/archive_extract_child}"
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
out="$work/run"
timed_out="$work/child.out"

ref_zip() { fresh; timed t sh -c "unzip -q '$work/set.zip' -d '$out/x' && sync"; same_tree "$src" "$out/x"; }
ref_tgz() { fresh; timed t sh -c "mkdir '$out/x' && tar -xzf '$work/set.tar.gz' -C '$out/x' && sync"; same_tree "$src" "$out/x"; }

# round <archive> <reference> <round>: one ratio into $r; odd rounds run ours first, even rounds the reference.
round() {
  local a b
  if [ $(($3 % 2)) -eq 1 ]; then extract_ours "$1"; a=$t; "$2"; b=$t; else "$2"; b=$t; extract_ours "$1"; a=$t; fi
  r=$(ratio "$a" "$b")
  echo "  round $3 $1: ours $a s, reference $b s, ratio $r" >&2
}

declare -a zr tr gz
for n in $(seq 1 "$rounds"); do
  round set.zip ref_zip "$n"; zr+=("$r")
  round set.tar.gz ref_tgz "$n"; tr+=("$r")
  timed t sh -c "gzip -dc '$work/set.tar.gz' >/dev/null"; gz+=("$t")
done
printf 'archive sizes: zip %s bytes, tar.gz %s bytes, content %s bytes\n' "$(stat -c %s "$work/set.zip")" \
  "$(stat -c %s "$work/set.tar.gz")" "$(du -sb "$src" | cut -f1)"
echo "zip:    ours / (unzip && sync), $(spread "${zr[@]}")"
echo "tar.gz: ours / (tar -xzf && sync), $(spread "${tr[@]}")"
echo "gzip -dc (one decompression pass): median $(median "${gz[@]}") s"
target "zip ratio" "$(median "${zr[@]}")" "<=" 1.0
target "tar.gz ratio" "$(median "${tr[@]}")" "<=" 1.3
finish
