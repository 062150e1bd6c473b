#!/usr/bin/env bash
# A first install through an emulated link: the 1 GiB, 2,000-file client of first_install_bench.sh served by nginx
# on the loopback of a private network namespace whose traffic a token-bucket filter holds to LINK_RATE (default
# 400mbit). Prints each side's wall time against the archive's wire time at that rate (its bytes ÷ the rate):
# `launcherctl start_download` (target <= 1.05: unpacking and checking hide behind the transfer) and
# `curl -o archive.zip URL && bsdtar -xf archive.zip && md5sum -c` (which adds its unpacking and checking after
# the transfer), with `curl -o /dev/null URL`, the transfer alone, for what the link gives.
#
# Needs root or unprivileged user namespaces (`unshare -n`, or `unshare -rn`), and `tc` (iproute2).
# Usage: bench/link_speed_bench.sh [BUILD_DIR]   LINK_RATE=100mbit … picks another rate.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
rate=${LINK_RATE:-400mbit}

# Once: into a network namespace of its own, where only this benchmark's traffic meets the filter.
if [[ ${LINK_BENCH_INSIDE:-0} != 1 ]]; then
  command -v tc > /dev/null || {
    echo "tc (iproute2) is needed" >&2
    exit 1
  }
  namespace=(unshare -n)
  [[ $(id -u) == 0 ]] || namespace=(unshare -rn)
  exec env LINK_BENCH_INSIDE=1 "${namespace[@]}" bash "$0" "$build"
fi

ip link set lo up
# The burst holds one 64 KiB loopback packet and a little more; over a transfer of seconds it adds nothing.
tc qdisc add dev lo root tbf rate "$rate" burst 256kb latency 100ms
bits_per_second=$(tc -j qdisc show dev lo | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["options"]["rate"] * 8)')

# shellcheck source=bench/published_client.sh
source "$here/published_client.sh"
trap finish_bench EXIT
reference_dir=$bench_root/reference
archive_bytes=$(stat -c %s "$client_base/$archive_name")
wire=$(python3 -c "print(f'{$archive_bytes * 8 / $bits_per_second:.2f}')")
echo "link: $rate (tbf on the namespace's loopback); archive $((archive_bytes / 1024 / 1024)) MiB," \
  "wire time ${wire} s"

clean() { rm -rf "$launcher_home" "$reference_dir"; sync; }
ours=(env HOME="$launcher_home" XDG_DATA_HOME="$launcher_home/share" "$launcherctl" --config "$config" start_download)
reference=(bash -c 'mkdir -p "$1/tree" && curl -sS -o "$1/archive.zip" "$2" && bsdtar -xf "$1/archive.zip" -C "$1/tree" &&
                    cd "$1/tree" && md5sum -c --quiet "$3"' _ "$reference_dir" "$archive_url" "$md5_list")
# The transfer alone, as fast as this link carries it.
transfer=(curl -sS -o /dev/null "$archive_url")

# Two rounds each, alternating; the better time of each counts. The first also checks what ours installed.
results=()
for round in 1 2; do
  clean
  results+=("ours $(measure "$bench_root" "${ours[@]}")")
  if [[ $round == 1 ]]; then
    tail -n1 "$bench_root/last-run.out" | grep -q '"command":"start_download","ok"' || {
      tail -n3 "$bench_root/last-run.out" >&2
      echo "launcherctl start_download failed" >&2
      exit 1
    }
    (cd "$install_dir" && md5sum -c --quiet "$md5_list")
  fi
  clean
  results+=("reference $(measure "$bench_root" "${reference[@]}")")
  results+=("transfer $(measure "$bench_root" "${transfer[@]}")")
done
clean

printf '%s\n' "${results[@]}" > "$bench_root/results.txt"
python3 - "$wire" "$bench_root/results.txt" <<'PY'
import sys
wire = float(sys.argv[1])
best = {}
for line in open(sys.argv[2]):
    who, wall, cpu, rss = line.split()
    best[who] = min(best.get(who, float("inf")), float(wall))
ours, reference, transfer = best["ours"], best["reference"], best["transfer"]
print(f"{'curl -o /dev/null (transfer alone):':34} {transfer:7.2f} s wall  {transfer / wire:5.2f} x wire time")
print(f"{'launcherctl start_download:':34} {ours:7.2f} s wall  {ours / wire:5.2f} x wire time   target <= 1.05")
print(f"{'curl && bsdtar -xf && md5sum -c:':34} {reference:7.2f} s wall  {reference / wire:5.2f} x wire time")
print(f"{'ratio (ours / reference)':34} {ours / reference:7.2f} wall")
PY
