#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite.
#   --setup   first install the Debian packages the build and the tests need
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--setup" ]]; then
  bash scripts/setup.sh
fi
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_WERROR=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600

# The page: type check and lint, unit tests, then the real-browser tests in headless chromium.
npm --prefix web run lint
npm --prefix web test
npm --prefix web run test:e2e
