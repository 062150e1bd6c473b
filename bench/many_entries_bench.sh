#!/usr/bin/env bash
# Times extract_zip against `bsdtar -xf` on a generated archive of 100,000 small Deflate entries (1,000 folders
# of 100 files of 200 bytes to 8 KiB) and reports the wall-time ratio (target <= 1.0): the cost per entry
# rather than per byte.
#
# Usage: bench/many_entries_bench.sh [BUILD_DIR]   (default: build, best configured as Release;
#        BENCH_EXTRACT=path overrides the program). KEEP_ARCHIVE=1 keeps bench/work/many-entries.zip;
#        BENCH_OUTPUT=folder unpacks there instead of bench/work (e.g. /dev/shm to leave the disk out).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
program=${BENCH_EXTRACT:-$build/bench/bench_extract}
work=$here/work
archive=$work/many-entries.zip
output=${BENCH_OUTPUT:-$work}
ours_out=$output/many-ours
reference_out=$output/many-reference

if [[ ! -x $program ]]; then
  cmake --build "$build" --target bench_extract
fi
mkdir -p "$work"

if [[ ! -f $archive ]]; then
  python3 - "$archive.partial" <<'PY'
import random, sys, zipfile
rng = random.Random(20261216)
words = [b"tile", b"sprite", b"frame", b"layer", b"item", b"npc", b"quest", b"light"]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
    for folder in range(1000):
        for number in range(100):
            size = int(rng.lognormvariate(7.3, 0.8))
            size = max(200, min(size, 8192))
            text = b" ".join(rng.choice(words) + b"%d" % rng.randrange(1000) for _ in range(size // 6 + 1))
            info = zipfile.ZipInfo(f"data/set{folder:04}/entry{number:03}.dat", (2024, 6, 1, 12, 0, 0))
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, text[:size])
PY
  mv "$archive.partial" "$archive"
fi
echo "archive: $(zipinfo -1 "$archive" | wc -l) entries, $(($(stat -c %s "$archive") / 1024 / 1024)) MiB"

clean() { rm -rf "$ours_out" "$reference_out"; sync; }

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

results=()
for _ in 1 2 3; do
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
