#!/usr/bin/env bash
# Sets up, builds and runs the launcher against a demo CDN on 127.0.0.1 (a generated client and HD map), so the
# whole flow shows with no network: check, download with progress, HD map, Play. The install goes to a throw-away
# data folder, never to your own.
# With a display the launcher window opens; without one (or with --headless) the headless driver runs the same
# commands and prints their events and answers.
set -euo pipefail
cd "$(dirname "$0")/.."
headless=0
demo_options=()
for argument in "$@"; do
  case $argument in
    --headless) headless=1 ;;
    --python-cdn) demo_options+=(--python-cdn) ;;  # the demo CDN is nginx unless asked otherwise
    *) echo "usage: bash scripts/run.sh [--headless] [--python-cdn]" >&2; exit 2 ;;
  esac
done
[[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && headless=1

bash scripts/setup.sh
# The same build folder and options as the test command, so whichever runs second reuses what the first built;
# the demo build also honours LAUNCHER_CONFIG_FILE (one source file differs).
build=${BUILD_DIR:-build}
page_sources=(web/src web/shell web/index.html web/package.json web/package-lock.json web/vite.config.ts)
if [[ ! -f web/dist/index.html ]] || [[ -n $(find "${page_sources[@]}" -newer web/dist/index.html 2>/dev/null | head -n1) ]]; then
  npm --prefix web run build
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_WERROR=ON \
  -DLAUNCHER_ALLOW_CONFIG_OVERRIDE=ON >/dev/null
cmake --build "$build" --target launcherctl quorvin-publish quorvin-launcher

if ((headless)); then
  echo "No display: running the headless demo (launcherctl)."
  BUILD_DIR=$build exec bash scripts/demo.sh "${demo_options[@]}"
fi

data=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-run.XXXXXX")
cdn_pid=
# Runs on every way out. Nothing in it may stop early under `set -e`: the CDN's `wait` reports the signal that
# ended it, so every step tolerates failure and the folder always goes.
cleanup() {
  set +e
  [[ -n $cdn_pid ]] && kill "$cdn_pid" 2>/dev/null && wait "$cdn_pid" 2>/dev/null
  rm -rf "$data"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cdn_log="$data/cdn.log"
coproc CDN { BUILD_DIR=$build exec bash scripts/demo.sh "${demo_options[@]}" --serve-only 2>"$cdn_log"; }
cdn_pid=$CDN_PID
read -r config <&"${CDN[0]}" || { cat "$cdn_log" >&2; exit 1; }
echo "Demo CDN configuration: $config"
grep -E "^demo: (CDN server|nginx is not installed)" "$cdn_log" || true
echo "Client installs into $data/Quorvin/orvik"
# Play keeps the window open here (the player's setting "close on launch" starts off), so starting the demo
# game does not end this script and take its folder away.
mkdir -p "$data/com.quorvin.launcher"
echo '{"closeOnLaunch": false}' > "$data/com.quorvin.launcher/settings.json"
# Every file of the run stays in the throw-away folder: data, WebKit's cache and state, any configuration.
LAUNCHER_CONFIG_FILE=$config XDG_DATA_HOME=$data XDG_CACHE_HOME=$data/cache XDG_CONFIG_HOME=$data/config \
  XDG_STATE_HOME=$data/state "$build/src/app/quorvin-launcher"
