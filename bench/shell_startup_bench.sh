#!/usr/bin/env bash
# Times the desktop shell's start-up under a private Xvfb: spawn to the page's first message reaching the native side
# (first "bridge: #" line on standard error), and the resident memory of the launcher plus its WebKit processes once
# idle; the same two figures for an empty WebKitGTK window (bench/empty_webview), medians side by side with ratios.
#
# Usage: bench/shell_startup_bench.sh [BUILD_DIR] [RUNS]   (default: build, 5 runs; best configured as Release).
#        IDLE_SECONDS (default 5) is the wait after the first message before memory is read.
#        Each run gets a fresh throw-away HOME; the built-in CDN hosts do not resolve, so nothing leaves the machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
runs=${2:-5}
idle_seconds=${IDLE_SECONDS:-5}
first_message_timeout=60
launcher=${BENCH_LAUNCHER:-$build/src/app/quorvin-launcher}
empty=${BENCH_EMPTY_WEBVIEW:-$build/bench/empty_webview}

if [[ ! -x $launcher || ! -x $empty ]]; then
  cmake --build "$build" --target quorvin-launcher empty_webview
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/shell-startup-bench.XXXXXX")
xvfb_pid=
stamper_pid=
subject_pid=

finish() {
  [[ -n $subject_pid ]] && kill -KILL "$subject_pid" 2> /dev/null
  [[ -n $stamper_pid ]] && kill "$stamper_pid" 2> /dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null && wait "$xvfb_pid" 2> /dev/null
  rm -rf "$work"
}
trap finish EXIT

# Xvfb picks the first free display itself and writes its number to the descriptor given.
exec {display_fd}> "$work/display"
Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec {display_fd}>&-
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb_pid" 2> /dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not report a display" >&2; exit 1; }
display=:$(head -n1 "$work/display")

