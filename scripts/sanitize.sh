#!/usr/bin/env bash
# Builds the launcher with sanitizers and runs the native tests under them:
#   address,undefined over every test except the real window (WebKit's own allocations are not ours to judge),
#   thread over the suites that share state between threads.
# Expects the packages of scripts/setup.sh and a built page (npm --prefix web run build).
set -euo pipefail
cd "$(dirname "$0")/.."

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_WERROR=ON \
  -DLAUNCHER_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j2 --timeout 900 -E 'LauncherWindow'

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_WERROR=ON -DLAUNCHER_SANITIZE=thread
cmake --build build-tsan
ctest --test-dir build-tsan --output-on-failure -j2 --timeout 900 \
  -R 'CommandRouter|HttpClient|LocalInventory|DownloadCommands|StagedUpdateSlot|TaskPool|DownloadRun|ExtractArchive|BackgroundMd5|FileDigestQueue|ArrivingZip|StreamedInstall|ParallelRanges|ChunkedUpdate|StagedChunkedUpdate|LimitedDownload|TransferRateLimit|ContentCutter|LateRelease'
