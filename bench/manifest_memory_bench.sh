#!/usr/bin/env bash
# Reads a generated 16 MiB client manifest of small file entries with parse_manifest and reports its peak RSS
# as a multiple of the document's size (target <= 4.0; the document itself counts as 1.0) and the parse's
# processor time, beside `python3 json.load` and `jq` reading the same file. Two shapes: entries with "hash"
# only (about 200,000 of them) and entries that also carry "sha256" (about 105,000).
#
# Usage: bench/manifest_memory_bench.sh [BUILD_DIR]   (default: build; BENCH_MANIFEST=path overrides the program)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
program=${BENCH_MANIFEST:-$build/bench/bench_manifest}
work=$here/work/manifest-memory

if [[ ! -x $program ]]; then
  cmake --build "$build" --target bench_manifest
fi
mkdir -p "$work"

# make_manifest FILE WITH_SHA256: about 16 MiB of entries like "dir042/file123456.bin":{"size":…,"hash":…}.
make_manifest() {
  python3 - "$1" "$2" <<'PY'
import json, random, sys
path, with_sha256 = sys.argv[1], sys.argv[2] == "1"
rng = random.Random(20260301)
target = 16 * 1024 * 1024
parts, total, number = [], 0, 0
while True:
    entry = {"size": rng.randrange(0, 1 << 22), "hash": "%032x" % rng.getrandbits(128)}
    if with_sha256:
        entry["sha256"] = "%064x" % rng.getrandbits(256)
    member = json.dumps(f"dir{number % 1000:03}/file{number:06}.bin") + ":" + json.dumps(entry, separators=(",", ":"))
    if total + len(member) + 200 > target:
        break
    parts.append(member)
    total += len(member) + 1
    number += 1
archive = {"name": "client.zip", "size": 1 << 33, "hash": "%032x" % rng.getrandbits(128)}
with open(path, "w") as out:
    out.write('{"version":7,"files":{' + ",".join(parts) + '},"archive":' + json.dumps(archive) + "}")
PY
}

# shellcheck source=bench/side_by_side.sh
source "$here/side_by_side.sh"

run_shape() {
  local label=$1 file=$2
  local bytes ours=() python=() jq_runs=() baseline parse_time
  bytes=$(stat -c %s "$file")
  echo
  echo "$label: $((bytes / 1024)) KiB, $("$program" "$file")"
  baseline=$(measure "$work" "$program" --read-only "$file" | awk '{print $3}')
  parse_time=1e9
  for _ in 1 2 3; do
    ours+=("$(measure "$work" "$program" "$file")")
    parse_time=$(python3 -c "import re; print(min($parse_time, float(re.search(r'parsed in ([0-9.]+)', open('$work/last-run.out').read()).group(1))))")
    python+=("$(measure "$work" python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$file")")
    if command -v jq > /dev/null; then jq_runs+=("$(measure "$work" jq -e '.files | length' "$file")"); fi
  done
  python3 - "$bytes" "$baseline" "$parse_time" "${#jq_runs[@]}" "${ours[@]}" "${python[@]}" "${jq_runs[@]}" <<'PY'
import sys
size, baseline, parse_time, jq_count = float(sys.argv[1]), float(sys.argv[2]) * 1024, float(sys.argv[3]), int(sys.argv[4])
runs = [tuple(map(float, run.split())) for run in sys.argv[5:]]
sides = [("parse_manifest", runs[0:3]), ("python3 json.load", runs[3:6])]
if jq_count:
    sides.append(("jq", runs[6:9]))
for name, side in sides:
    cpu = min(r[1] for r in side)
    rss = max(r[2] for r in side) * 1024
    print(f"  {name:22} {cpu:6.2f} s cpu  peak RSS {rss / 2**20:6.1f} MiB = {rss / size:5.2f} x the document")
ours_rss = max(r[2] for r in runs[0:3]) * 1024
print(f"  {'parse time (best)':22} {parse_time:6.3f} s of processor time")
print(f"  {'read only, no parse':22} {'':12} peak RSS {baseline / 2**20:6.1f} MiB = {baseline / size:5.2f} x the document")
print(f"  {'ratio (ours / python)':22} {ours_rss / (max(r[2] for r in runs[3:6]) * 1024):5.2f} peak RSS")
print(f"  {'peak RSS / document':22} {ours_rss / size:5.2f}   target <= 4.0")
PY
}

make_manifest "$work/md5.json" 0
make_manifest "$work/sha256.json" 1
run_shape "hash only" "$work/md5.json"
run_shape "hash and sha256" "$work/sha256.json"

rm -rf "$work"
rmdir "$here/work" 2> /dev/null || true
