#!/usr/bin/env bash
# Measures the download speed limit: a first install by `launcherctl --limit-rate 5 start_download` of a 128 MiB
# client that does not compress (so the archive is as large and takes about 27 s at 5 MB/s), served by nginx on
# 127.0.0.1. The average speed over 20 s of the archive's download, read from the progress events (bytes received
# and when each event arrived) from 2 s into the download on, is printed with its ratio to the limit (target 0.90 to
# 1.10); the install is then checked file by file.
#
# Usage: bench/limit_rate_bench.sh [BUILD_DIR]   (default: build). LIMIT_MBPS (default 5) and WINDOW_SECONDS
#        (default 20) change the limit and the window; KEEP_WORK=1 keeps bench/work/limit-bench.
# Run it on a quiet machine: the limit holds the download back, but a busy CPU can hold it back further.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
limit=${LIMIT_MBPS:-5}
window=${WINDOW_SECONDS:-20}
bench_root=$repo/bench/work/limit-bench
cdn=$bench_root/cdn
client_base=$cdn/quorvin/client/linux/latest
config=$bench_root/launcher-config.json
launcher_home=$bench_root/home
md5_list=$bench_root/md5sums.txt
launcherctl=${BENCH_LAUNCHERCTL:-$build/tools/launcherctl/launcherctl}
publish=${BENCH_PUBLISH:-$build/tools/publisher/quorvin-publish}

if [[ ! -x $launcherctl || ! -x $publish ]]; then
  cmake --build "$build" --target launcherctl quorvin-publish
fi
mkdir -p "$bench_root"

# 200 incompressible files making 128 MiB, generated and published once.
if [[ ! -f $client_base/manifest.json ]]; then
  tree=$bench_root/tree
  rm -rf "$tree" "$cdn"
  mkdir -p "$tree"
  python3 "$repo/bench/make_tree.py" "$tree" --seed 20261218 --total-mib 128 --large 32,16,16 --random-kib 64 \
    --files 200
  "$publish" client "$tree" "$client_base" --version 1 > /dev/null
  rm -rf "$tree"
fi
python3 - "$client_base/manifest.json" "$md5_list" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1]))
with open(sys.argv[2], "w") as out:
    for path, entry in sorted(manifest["files"].items()):
        out.write(f"{entry['hash']}  {path}\n")
PY

# shellcheck source=scripts/cdn_server.sh
source "$repo/scripts/cdn_server.sh"
finish() {
  stop_cdn_server
  if [[ ${KEEP_WORK:-0} != 1 ]]; then
    rm -rf "$bench_root"
    rmdir "$repo/bench/work" 2> /dev/null || true
  fi
}
trap finish EXIT
CDN_SERVER=${CDN_SERVER:-nginx} start_cdn_server "$cdn" "$bench_root/server"
echo "CDN server: $CDN_SERVER_NAME at $CDN_BASE"

# The built-in configuration with the client CDN on the loopback server and no HD map CDN.
python3 - "$repo/launcher-config.json" "$config" "$CDN_BASE" <<'PY'
import json, sys
source, target, base = sys.argv[1:]
config = json.load(open(source))
config["S3_CDN_URL"] = {key: f"{base}/quorvin/client/{key}/latest" for key in config["S3_CDN_URL"]}
config.pop("HDMAP_CDN_URL", None)
json.dump(config, open(target, "w"), indent=2)
PY

rm -rf "$launcher_home"
archive_bytes=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["archive"]["size"])' \
  "$client_base/manifest.json")
echo "archive: $archive_bytes bytes; limit $limit MB/s (1 MB = 1,000,000 bytes); window $window s"

# Each line of launcherctl's output is stamped when it arrives (it writes every line at once).
env HOME="$launcher_home" XDG_DATA_HOME="$launcher_home/share" "$launcherctl" --json --config "$config" \
  --limit-rate "$limit" start_download |
  python3 -u -c '
import json, sys, time
limit_mbps, window = float(sys.argv[1]), float(sys.argv[2])
samples = []  # (arrival, bytes received) of the client phase while its archive arrives
answer = None
for line in sys.stdin:
    now = time.monotonic()
    message = json.loads(line)
    if message.get("event") == "download-progress":
        payload = message["payload"]
        if payload.get("phase", "client") == "client" and payload["received"] > 0:
            samples.append((now, payload["received"]))
    elif "command" in message:
        answer = message
if not answer or "ok" not in answer:
    sys.exit(f"start_download failed: {answer}")
if not samples:
    sys.exit("no progress events with bytes")
# The window starts 2 s into the download: lines that arrive while this reader is still starting are stamped
# late, all at once, which would shorten the window and overstate the speed.
first_time = samples[0][0]
start_time, start_bytes = next((s for s in samples if s[0] - first_time >= 2), samples[-1])
end = next((s for s in samples if s[0] - start_time >= window), None)
if end is None:
    sys.exit(f"the download lasted less than {window} s; raise the client size or lower the limit")
seconds = end[0] - start_time
average = (end[1] - start_bytes) / seconds / 1e6
ratio = average / limit_mbps
whole = (samples[-1][1] - samples[0][1]) / (samples[-1][0] - first_time) / 1e6
print(f"average over {seconds:.1f} s: {average:.3f} MB/s")
print(f"from the first to the last progress event ({samples[-1][0] - first_time:.1f} s): {whole:.3f} MB/s")
held = 0.9 <= ratio <= 1.1
verdict = "ok" if held else "MISSED"
print(f"ratio to {limit_mbps:g} MB/s: {ratio:.3f} (target 0.90 to 1.10): {verdict}")
sys.exit(0 if held else 1)
' "$limit" "$window"

(cd "$launcher_home/share/Quorvin/orvik" && md5sum -c --quiet "$md5_list")
echo "content: every file matches the manifest"
