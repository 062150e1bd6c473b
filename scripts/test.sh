#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite: the native tests (CTest, including the
# real window under Xvfb), the Debian packages built from the same tree and checked (validators, lintian, and as
# root installed, started, used and purged), every fuzz target over its committed corpus, and the page's lint,
# unit and browser tests.
#   --setup   first install the Debian and npm packages the build and the tests need
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--setup" ]]; then
  bash scripts/setup.sh
fi
build=${BUILD_DIR:-build}

# The page first: its build output is embedded in the launcher.
npm --prefix web run build

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_WERROR=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600

# The packages reuse this build tree: only the one file that reads the self-update setting is compiled again.
BUILD_DIR=$build bash scripts/package.sh
if compgen -G "dist/quorvin-launcher_*.deb" >/dev/null; then
  bash scripts/package_check.sh
fi

bash scripts/fuzz.sh --replay

npm --prefix web run lint
npm --prefix web test
npm --prefix web run test:e2e
