#!/usr/bin/env bash
# What the open window costs while it downloads: a first install of a 400 MB client served from 127.0.0.1 at
# 40 MB/s (nginx's limit_rate), once in the real window under a private Xvfb and once by `launcherctl
# start_download`. Prints the CPU each used over its download as a share of one core: the web process
# (WebKitWebProcess), the launcher process, and the driver beside them. Targets: web process < 10 %, launcher
# < 25 % of a core.
#
# Usage: bench/window_cpu_bench.sh [BUILD_DIR]   (default: build; it must honour LAUNCHER_CONFIG_FILE, so it is
#        configured with -DLAUNCHER_ALLOW_CONFIG_OVERRIDE=ON, as scripts/run.sh does).
# BENCH_RATE (bytes a second, default 40000000) and BENCH_MB (client size in MB, default 400) change the run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=$(cd "${1:-$repo/build}" && pwd)
rate=${BENCH_RATE:-40000000}
size_mb=${BENCH_MB:-400}
launcher=$build/src/app/quorvin-launcher
launcherctl=$build/tools/launcherctl/launcherctl
publish=$build/tools/publisher/quorvin-publish
for program in "$launcher" "$launcherctl" "$publish"; do
  [[ -x $program ]] || { echo "missing $program: build it first" >&2; exit 1; }
done
for tool in Xvfb /usr/sbin/nginx; do
  command -v "$tool" > /dev/null || { echo "$tool is needed (bash scripts/setup.sh installs it)" >&2; exit 1; }
done
if ! grep -q '^LAUNCHER_ALLOW_CONFIG_OVERRIDE:BOOL=ON' "$build/CMakeCache.txt" 2> /dev/null; then
  echo "$build does not honour LAUNCHER_CONFIG_FILE: configure it with -DLAUNCHER_ALLOW_CONFIG_OVERRIDE=ON" >&2
  exit 1
fi

work=$repo/bench/work/window-cpu
mkdir -p "$work"
xvfb_pid=
launcher_pid=
cleanup() {
  [[ -n $launcher_pid ]] && kill "$launcher_pid" 2> /dev/null && wait "$launcher_pid" 2> /dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null && wait "$xvfb_pid" 2> /dev/null
  stop_cdn_server
  rm -rf "$work/home" "$work/server"
}
trap cleanup EXIT

# The client: incompressible files of a few sizes, published once and reused.
client_base=$work/cdn/quorvin/client/linux/latest
if [[ ! -f $client_base/manifest.json || $(cat "$work/size" 2> /dev/null) != "$size_mb" ]]; then
  rm -rf "$work/tree" "$work/cdn"
  python3 - "$work/tree" "$size_mb" << 'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) * 1_000_000
rng = random.Random(40)
os.makedirs(os.path.join(root, "data"), exist_ok=True)
with open(os.path.join(root, "orvik"), "w") as out:
    out.write("#!/bin/sh\nsleep 1\n")
written, index = 0, 0
while written < total:
    size = min(total - written, rng.choice([64_000, 900_000, 8_000_000, 40_000_000]))
    with open(os.path.join(root, "data", f"part_{index:04}.bin"), "wb") as out:
        out.write(rng.randbytes(size))
    written += size
    index += 1
PY
  "$publish" client "$work/tree" "$client_base" --archive-name client.zip > /dev/null
  rm -rf "$work/tree"
  echo "$size_mb" > "$work/size"
fi
archive_bytes=$(stat -c %s "$client_base/client.zip")

# shellcheck source=scripts/cdn_server.sh
source "$repo/scripts/cdn_server.sh"
CDN_SERVER=nginx CDN_RATE=$rate start_cdn_server "$work/cdn" "$work/server"
config=$work/launcher-config.json
python3 - "$repo/launcher-config.json" "$config" "$CDN_BASE" << 'PY'
import json, sys
source, target, base = sys.argv[1:]
with open(source) as f:
    config = json.load(f)
config["S3_CDN_URL"] = {key: f"{base}/quorvin/client/{key}/latest" for key in config["S3_CDN_URL"]}
config["HDMAP_CDN_URL"] = f"{base}/quorvin/hdmap"
config["API_URL"] = base
with open(target, "w") as f:
    json.dump(config, f)
PY
echo "client: archive $((archive_bytes / 1000000)) MB served at $((rate / 1000000)) MB/s from $CDN_BASE"

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) a process has used so far, from /proc/PID/stat.
cpu_of() {
  awk -v ticks="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / ticks }' "/proc/$1/stat"
}
now() { date +%s.%N; }

