#!/usr/bin/env bash
# Sets up, builds and runs the launcher core with the headless driver against a demo CDN on 127.0.0.1 under a
# throw-away HOME: first install with progress, the installed files, a second start with nothing to do, the launch.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target launcherctl quorvin-publish

BUILD_DIR=$build bash scripts/demo.sh