# The launcher's own process and every process below it.
process_tree() {
  local -a queue=("$1")
  local pid child
  while ((${#queue[@]})); do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -d /proc/$pid ]] || continue
    echo "$pid"
    for child in $(cat /proc/"$pid"/task/*/children 2> /dev/null); do queue+=("$child"); done
  done
}

# Prints "rss_total pss_total ui web network other cpu_ms" (memory in KiB) for the tree under the pid given; the CPU
# time is what the live processes used so far, a figure the machine's other load barely moves.
tree_usage() {
  local pid name rss pss ui=0 web=0 net=0 other=0 pss_total=0 ticks=0 stat
  local -a fields
  for pid in $(process_tree "$1"); do
    name=$(cat /proc/"$pid"/comm 2> /dev/null) || continue
    stat=$(cat /proc/"$pid"/stat 2> /dev/null) || continue
    # Fields after the parenthesised name: utime and stime are the 12th and 13th.
    read -r -a fields <<< "${stat##*) }"
    ticks=$((ticks + fields[11] + fields[12]))
    rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status 2> /dev/null)
    pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2> /dev/null)
    rss=${rss:-0}
    pss_total=$((pss_total + ${pss:-0}))
    if [[ $pid == "$1" ]]; then
      ui=$((ui + rss))
    elif [[ $name == WebKitWebProces* ]]; then
      web=$((web + rss))
    elif [[ $name == WebKitNetworkPr* ]]; then
      net=$((net + rss))
    else
      other=$((other + rss))
    fi
  done
  echo "$((ui + web + net + other)) $pss_total $ui $web $net $other $((ticks * 1000 / clock_ticks))"
}

# One start: prints "first_ms rss_kib pss_kib ui web network other cpu_ms first_message" for the program given.
measure_start() {
  local program=$1 run_dir=$work/run
  rm -rf "$run_dir"
  mkdir -p "$run_dir/home/share" "$run_dir/home/cache" "$run_dir/home/config" "$run_dir/runtime"
  chmod 700 "$run_dir/runtime"
  mkfifo "$run_dir/stderr.fifo"

  # Stamps each standard error line as it arrives; a sibling of the program, so its memory is not counted.
  bash -c 'while IFS= read -r line; do printf "%s %s\n" "$EPOCHREALTIME" "$line"; done' \
    < "$run_dir/stderr.fifo" > "$run_dir/stderr.log" &
  stamper_pid=$!

  local start=$EPOCHREALTIME
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u LAUNCHER_CONFIG_FILE -u LAUNCHER_UPDATE_ENDPOINT \
    DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LAUNCHER_BRIDGE_LOG=1 \
    HOME="$run_dir/home" XDG_DATA_HOME="$run_dir/home/share" XDG_CACHE_HOME="$run_dir/home/cache" \
    XDG_CONFIG_HOME="$run_dir/home/config" XDG_RUNTIME_DIR="$run_dir/runtime" \
    "$program" > /dev/null 2> "$run_dir/stderr.fifo" &
  subject_pid=$!

  local first= waited=0
  while [[ -z $first ]]; do
    first=$(grep -m1 ' bridge: #' "$run_dir/stderr.log" || true)
    [[ -n $first ]] && break
    if ! kill -0 "$subject_pid" 2> /dev/null || ((waited >= first_message_timeout * 20)); then
      echo "$(basename "$program"): no bridge message within ${first_message_timeout} s; its standard error:" >&2
      cat "$run_dir/stderr.log" >&2
      exit 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  sleep "$idle_seconds"

  local memory tree window
  memory=$(tree_usage "$subject_pid")
  tree=$(process_tree "$subject_pid")
  if [[ ${checked_window[$program]:-} != yes ]]; then
    window=$(DISPLAY=$display xdotool search --onlyvisible --pid "$subject_pid" 2> /dev/null | head -n1 || true)
    if [[ -n $window ]]; then
      echo "$(basename "$program"): window $(DISPLAY=$display xwininfo -id "$window" |
        awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'), processes:" \
        "$(for pid in $tree; do cat /proc/"$pid"/comm 2> /dev/null; done | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')" >&2
    else
      echo "$(basename "$program"): no visible window found" >&2
    fi
    checked_window[$program]=yes
  fi

  # The launcher has no handler for TERM; its WebKit processes leave when their connection to it closes.
  kill -TERM "$subject_pid"
  wait "$subject_pid" 2> /dev/null || true
  subject_pid=
  local left pid
  for _ in $(seq 50); do
    left=
    for pid in $tree; do [[ -d /proc/$pid ]] && left+=" $pid"; done
    [[ -z $left ]] && break
    sleep 0.1
  done
  if [[ -n $left ]]; then
    echo "$(basename "$program"): processes left after TERM:$left (killed)" >&2
    # shellcheck disable=SC2086
    kill -KILL $left 2> /dev/null || true
  fi
  wait "$stamper_pid" 2> /dev/null || true
  stamper_pid=

  local first_ms name
  first_ms=$(awk -v a="$start" -v b="${first%% *}" 'BEGIN {printf "%.1f", (b - a) * 1000}')
  name=$(sed -E 's/^[^ ]+ bridge: #[0-9]+ (invoke|call) ([^ ]+).*/\1 \2/; s/ /:/' <<< "$first")
  echo "$first_ms $memory $name"
}

median() {
  sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# column N of a results file, median
column_median() { awk -v c="$2" '{print $c}' "$1" | median; }

declare -A checked_window=()
clock_ticks=$(getconf CLK_TCK)
echo "display $display, $runs runs, memory read ${idle_seconds} s after the first message (plus one warm-up start each)"
measure_start "$launcher" > /dev/null
measure_start "$empty" > /dev/null
: > "$work/launcher.txt"
: > "$work/empty.txt"
for ((round = 1; round <= runs; round++)); do
  measure_start "$launcher" >> "$work/launcher.txt"
  measure_start "$empty" >> "$work/empty.txt"
  printf 'run %d: launcher %s ms %s KiB, empty %s ms %s KiB\n' "$round" \
    "$(tail -n1 "$work/launcher.txt" | cut -d' ' -f1)" "$(tail -n1 "$work/launcher.txt" | cut -d' ' -f2)" \
    "$(tail -n1 "$work/empty.txt" | cut -d' ' -f1)" "$(tail -n1 "$work/empty.txt" | cut -d' ' -f2)"
done

echo "first message: launcher $(cut -d' ' -f9 "$work/launcher.txt" | sort | uniq -c | awk '{printf "%s%s (%sx)", sep, $2, $1; sep=", "}')"
echo
printf '%-34s %12s %12s %8s\n' "median" "launcher" "empty" "ratio"
row() {
  local label=$1 column=$2 unit=$3 ours theirs
  ours=$(column_median "$work/launcher.txt" "$column")
  theirs=$(column_median "$work/empty.txt" "$column")
  awk -v l="$label" -v o="$ours" -v t="$theirs" -v u="$unit" 'BEGIN {
    if (u == "MiB") { o /= 1024; t /= 1024 }
    if (u == "s") { o /= 1000; t /= 1000 }
    printf "%-34s %8.1f %-3s %8.1f %-3s %8s\n", l, o, u, t, u, (t > 0 ? sprintf("%.2f", o / t) : "-") }'
}
row "spawn -> first native message" 1 ms
row "RSS, all processes (idle)" 2 MiB
row "  PSS, all processes (idle)" 3 MiB
row "  RSS UI process" 4 MiB
row "  RSS WebKitWebProcess" 5 MiB
row "  RSS WebKitNetworkProcess" 6 MiB
row "  RSS other descendants" 7 MiB
row "CPU time, all processes (to idle)" 8 s
