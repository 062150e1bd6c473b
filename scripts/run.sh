#!/usr/bin/env bash
# Sets up, builds and runs the launcher against a demo CDN on 127.0.0.1 (a generated client and HD map), so the
# whole flow shows with no network: check, download with progress, HD map, Play. The install goes to a throw-away
# data folder, never to your own.
# With a display the launcher window opens; without one (or with --headless) the headless driver runs the same
# commands and prints their events and answers.
set -euo pipefail
cd "$(dirname "$0")/.."
headless=0
[[ "${1:-}" == "--headless" || -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && headless=1

bash scripts/setup.sh
build=${BUILD_DIR:-build-run}
npm --prefix web run build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_BUILD_TESTS=OFF \
  -DLAUNCHER_ALLOW_CONFIG_OVERRIDE=ON >/dev/null
cmake --build "$build" --target launcherctl quorvin-publish quorvin-launcher

if ((headless)); then
  echo "No display: running the headless demo (launcherctl)."
  BUILD_DIR=$build exec bash scripts/demo.sh
fi

data=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-run.XXXXXX")
cdn_log="$data/cdn.log"
coproc CDN { BUILD_DIR=$build exec bash scripts/demo.sh --serve-only 2>"$cdn_log"; }
cdn_pid=$CDN_PID
trap 'kill "$cdn_pid" 2>/dev/null; wait "$cdn_pid" 2>/dev/null; rm -rf "$data"' EXIT
read -r config <&"${CDN[0]}" || { cat "$cdn_log" >&2; exit 1; }
echo "Demo CDN configuration: $config"
echo "Client installs into $data/Quorvin/orvik"
LAUNCHER_CONFIG_FILE=$config XDG_DATA_HOME=$data "$build/src/app/quorvin-launcher"
