#!/usr/bin/env bash
# Times a launch with nothing to do, `launcherctl start_download` on an install that already matches the manifest
# (manifest fetch, inventory, up-to-date answer), against `xargs -P2 md5sum` over the same 1 GiB, 2,000 files;
# reports the wall-time ratio (target <= 0.5) and launcherctl's peak RSS (target < 128 MiB). Twice: as players
# launch, reading only the files whose status changed since the digests the last verified run recorded; and
# with that record removed before each launch, so every installed file is read and digested.
#
# Usage: bench/launch_noop_bench.sh [BUILD_DIR]   (default: build, best configured as Release). Reuses the
#        install that `KEEP_WORK=1 bench/first_install_bench.sh` leaves; otherwise installs first (not timed).
#        KEEP_WORK=1 keeps bench/work/client-bench.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
# shellcheck source=bench/published_client.sh
source "$here/published_client.sh"
trap finish_bench EXIT

ours=(env HOME="$launcher_home" XDG_DATA_HOME="$launcher_home/share" "$launcherctl" --config "$config" start_download)
reference=(bash -c 'cd "$1" && find . -type f -print0 | xargs -0 -P2 md5sum > /dev/null' _ "$install_dir")

if ! (cd "$install_dir" 2> /dev/null && md5sum -c --quiet "$md5_list" 2> /dev/null); then
  rm -rf "$launcher_home"
  "${ours[@]}" > /dev/null
  (cd "$install_dir" && md5sum -c --quiet "$md5_list")
fi
echo "install: $(wc -l < "$md5_list") files matching the manifest in $install_dir"

# Warm the page cache, and make sure the launch really has nothing to do: one progress event with total 0.
"${ours[@]}" > "$bench_root/events.txt"
if ! grep -q '"total":0' "$bench_root/events.txt" || grep -q '"total":[1-9]' "$bench_root/events.txt"; then
  cat "$bench_root/events.txt" >&2
  echo "the launch was not a no-op" >&2
  exit 1
fi
"${reference[@]}"

digest_record=$launcher_home/share/com.quorvin.launcher/install_digests.bin
sleep 2.5  # files written within two seconds of a record are left out of it: let the warm-up's record hold all
"${ours[@]}" > /dev/null
[[ -f $digest_record ]] || { echo "no digest record at $digest_record" >&2; exit 1; }
results=()
for _ in 1 2 3; do
  results+=("ours $(measure "$bench_root" "${ours[@]}")")
  results+=("reference $(measure "$bench_root" "${reference[@]}")")
done
printf '%s\n' "${results[@]}" | report "launcherctl start_download (no-op):" "find | xargs -P2 md5sum:" launcherctl 128 0.5

results=()
for _ in 1 2 3; do
  rm -f "$digest_record"
  results+=("ours $(measure "$bench_root" "${ours[@]}")")
  results+=("reference $(measure "$bench_root" "${reference[@]}")")
done
echo
echo "the same with no digest record, every file read:"
printf '%s\n' "${results[@]}" | report "launcherctl start_download (no-op):" "find | xargs -P2 md5sum:" launcherctl 128 0.5
