#!/usr/bin/env bash
# Extraction of a solid 7z archive (300 files, 40 MB: random and compressible data, nested folders) through
# our 7-Zip runner against `7zz x && sync` in the same run. We flush what we extract (one syncfs before the
# marker), so the reference flushes too. Ours and the reference take turns (each goes first in every other
# round); each round gives one ratio (ours / reference), and the script prints their median and range; target
# on the median: at most 1.2. Every timed run is checked (exit status, and the tree against the archive's
# content); a failed run ends the script with an error and no figure, a missed target exits 1.
#
#   bench/extract_7z.sh [rounds]   (default 5; builds the release preset when the extractor is missing)
#   QM_EXTRACT_CHILD=<program> bench/extract_7z.sh   times another extractor with the same arguments
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
rounds="${1:-5}"
child="${QM_EXTRACT_CHILD:-$root/build/release/tests/archive/archive_extract_child}"
if [ ! -x "$child" ]; then
  cmake --preset release >/dev/null
  cmake --build "$root/build/release" -j "${QM_BUILD_JOBS:-6}" --target archive_extract_child >/dev/null
fi
sevenzip="$(command -v 7zz || command -v 7z)"
work="$(mktemp -d "${QM_BENCH_DIR:-/var/tmp}/qm-extract-7z-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# 300 files, 40 MB: 150 random files of 128 KiB (18.75 MiB), 150 compressible text files of ~140 KiB, in
# 15 folders.
src="$work/src"
seq 1 400000 | awk '{print "line " $1 " of some fairly ordinary compressible log text, value=" $1 * 7}' >"$work/text"
for i in $(seq 0 299); do
  d="$src/d$((i % 15))"; mkdir -p "$d"
  if [ $((i % 2)) -eq 0 ]; then
    head -c 131072 /dev/urandom >"$d/r$i.bin"
  else
    dd if="$work/text" of="$d/t$i.log" bs=1000 skip="$i" count=148 status=none
  fi
done
rm "$work/text"
(cd "$src" && "$sevenzip" a -bso0 -bsp0 -ms=on "$work/set.7z" . >/dev/null)
digest="$(printf '%064d' 0)"
out="$work/run"
timed_out="$work/child.out"

reference() {
  fresh
  timed t sh -c "'$sevenzip' x -bso0 -bsp0 -o'$out/x' '$work/set.7z' >/dev/null && sync"
  same_tree "$src" "$out/x"
}

# The fixed costs inside ours: the extraction program's own start (refused at once on a missing file) and
# one listing (ours lists twice: preflight and extraction).
startup() { timed t sh -c "'$child' '$work/missing.7z' '$digest' >/dev/null 2>&1 || true"; }
listing() { timed t "$sevenzip" l -slt -ba -sccUTF-8 -p- -bsp0 "$work/set.7z"; }

declare -a rs s l
for n in $(seq 1 "$rounds"); do
  if [ $((n % 2)) -eq 1 ]; then extract_ours set.7z; a=$t; reference; b=$t; else reference; b=$t; extract_ours set.7z; a=$t; fi
  rs+=("$(ratio "$a" "$b")")
  echo "  round $n: ours $a s, reference $b s, ratio ${rs[-1]}" >&2
  startup; s+=("$t")
  listing; l+=("$t")
done
printf 'archive: %s bytes, content %s bytes in %s files, solid (%s)\n' "$(stat -c %s "$work/set.7z")" \
  "$(du -sb "$src" | cut -f1)" "$(find "$src" -type f | wc -l)" "$(basename "$sevenzip")"
echo "7z: ours / ($(basename "$sevenzip") x && sync), $(spread "${rs[@]}")"
echo "fixed costs inside ours: program start $(median "${s[@]}") s, one listing $(median "${l[@]}") s (two are run)"
target "7z ratio" "$(median "${rs[@]}")" "<=" 1.2
finish
