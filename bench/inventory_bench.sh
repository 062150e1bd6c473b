#!/usr/bin/env bash
# Times read_local_files against `find | xargs -0 -P2 md5sum` on a generated 1 GiB tree of 2,000 files and
# reports the wall-time ratio (target <= 1.0) and the inventory's peak RSS (target < 64 MiB).
#
# Usage: bench/inventory_bench.sh [BUILD_DIR]   (default: build; BENCH_INVENTORY=path overrides the program)
# KEEP_TREE=1 keeps bench/work/inventory-tree for the next run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
program=${BENCH_INVENTORY:-$build/bench/bench_inventory}
work=$here/work
tree=$work/inventory-tree

if [[ ! -x $program ]]; then
  cmake --build "$build" --target bench_inventory
fi

# 2,000 files, 1 GiB in all: ten large files up to 256 MiB, the rest mixed sizes; generated once.
if [[ ! -f $tree/.generated ]]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  python3 "$here/make_tree.py" "$tree" --seed 20240601 --total-mib 1024 \
    --large 256,128,64,64,32,32,16,16,16,16
  touch "$tree/.generated"
fi

files=$(find "$tree" -type f ! -name .generated | wc -l)
bytes=$(find "$tree" -type f ! -name .generated -printf '%s\n' | awk '{s += $1} END {print s}')
echo "tree: $files files, $((bytes / 1024 / 1024)) MiB"

now() { date +%s.%N; }

# Warm the page cache with one run of each, and check that both agree on every digest.
"$program" "$tree" | grep -v ' \.generated$' | sort -k2 > "$work/ours.txt"
(cd "$tree" && find . -type f ! -name .generated -print0 | xargs -0 -P2 md5sum | sed 's|  \./|  |' | sort -k2) > "$work/reference.txt"
if ! cmp -s "$work/ours.txt" "$work/reference.txt"; then
  echo "MISMATCH between read_local_files and md5sum" >&2
  exit 1
fi
echo "digests: identical for all $(wc -l < "$work/ours.txt") files"

# Runs a command and prints its wall time in seconds.
wall() {
  local start
  start=$(now)
  "$@" > /dev/null
  python3 -c "print($(now) - $start)"
}

# Peak RSS in KiB of one inventory run.
peak_rss_kib() {
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -v -o "$work/time.txt" "$program" "$tree" > /dev/null
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
  else
    python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$program" "$tree"
  fi
}

reference_md5sum() { find "$tree" -type f -print0 | xargs -0 -P2 md5sum; }
# xargs packs all 2,000 names into very few md5sum calls; with small batches both cores surely work.
balanced_md5sum() { find "$tree" -type f -print0 | xargs -0 -n 16 -P2 md5sum; }

# The machine is shared: alternate the three over several rounds and keep each one's best time.
rounds=${ROUNDS:-3}
ours=1e9 reference=1e9 balanced=1e9
for ((round = 0; round < rounds; round++)); do
  ours=$(python3 -c "print(min($ours, $(wall "$program" "$tree")))")
  reference=$(python3 -c "print(min($reference, $(wall reference_md5sum)))")
  balanced=$(python3 -c "print(min($balanced, $(wall balanced_md5sum)))")
done
rss_kib=$(peak_rss_kib)

python3 - "$ours" "$reference" "$balanced" "$rss_kib" "$rounds" <<'PY'
import sys
ours, reference, balanced, rss_kib = map(float, sys.argv[1:5])
print(f"best of {int(sys.argv[5])} rounds each")
print(f"read_local_files:                      {ours:6.2f} s")
print(f"find | xargs -0 -P2 md5sum:            {reference:6.2f} s")
print(f"find | xargs -0 -n 16 -P2 md5sum:      {balanced:6.2f} s")
print(f"ratio (ours / xargs -P2 md5sum):       {ours / reference:6.2f}   target <= 1.0")
print(f"ratio (ours / xargs -n 16 -P2 md5sum): {ours / balanced:6.2f}")
print(f"peak RSS of read_local_files:          {rss_kib / 1024:6.1f} MiB   target < 64 MiB")
PY

if [[ ${KEEP_TREE:-0} != 1 ]]; then
  rm -rf "$work"
fi