# The window: a fresh home, the page starts the download by itself; the bridge log tells when it begins and ends.
rm -rf "$work/home"
mkdir -p "$work/home"
rm -f "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$work/display" 2> /dev/null &
xvfb_pid=$!
for _ in $(seq 300); do
  [[ -s $work/display ]] && break
  sleep 0.1
done
display_number=$(head -n1 "$work/display")
[[ -n $display_number ]] || { echo "Xvfb did not start" >&2; exit 1; }
log=$work/window.log
DISPLAY=:$display_number HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_RUNTIME_DIR=$work/home \
  LAUNCHER_CONFIG_FILE=$config LAUNCHER_BRIDGE_LOG=1 NO_AT_BRIDGE=1 "$launcher" 2> "$log" &
launcher_pid=$!

wait_for() { # TEXT SECONDS
  local deadline=$((SECONDS + $2))
  until grep -q "$1" "$log"; do
    ((SECONDS < deadline)) || { echo "no '$1' within $2 s" >&2; tail -n 20 "$log" >&2; exit 1; }
    sleep 0.05
  done
}
wait_for "invoke start_download" 120
# The launcher's web process: a WebKitWebProcess whose ancestors include the launcher (a sandbox may sit between).
descends_from_launcher() {
  local pid=$1
  while ((pid > 1)); do
    ((pid == launcher_pid)) && return 0
    pid=$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$pid/stat" 2> /dev/null) || return 1
  done
  return 1
}
web_pid=
for _ in $(seq 100); do
  for candidate in $(pgrep -f WebKitWebProcess || true); do
    descends_from_launcher "$candidate" && web_pid=$candidate && break
  done
  [[ -n $web_pid ]] && break
  sleep 0.1
done
[[ -n $web_pid ]] || { echo "no WebKitWebProcess under the launcher" >&2; exit 1; }
start=$(now)
launcher_start=$(cpu_of "$launcher_pid")
web_start=$(cpu_of "$web_pid")
wait_for "start_download ok" 600
end=$(now)
launcher_end=$(cpu_of "$launcher_pid")
web_end=$(cpu_of "$web_pid")
# Then the window at rest, ready to play: nothing should move.
sleep 1
idle_start=$(now)
idle_web_start=$(cpu_of "$web_pid")
idle_launcher_start=$(cpu_of "$launcher_pid")
sleep "${BENCH_IDLE_SECONDS:-5}"
idle_end=$(now)
idle_web=$(python3 -c "import sys; a, b, t0, t1 = map(float, sys.argv[1:]); print(f'{100 * (b - a) / (t1 - t0):.1f}')" \
  "$idle_web_start" "$(cpu_of "$web_pid")" "$idle_start" "$idle_end")
idle_launcher=$(python3 -c "import sys; a, b, t0, t1 = map(float, sys.argv[1:]); print(f'{100 * (b - a) / (t1 - t0):.1f}')" \
  "$idle_launcher_start" "$(cpu_of "$launcher_pid")" "$idle_start" "$idle_end")
kill "$launcher_pid"
wait "$launcher_pid" 2> /dev/null || true
launcher_pid=

# The driver: the same first install.
rm -rf "$work/home"
mkdir -p "$work/home"
/usr/bin/time -f '%e %U %S' -o "$work/driver-time.txt" env HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
  "$launcherctl" --config "$config" start_download > "$work/driver.out" 2> "$work/driver.err"
tail -n1 "$work/driver.out" | grep -q '"command":"start_download","ok"' || { tail -n 3 "$work/driver.out" >&2; exit 1; }

python3 - "$start" "$end" "$launcher_start" "$launcher_end" "$web_start" "$web_end" "$work/driver-time.txt" \
  "$archive_bytes" << 'PY'
import sys
start, end, l0, l1, w0, w1 = map(float, sys.argv[1:7])
driver_wall, driver_user, driver_system = map(float, open(sys.argv[7]).read().split())
size = int(sys.argv[8])
wall = end - start
launcher = 100 * (l1 - l0) / wall
web = 100 * (w1 - w0) / wall
driver = 100 * (driver_user + driver_system) / driver_wall
print(f"window download: {wall:.1f} s ({size / wall / 1e6:.1f} MB/s); driver download: {driver_wall:.1f} s ({size / driver_wall / 1e6:.1f} MB/s)")
print(f"web process (WebKitWebProcess): {web:5.1f} % of a core   target < 10 %  {'ok' if web < 10 else 'MISSED'}")
print(f"launcher process:               {launcher:5.1f} % of a core   target < 25 %  {'ok' if launcher < 25 else 'MISSED'}")
print(f"launcherctl (the driver):       {driver:5.1f} % of a core")
print(f"window in all / driver: {(web + launcher) / driver:.2f}x")
PY
echo "at rest after the download: web process $idle_web %, launcher $idle_launcher % of a core"
