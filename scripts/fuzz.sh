#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with Clang 19 (ASan+UBSan, in build-fuzz/) and runs them:
#   --replay        every target runs each input of its committed corpus once (the test run does this)
#   --fuzz SECONDS  every target fuzzes for SECONDS, starting from its corpus (CI does this); new inputs go to
#                   build-fuzz/found/<target>/, crashes to build-fuzz/crashes/; the committed corpus is not changed
# Expects the packages of scripts/setup.sh and a built page (npm --prefix web run build).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:---replay}
seconds=${2:-60}
case "$mode" in
  --replay) ;;
  --fuzz) [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --fuzz takes a number of seconds" >&2; exit 2; } ;;
  *) echo "usage: fuzz.sh [--replay | --fuzz SECONDS]" >&2; exit 2 ;;
esac

build=${FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 -DLAUNCHER_FUZZ=ON -DLAUNCHER_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target launcher_fuzzers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
targets=(zip_extract deflate64 json_models update_feed bridge_message semantic_version config_otml chunk_index
  multipart_ranges http_range resume_record digest_record zip_directory block_group)
for target in "${targets[@]}"; do
  fuzzer="$build/fuzz/${target}_fuzzer"
  corpus="fuzz/corpus/$target"
  if [[ "$mode" == --replay ]]; then
    "$fuzzer" -runs=0 "$corpus" 2>"$build/$target.replay.log" || { cat "$build/$target.replay.log" >&2; exit 1; }
    echo "fuzz: $target replayed $(find "$corpus" -type f | wc -l) inputs"
  else
    mkdir -p "$build/found/$target" "$build/crashes"
    "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$target-" "$build/found/$target" "$corpus" 2>"$build/$target.fuzz.log" ||
      { tail -n 60 "$build/$target.fuzz.log" >&2; exit 1; }
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/$target.fuzz.log" | tail -n 1 || true)
    runs=$(grep -E '^stat::number_of_executed_units' "$build/$target.fuzz.log" | awk '{print $2}')
    echo "fuzz: $target ${seconds}s: ${runs:-?} executions; ${done_line:-no summary}"
  fi
done
