#!/usr/bin/env bash
# Demo of the whole update flow with no network: a generated client and HD map, published with quorvin-publish
# and signed with a throw-away minisign key, served from 127.0.0.1, then installed, listed and launched by
# launcherctl under a throw-away HOME whose launcher configuration trusts that key ("CONTENT_PUBLIC_KEYS").
#
# Usage: scripts/demo.sh [--python-cdn]               run the demo and clean up
#        scripts/demo.sh [--python-cdn] --serve-only  start the demo CDN only; prints the launcher config file's
#                                      path as the first line on standard output, serves until killed, then cleans up
# The demo CDN is nginx (scripts/cdn_server.sh) when it is installed; --python-cdn, or nginx missing, serves with
# Python's http.server instead. A line says which one runs.
# Environment: BUILD_DIR (default build; configured and built when needed), DEMO_PROGRAMS (a folder holding
# launcherctl and quorvin-publish to use instead of building them, such as /usr/bin of the installed packages),
# DEMO_WORK (a folder to use instead of a fresh temporary one; it is left in place), DEMO_SECONDS (serve-only: the
# client download is paced to last about this long, 10 by default, so the window shows its progress; 0 serves at
# full speed).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
[[ $build = /* ]] || build=$repo/$build
serve_only=0
for argument in "$@"; do
  case $argument in
    --serve-only) serve_only=1 ;;
    --python-cdn) export CDN_SERVER=python ;;
    *) echo "usage: scripts/demo.sh [--python-cdn] [--serve-only]" >&2; exit 2 ;;
  esac
done

# In serve-only mode standard output carries nothing but the config path.
say() { if ((serve_only)); then echo "demo: $*" >&2; else echo "demo: $*"; fi; }

if [[ -n ${DEMO_PROGRAMS:-} ]]; then
  launcherctl=$DEMO_PROGRAMS/launcherctl
  publish=$DEMO_PROGRAMS/quorvin-publish
else
  if [[ ! -f $build/build.ninja && ! -f $build/Makefile ]]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_BUILD_TESTS=OFF >&2
  fi
  cmake --build "$build" --target launcherctl quorvin-publish >&2
  launcherctl=$build/tools/launcherctl/launcherctl
  publish=$build/tools/publisher/quorvin-publish
fi

if [[ -n ${DEMO_WORK:-} ]]; then
  work=$DEMO_WORK
  keep_work=1
  rm -rf "$work/client" "$work/hdmap" "$work/cdn" "$work/home" "$work/content.pub" "$work/content.sec"
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-demo.XXXXXX")
  keep_work=0
fi
# shellcheck source=scripts/cdn_server.sh
source "$repo/scripts/cdn_server.sh"
cleanup() {
  stop_cdn_server
  ((keep_work)) || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The client: "orvik" stands in for the game (it writes one line and waits a little), data files of mixed sizes,
# and a link to a folder as real clients have. The HD map: two map files.
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(7)
def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, mode)
client = os.path.join(work, "client")
write(os.path.join(client, "orvik"),
      b'#!/bin/sh\n'
      b'# Stand-in for the game client: says it started, then plays for three seconds.\n'
      b'echo "orvik demo client started (pid $$)" | tee -a "$HOME/orvik-demo.log"\n'
      b'sleep 3\n', 0o755)
write(os.path.join(client, "init.lua"), b"-- demo client start-up script\nprint('hello')\n" * 20)
write(os.path.join(client, "data/things/1098/things.dat"), rng.randbytes(1536 * 1024))
write(os.path.join(client, "data/things/1098/sprites.spr"), b"sprite sheet row\n" * 40000)
for i in range(12):
    write(os.path.join(client, f"modules/game_{i:02}/module.lua"), (f"-- module {i}\n" * (50 + i * 30)).encode())
os.symlink("things/1098", os.path.join(client, "data/current"))
hdmap = os.path.join(work, "hdmap")
write(os.path.join(hdmap, "world.otbm"), rng.randbytes(384 * 1024))
write(os.path.join(hdmap, "minimap.otmm"), b"minimap tile\n" * 8000)
PY

# The content key: made for this run only (no password, -W), it signs the client manifest and the HD map's
# latest.json, and the demo configuration trusts its public half. Without minisign the demo publishes unsigned.
client_signing=()
hdmap_signing=()
content_key=
if command -v minisign > /dev/null; then
  minisign -G -W -f -p "$work/content.pub" -s "$work/content.sec" > /dev/null
  hdmap_signing=(--secret-key "$work/content.sec")
  client_signing=("${hdmap_signing[@]}" --platform linux)
  # The key line: the second line of the public-key file.
  content_key=$(sed -n 2p "$work/content.pub")
  say "content signing on: a throw-away minisign key signs the publication"
else
  say "minisign is not installed (bash scripts/setup.sh installs it): publishing unsigned"
fi
"$publish" client "$work/client" "$work/cdn/quorvin/client/linux/latest" --archive-name orvik-client.zip \
  "${client_signing[@]}" >&2
"$publish" hdmap "$work/hdmap" "$work/cdn/quorvin/hdmap" --rev demo-1 "${hdmap_signing[@]}" >&2

# The news the page shows, served beside the files as the news address would serve it.
mkdir -p "$work/cdn/launcher"
cat > "$work/cdn/launcher/news.php" <<'JSON'
[
  {"type": "update", "title": "Demo client published: watch it download, then press Play", "date": "2026-12-17",
   "link": "https://www.quorvin.example/news/demo-client"},
  {"type": "event", "title": "The HD map arrives after the client, file by file", "date": "2026-12-16",
   "link": "https://www.quorvin.example/news/hd-map"},
  {"type": "news", "title": "Everything here is served from your own machine (127.0.0.1)", "date": "2026-12-15",
   "link": "https://www.quorvin.example/news/local-demo"}
]
JSON

# The demo CDN: a static server on 127.0.0.1 on a port the system picks. For the window, its responses are paced
# so that the client's download takes about DEMO_SECONDS.
if ((serve_only)) && [[ -z ${CDN_RATE:-} && ${CDN_SERVER:-} != python ]] && ((${DEMO_SECONDS:-10} > 0)) &&
  cdn_nginx_binary > /dev/null; then
  archive_bytes=$(stat -c %s "$work/cdn/quorvin/client/linux/latest/orvik-client.zip")
  export CDN_RATE=$((archive_bytes / ${DEMO_SECONDS:-10} + 1))
fi
start_cdn_server "$work/cdn" "$work/server"
base=$CDN_BASE
if [[ ${CDN_SERVER:-} != python ]] && ! cdn_nginx_binary > /dev/null; then
  say "nginx is not installed (bash scripts/setup.sh installs it): falling back to Python's http.server"
fi
say "CDN server: $CDN_SERVER_NAME at $base${CDN_RATE:+, paced to $CDN_RATE bytes/s}"

# The launcher configuration with both CDN addresses on the demo server, trusting the demo's content key.
config=$work/launcher-config.json
python3 - "$repo/launcher-config.json" "$config" "$base" "$content_key" <<'PY'
import json, sys
source, target, base, content_key = sys.argv[1:]
with open(source) as f:
    config = json.load(f)
config["S3_CDN_URL"] = {key: f"{base}/quorvin/client/{key}/latest" for key in config["S3_CDN_URL"]}
config["HDMAP_CDN_URL"] = f"{base}/quorvin/hdmap"
config["API_URL"] = base
if content_key:
    config["CONTENT_PUBLIC_KEYS"] = [content_key]
with open(target, "w") as f:
    json.dump(config, f, indent=2)
PY

if ((serve_only)); then
  say "serving $work/cdn at $base (stop with Ctrl-C or kill $$)"
  echo "$config"
  wait "$CDN_SERVER_PID"
  exit 0
fi

home=$work/home
mkdir -p "$home"
say "CDN at $base, HOME=$home"
say "install folder: $home/.local/share/Quorvin/orvik"
echo
say "first start: nothing installed, so the archive is fetched (client progress), then the HD map (hdmap progress);"
say "then the installed files, the staged-update question, a second start that has nothing to do, and the launch"
set +e
HOME=$home XDG_DATA_HOME=$home/.local/share "$launcherctl" --config "$config" --batch <<'COMMANDS' | tee "$work/batch.log"
start_download
read_client_files
has_staged_update
start_download
start_game {"clientName":"OpenGL"}
COMMANDS
status=${PIPESTATUS[0]}
set -e
echo

if grep -q '"error":"unknown command' "$work/batch.log"; then
  say "this build does not have every command yet (see the unknown-command answers above)"
fi
install=$home/.local/share/Quorvin/orvik
if grep -q '"command":"start_game","ok"' "$work/batch.log"; then
  # The stand-in client runs on its own; its line shows the launch reached it.
  for _ in $(seq 50); do
    [[ -s $home/orvik-demo.log ]] && break
    sleep 0.1
  done
  [[ -s $home/orvik-demo.log ]] && say "the client wrote: $(head -n1 "$home/orvik-demo.log")"
fi
if [[ -f $install/data/hdmap/atlas.json ]]; then
  say "HD map marker: $(cat "$install/data/hdmap/atlas.json")"
fi
say "launcherctl exit status $status"
exit "$status"
