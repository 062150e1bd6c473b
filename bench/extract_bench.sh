#!/usr/bin/env bash
# Times extract_zip against `bsdtar -xf` on a generated 1 GiB Deflate archive of 2,000 files and reports the
# wall-time ratio (target <= 1.0) and extract_zip's peak RSS (target < 64 MiB).
#
# Usage: bench/extract_bench.sh [BUILD_DIR]   (default: build, best configured as Release;
#        BENCH_EXTRACT=path overrides the program). KEEP_ARCHIVE=1 keeps bench/work/extract-archive.zip;
#        BENCH_OUTPUT=folder unpacks there instead of bench/work (e.g. /dev/shm to leave the disk out).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
program=${BENCH_EXTRACT:-$build/bench/bench_extract}
work=$here/work
archive=$work/extract-archive.zip
tree=$work/extract-tree
output=${BENCH_OUTPUT:-$work}
ours_out=$output/extract-ours
reference_out=$output/extract-reference

if [[ ! -x $program ]]; then
  cmake --build "$build" --target bench_extract
fi
mkdir -p "$work"

# 2,000 files: ten large ones up to 256 MiB, the rest of mixed sizes; three quarters of every 64 KiB block is
# random, the rest repetitive text, so the Deflate archive ends near 1 GiB. Generated once per archive.
if [[ ! -f $archive ]]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  python3 "$here/make_tree.py" "$tree" --seed 20240602 --total-mib 1300 \
    --large 256,128,64,64,32,32,16,16,16,16 --random-kib 48
  (cd "$tree" && zip -q -r -6 "$archive.partial" .)
  mv "$archive.partial" "$archive"
  rm -rf "$tree"
fi

entries=$(zipinfo -1 "$archive" | grep -vc '/$')
echo "archive: $entries files, $(($(stat -c %s "$archive") / 1024 / 1024)) MiB compressed," \
  "$(($(zipinfo -t "$archive" | awk '{print $3}') / 1024 / 1024)) MiB unpacked"

clean() { rm -rf "$ours_out" "$reference_out"; sync; }

# Both must produce the same tree; this first pass also warms the page cache with the archive.
clean
"$program" "$archive" "$ours_out"
mkdir -p "$reference_out" && bsdtar -xf "$archive" -C "$reference_out"
if ! diff -rq "$ours_out" "$reference_out" > /dev/null; then
  echo "MISMATCH between extract_zip and bsdtar" >&2
  exit 1
fi
echo "content: identical to bsdtar's"

# shellcheck source=bench/side_by_side.sh
source "$here/side_by_side.sh"

# Two rounds each, alternating; the better time of each counts. Wall time includes the disk's write-back and
# the other work on the machine, so the processor time (user + system) is shown beside it.
results=()
for _ in 1 2; do
  clean
  results+=("ours $(measure "$work" "$program" "$archive" "$ours_out")")
  clean
  mkdir -p "$reference_out"
  results+=("reference $(measure "$work" bsdtar -xf "$archive" -C "$reference_out")")
done
clean

printf '%s\n' "${results[@]}" | report "extract_zip:" "bsdtar -xf:" extract_zip 64

rm -f "$work/last-run.out"
if [[ ${KEEP_ARCHIVE:-0} != 1 ]]; then
  rm -f "$archive"
fi
rmdir "$work" 2> /dev/null || true
