#!/usr/bin/env bash
# Update and resume against nginx (scripts/cdn_server.sh): what a player's launcher transfers and how long it
# takes, next to curl fetching only what is needed, on a generated client served from 127.0.0.1.
#
#   update: a player on version 1 updates to version 2 (20 files changed, one added, one removed).
#     ours       `launcherctl start_download` on the version 1 install;
#     reference  curl fetching, over one connection, only the byte ranges a partial update needs: the new
#                archive's central directory and the changed and added entries (offsets from Python's zipfile);
#     also printed: the partial-update figure `quorvin-publish client --json` reports, which the ranges match;
#     and the same update of a player's install (kept in place, with the digests of its last verified run) by
#     the same build forced through the whole archive (QUORVIN_WHOLE_ARCHIVE=1), the path taken when ranges
#     cannot be used (target for the update by ranges: <= 0.1 of its wall time).
#   resume: the first download of the archive is killed part way through (at about half of it).
#     ours       `launcherctl start_download` run again on the same folders;
#     reference  `curl -C -` continuing a file cut at the same byte.
# Bytes are what nginx sent (its access log); times are the best of two rounds each. Today the launcher fetches
# the whole archive in both scenarios, so the ratios show what ranges and resuming would save; once the launcher
# fetches ranges itself, the same commands measure that path with no change to this script.
#
# Usage: bench/update_resume_bench.sh [BUILD_DIR]   (default: build, best configured as Release)
# Environment: BENCH_MIB (client size, default 256), BENCH_CHANGED (files changed by version 2, default 20),
#              KEEP_WORK=1 keeps bench/work/update-bench.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
[[ $build = /* ]] || build=$PWD/$build
mib=${BENCH_MIB:-256}
launcherctl=$build/tools/launcherctl/launcherctl
publish=$build/tools/publisher/quorvin-publish
[[ -x $launcherctl && -x $publish ]] || cmake --build "$build" --target launcherctl quorvin-publish
# shellcheck source=bench/side_by_side.sh
source "$here/side_by_side.sh"
# shellcheck source=scripts/cdn_server.sh
source "$repo/scripts/cdn_server.sh"

if ! cdn_nginx_binary > /dev/null; then
  echo "update_resume_bench: nginx is not installed (bash scripts/setup.sh installs nginx-light)" >&2
  exit 1
fi

work=$repo/bench/work/update-bench
rm -rf "$work"
mkdir -p "$work"
finish() {
  stop_cdn_server
  if [[ ${KEEP_WORK:-0} != 1 ]]; then
    rm -rf "$work"
    rmdir "$repo/bench/work" 2> /dev/null || true
  fi
}
trap finish EXIT

tree=$work/tree
cdn=$work/cdn
latest=$cdn/quorvin/client/linux/latest
home=$work/home
install=$home/share/Quorvin/orvik
temp_archive=$home/share/Quorvin/temp/client.zip
config=$work/launcher-config.json
large=$((mib / 8)),$((mib / 16)),$((mib / 16))

python3 "$here/make_tree.py" "$tree" --seed 20241216 --total-mib "$mib" --large "$large" --random-kib 32
"$publish" client "$tree" "$latest" --version 1 --no-chunked > /dev/null
start_cdn_server "$cdn" "$work/server"
echo "server: $CDN_SERVER_NAME at $CDN_BASE"
python3 - "$repo/launcher-config.json" "$config" "$CDN_BASE" <<'PY'
import json, sys
source, target, base = sys.argv[1:]
config = json.load(open(source))
config["S3_CDN_URL"] = {key: f"{base}/quorvin/client/{key}/latest" for key in config["S3_CDN_URL"]}
config.pop("HDMAP_CDN_URL", None)
json.dump(config, open(target, "w"), indent=2)
PY
ours=(env HOME="$home" XDG_DATA_HOME="$home/share" "$launcherctl" --config "$config" start_download)
access_log=$work/server/access.log

# Bytes nginx sent for the requests logged after line FROM of its access log (it logs each request when done).
sent_since() {
  awk -v from="$1" 'NR > from { total += $(NF - 1) } END { print total + 0 }' "$access_log"
}
log_lines() { wc -l < "$access_log"; }
run_ours() {
  "${ours[@]}" > "$work/events.txt"
  tail -n1 "$work/events.txt" | grep -q '"command":"start_download","ok"' || {
    tail -n3 "$work/events.txt" >&2
    echo "launcherctl start_download failed" >&2
    exit 1
  }
}

# Version 1 installed; kept aside so every round starts from it.
run_ours
cp -a "$install" "$work/install-v1"
cp -a "$latest" "$work/published-v1"

# Version 2: CHANGED files changed (default 20, picked at random among all but the large ones; about 1 % of the
# client's bytes), one added, one removed.
python3 - "$tree" "${BENCH_CHANGED:-20}" <<'PY'
import os, random, sys
root, changed = sys.argv[1], int(sys.argv[2])
files = sorted((os.path.getsize(os.path.join(d, f)), os.path.join(d, f))
               for d, _, names in os.walk(root) for f in names)
rng = random.Random(2)
removed = files[20][1]
candidates = [path for _, path in files[:-16] if path != removed]
for path in rng.sample(candidates, changed):
    with open(path, "r+b") as f:  # a few bytes changed in the middle
        f.seek(os.path.getsize(path) // 2)
        f.write(rng.randbytes(64))
os.remove(removed)
with open(os.path.join(root, "added-in-v2.dat"), "wb") as f:
    f.write(rng.randbytes(256 * 1024))
PY
"$publish" client "$tree" "$latest" --json --no-chunked > "$work/publish.json"
archive_url=$CDN_BASE/quorvin/client/linux/latest/client.zip
archive_size=$(stat -c %s "$latest/client.zip")

# The ranges a partial update fetches: the directory from its start to the end, and each changed or added entry
# from its local header to the next one (the same rule the publisher counts by).
python3 - "$latest/client.zip" "$work/install-v1" "$archive_url" "$work/ranges.curl" <<'PY' > "$work/ranges.txt"
import hashlib, os, sys, zipfile
archive, installed, url, out = sys.argv[1:]
with zipfile.ZipFile(archive) as z:
    infos = sorted(z.infolist(), key=lambda i: i.header_offset)
    with open(archive, "rb") as f:
        f.seek(-22, 2)
        end = f.read(22)
    directory_start = int.from_bytes(end[16:20], "little")
    ends = [i.header_offset for i in infos[1:]] + [directory_start]
    ranges = [(directory_start, os.path.getsize(archive) - 1)]
    for info, stop in zip(infos, ends):
        path = os.path.join(installed, info.filename)
        old = open(path, "rb").read() if os.path.isfile(path) and not os.path.islink(path) else None
        if old is None or hashlib.md5(old).digest() != hashlib.md5(z.read(info)).digest():
            ranges.append((info.header_offset, stop - 1))
with open(out, "w") as f:
    for i, (first, last) in enumerate(ranges):
        if i:
            f.write("next\n")
        f.write(f'url = "{url}"\nrange = "{first}-{last}"\noutput = "/dev/null"\n')
print(len(ranges) - 1, sum(last - first + 1 for first, last in ranges))
PY
read -r range_entries range_bytes < "$work/ranges.txt"
python3 - "$work/publish.json" "$range_bytes" "$range_entries" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
cost = result["update_cost"]
print(f"client: {result['files']} files, archive {result['archive']['size'] / 2**20:.1f} MiB; version 2: "
      f"{cost['files_changed']} changed, {cost['files_added']} added, {cost['files_removed']} removed")
print(f"publisher's partial update: {cost['partial_update_bytes']} bytes "
      f"({100 * cost['partial_update_bytes'] / cost['full_update_bytes']:.2f}% of the archive); "
      f"ranges fetched by the reference: {sys.argv[3]} entries + directory = {sys.argv[2]} bytes")
PY

reference=(curl -sS --config "$work/ranges.curl")
results=()
for _ in 1 2; do
  rm -rf "$install" "$home/share/Quorvin/temp"
  cp -a "$work/install-v1" "$install"
  from=$(log_lines)
  results+=("ours $(measure "$work" "${ours[@]}")")
  ours_bytes=$(sent_since "$from")
  from=$(log_lines)
  results+=("reference $(measure "$work" "${reference[@]}")")
  reference_bytes=$(sent_since "$from")
done
echo
echo "update from version 1 to 2:"
printf '%s\n' "${results[@]}" | report "launcherctl start_download:" "curl, the partial update's ranges:" launcherctl 128
echo "bytes sent by nginx: launcherctl $ours_bytes, curl ranges $reference_bytes;" \
  "ratio $(python3 -c "import sys; print(f'{int(sys.argv[1]) / max(int(sys.argv[2]), 1):.1f}')" "$ours_bytes" "$reference_bytes")"

# The same update through the whole archive, by the same build, on a player's install: one folder kept from
# round to round, which the launcher itself takes back to version 1 (the CDN switches between the two
# publications), with the digests its last verified run recorded once its files have settled.
versions=$(dirname "$latest")
mv "$latest" "$versions/v2"
mv "$work/published-v1" "$versions/v1"
serve() { ln -sfn "v$1" "$latest"; }
settle_at() {
  serve "$1"
  run_ours
  sleep 2.5
  run_ours
}
rm -rf "$install" "$home/share/Quorvin/temp"
cp -a "$work/install-v1" "$install"
results=()
for _ in 1 2; do
  settle_at 1
  serve 2
  results+=("ours $(measure "$work" "${ours[@]}")")
  settle_at 1
  serve 2
  results+=("reference $(measure "$work" env QUORVIN_WHOLE_ARCHIVE=1 "${ours[@]}")")
done
echo
echo "update from version 1 to 2 of a player's install, by ranges against the whole archive (target <= 0.1):"
printf '%s\n' "${results[@]}" | report "launcherctl start_download:" "the same, QUORVIN_WHOLE_ARCHIVE=1:" launcherctl 128 0.1

# Resume: the launcher's first download is killed once its archive file holds about half the archive; the
# reference continues a file cut at the same byte. A fresh install folder each round, so the whole archive is due.
interrupt_ours() {
  rm -rf "$install" "$home/share/Quorvin/temp"
  "${ours[@]}" > /dev/null 2>&1 &
  local pid=$! size=0
  while kill -0 "$pid" 2> /dev/null; do
    size=$(stat -c %s "$temp_archive" 2> /dev/null || echo 0)
    ((size >= archive_size / 2)) && break
    sleep 0.01
  done
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  sleep 0.5  # nginx logs the broken-off request once it notices; that line belongs to this interrupted run
  stat -c %s "$temp_archive" 2> /dev/null || echo 0
}
results=()
cut_at=0
for _ in 1 2; do
  cut_at=$(interrupt_ours)
  from=$(log_lines)
  results+=("ours $(measure "$work" "${ours[@]}")")
  ours_bytes=$(sent_since "$from")
  head -c "$cut_at" "$latest/client.zip" > "$work/resumed.zip"
  from=$(log_lines)
  results+=("reference $(measure "$work" curl -sS -C - -o "$work/resumed.zip" "$archive_url")")
  reference_bytes=$(sent_since "$from")
  cmp -s "$work/resumed.zip" "$latest/client.zip" || { echo "curl -C - produced another archive" >&2; exit 1; }
done
echo
echo "resume after the download was killed at byte $cut_at of $archive_size:"
printf '%s\n' "${results[@]}" | report "launcherctl start_download again:" "curl -C -:" launcherctl 128
echo "bytes sent by nginx: launcherctl $ours_bytes, curl -C - $reference_bytes;" \
  "ratio $(python3 -c "import sys; print(f'{int(sys.argv[1]) / max(int(sys.argv[2]), 1):.1f}')" "$ours_bytes" "$reference_bytes")"
