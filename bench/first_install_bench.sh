#!/usr/bin/env bash
# Times a first install by `launcherctl start_download` (manifest, archive download, digest, unpacking, check of
# every file) against `curl -o archive.zip URL && bsdtar -xf archive.zip && md5sum -c` on the same 1 GiB,
# 2,000-file client served from 127.0.0.1; reports the wall-time ratio (target <= 0.6) and launcherctl's peak RSS
# (target < 128 MiB).
#
# Usage: bench/first_install_bench.sh [BUILD_DIR]   (default: build, best configured as Release).
#        The client is published with --no-chunked; BENCH_CHUNKED=1 publishes it chunked (its own work folder).
#        KEEP_WORK=1 keeps bench/work/client-bench (the published client and the install) for
#        bench/launch_noop_bench.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
# shellcheck source=bench/published_client.sh
source "$here/published_client.sh"
trap finish_bench EXIT
reference_dir=$bench_root/reference

echo "client: $(wc -l < "$md5_list") files, $(($(python3 -c 'import json, sys
m = json.load(open(sys.argv[1]))
print(sum(e["size"] for e in m["files"].values()))' "$client_base/manifest.json") / 1024 / 1024)) MiB," \
  "archive $(($(stat -c %s "$client_base/$archive_name") / 1024 / 1024)) MiB, served at $CDN_BASE"

clean() { rm -rf "$launcher_home" "$reference_dir"; sync; }

ours=(env HOME="$launcher_home" XDG_DATA_HOME="$launcher_home/share" "$launcherctl" --config "$config" start_download)
# The same install with the content key configured: the signed manifest makes SHA-256 required beside MD5.
ours_sha256=(env HOME="$launcher_home" XDG_DATA_HOME="$launcher_home/share" "$launcherctl" --config "$signed_config"
  start_download)
# The reference: download, unpack, check every file against the manifest's digests.
reference=(bash -c 'mkdir -p "$1/tree" && curl -sS -o "$1/archive.zip" "$2" && bsdtar -xf "$1/archive.zip" -C "$1/tree" &&
                    cd "$1/tree" && md5sum -c --quiet "$3"' _ "$reference_dir" "$archive_url" "$md5_list")

# Both must install the same tree; this first pass also warms the page cache with the published archive.
for variant in ours ours_sha256; do
  clean
  declare -n command=$variant
  "${command[@]}" > "$bench_root/events.txt"
  if ! tail -n1 "$bench_root/events.txt" | grep -q '"command":"start_download","ok"'; then
    tail -n3 "$bench_root/events.txt" >&2
    echo "launcherctl start_download ($variant) failed" >&2
    exit 1
  fi
  unset -n command
  (cd "$install_dir" && md5sum -c --quiet "$md5_list")
done
"${reference[@]}"
echo "content: every file matches the manifest in both installs;" \
  "$(grep -c '"download-progress"' "$bench_root/events.txt") progress events"

# Two rounds each, alternating; the better time of each counts.
results=()
for _ in 1 2; do
  clean
  results+=("ours $(measure "$bench_root" "${ours[@]}")")
  clean
  results+=("ours_sha256 $(measure "$bench_root" "${ours_sha256[@]}")")
  clean
  results+=("reference $(measure "$bench_root" "${reference[@]}")")
done
rm -rf "$reference_dir"

printf '%s\n' "${results[@]}" | grep -v '^ours_sha256 ' |
  report "launcherctl start_download:" "curl + bsdtar -xf + md5sum -c:" launcherctl 128 0.6
echo "with SHA-256 required:"
printf '%s\n' "${results[@]}" | grep -v '^ours ' | sed 's/^ours_sha256 /ours /' |
  report "launcherctl start_download (SHA-256):" "curl + bsdtar -xf + md5sum -c:" launcherctl 128 0.6
