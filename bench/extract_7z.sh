#!/usr/bin/env bash
# Extraction of a solid 7z archive (300 files, 40 MB: random and compressible data, nested folders) through
# our 7-Zip runner against `7zz x && sync` in the same run. We flush what we extract (one syncfs before the
# marker), so the reference flushes too. Prints the medians of the runs and the ratio; target: at most 1.2.
#
#   bench/extract_7z.sh [runs]     (default 5; builds the release preset when the extractor is missing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
child="$root/build/release/tests/archive/archive_extract_child"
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

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
fresh() { out="$work/run"; rm -rf "$out"; mkdir -p "$out"; sync; }
ours() {
  fresh; cp "$work/set.7z" "$out/a.7z"; sync
  local t0; t0=$(now); "$child" "$out/a.7z" "$digest" >/dev/null; echo "$(now) - $t0" | bc -l
}
reference() {
  fresh
  local t0; t0=$(now); "$sevenzip" x -bso0 -bsp0 -o"$out/x" "$work/set.7z" >/dev/null && sync
  echo "$(now) - $t0" | bc -l
}
# Ours must produce the same tree as the reference.
fresh; cp "$work/set.7z" "$out/a.7z"; "$child" "$out/a.7z" "$digest" >/dev/null
diff -r --exclude=.quillmoss-extraction-state.json "$src" "$out/a.7z.extracted" >/dev/null

# The fixed costs inside ours: the extraction program's own start (refused at once on a missing file) and
# one listing (ours lists twice: preflight and extraction).
startup() { local t0; t0=$(now); "$child" "$work/missing.7z" "$digest" >/dev/null 2>&1 || true; echo "$(now) - $t0" | bc -l; }
listing() { local t0; t0=$(now); "$sevenzip" l -slt -ba -sccUTF-8 -p- -bsp0 "$work/set.7z" >/dev/null; echo "$(now) - $t0" | bc -l; }

declare -a o r s l
for _ in $(seq 1 "$runs"); do
  o+=("$(ours)")
  r+=("$(reference)")
  s+=("$(startup)")
  l+=("$(listing)")
done
m() { printf '%s\n' "$@" | median; }
o_m=$(m "${o[@]}"); r_m=$(m "${r[@]}"); s_m=$(m "${s[@]}"); l_m=$(m "${l[@]}")
printf 'archive: %s bytes, content %s bytes in %s files, solid (%s)\n' "$(stat -c %s "$work/set.7z")" \
  "$(du -sb "$src" | cut -f1)" "$(find "$src" -type f | wc -l)" "$(basename "$sevenzip")"
printf '7z: ours %.3f s   %s x && sync %.3f s   ratio %.2f (target <= 1.2; medians of %s runs)\n' \
  "$o_m" "$(basename "$sevenzip")" "$r_m" "$(echo "$o_m / $r_m" | bc -l)" "$runs"
printf 'fixed costs inside ours: program start %.3f s, one listing %.3f s (two are run)\n' "$s_m" "$l_m"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
