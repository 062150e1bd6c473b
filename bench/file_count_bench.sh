#!/usr/bin/env bash
# Times every step of a client's life against the file count: clients of 10,000, 50,000 and 200,000 files of
# 2 KiB (40 to a folder) are published with quorvin-publish, installed by `launcherctl start_download` from
# 127.0.0.1 and launched again with nothing to do, unsigned and signed (SHA-256 checked beside MD5). Beside them:
# `zip -qr` of the same folder for publishing, and curl + bsdtar of the same archive for the first install.
# Prints each step's wall time, peak RSS and ratio to its reference, and the growth factor from each size to the
# next (4x the files: linear work grows about 4x, quadratic work 16x).
#
# Targets at 200,000 files: publish <= 2.0x zip -qr, first install <= 1.2x curl + bsdtar, launch with nothing to
# do <= 1 s, peak RSS <= 150 MiB for every step, growth from 50,000 to 200,000 files <= 4.5x for every step.
#
# Usage: bench/file_count_bench.sh [BUILD_DIR]   (default: build, best configured as Release).
#        SIZES="10000 50000" picks the sizes; ROUNDS=N times each step N times (default 1; the best counts).
#        KEEP_WORK=1 keeps bench/work/file-count (the generated trees are reused by the next run).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
sizes=${SIZES:-10000 50000 200000}
rounds=${ROUNDS:-1}
work=$repo/bench/work/file-count
launcherctl=${BENCH_LAUNCHERCTL:-$build/tools/launcherctl/launcherctl}
publish=${BENCH_PUBLISH:-$build/tools/publisher/quorvin-publish}
results=$work/results.txt

if [[ ! -x $launcherctl || ! -x $publish ]]; then
  cmake --build "$build" --target launcherctl quorvin-publish
fi
mkdir -p "$work"
: > "$results"
# shellcheck source=bench/side_by_side.sh
source "$repo/bench/side_by_side.sh"
# shellcheck source=scripts/cdn_server.sh
source "$repo/scripts/cdn_server.sh"

finish() {
  stop_cdn_server
  if [[ ${KEEP_WORK:-0} != 1 ]]; then
    rm -rf "$work"
    rmdir "$repo/bench/work" 2> /dev/null || true
  fi
}
trap finish EXIT

key=$work/content
[[ -f $key.pub ]] || minisign -G -W -f -p "$key.pub" -s "$key.sec" > /dev/null
mkdir -p "$work/cdn"
start_cdn_server "$work/cdn" "$work/server"
echo "CDN server: $CDN_SERVER_NAME; sizes: $sizes; rounds: $rounds"

# best LABEL FILES COMMAND…: runs the command `rounds` times (each after `before_each`, when set) and appends
# "FILES LABEL wall rss_kib" with the best wall time and the highest peak RSS.
before_each=
best() {
  local label=$1 files=$2 line best_wall="" peak=0
  shift 2
  for ((round = 0; round < rounds; round++)); do
    [[ -n $before_each ]] && $before_each
    line=$(measure "$work" "$@")
    read -r wall _ rss <<< "$line"
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then best_wall=$wall; fi
    ((rss > peak)) && peak=$rss
  done
  echo "$files $label $best_wall $peak" >> "$results"
}

# ok EVENTS_FILE WHAT: fails unless the last line is a successful answer.
ok() {
  if ! tail -n1 "$1" | grep -q '"command":"start_download","ok"'; then
    tail -n3 "$1" >&2
    echo "$2 failed" >&2
    exit 1
  fi
}

for files in $sizes; do
  tree=$work/tree-$files
  if [[ ! -f $tree.done ]]; then
    rm -rf "$tree"
    # 2 KiB each, 40 to a folder, 100 folders to a group; half of each file random, so every file differs and
    # the archive compresses about 2:1.
    python3 - "$tree" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
text = b"".join(b"tile %d sprite %d\n" % (i % 97, i % 13) for i in range(200))[:1024]
for i in range(count):
    folder = os.path.join(root, "data", f"group{i // 4000:03}", f"set{i // 40:05}")
    if i % 40 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, f"file{i:06}.dat"), "wb") as out:
        out.write(rng.randbytes(1024) + text)
PY
    touch "$tree.done"
  fi

  # Publishing, signed with the benchmark's key, against zip -qr of the same folder.
  latest=$work/cdn/n$files/quorvin/client/linux/latest
  before_each="rm -rf $latest"
  best publish "$files" "$publish" client "$tree" "$latest" --version 1 --secret-key "$key.sec" --platform linux
  before_each="rm -f $work/reference.zip"
  best zip "$files" bash -c 'cd "$1" && zip -qr "$2" .' _ "$tree" "$work/reference.zip"
  rm -f "$work/reference.zip"

  # The launcher configurations: the client CDN on the loopback server, no HD map; the signed one trusts the key.
  config=$work/config-$files.json
  signed_config=$work/config-$files-signed.json
  python3 - "$repo/launcher-config.json" "$config" "$signed_config" "$CDN_BASE/n$files" "$(sed -n 2p "$key.pub")" <<'PY'
import json, sys
source, target, signed_target, base, content_key = sys.argv[1:]
config = json.load(open(source))
config["S3_CDN_URL"] = {key: f"{base}/quorvin/client/{key}/latest" for key in config["S3_CDN_URL"]}
del config["HDMAP_CDN_URL"]
json.dump(config, open(target, "w"), indent=2)
config["CONTENT_PUBLIC_KEYS"] = [content_key]
json.dump(config, open(signed_target, "w"), indent=2)
PY
  archive_name=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["archive"]["name"])' \
    "$latest/manifest.json")
  archive_url=$CDN_BASE/n$files/quorvin/client/linux/latest/$archive_name

  home=$work/home
  install_dir=$home/share/Quorvin/orvik
  for variant in plain signed; do
    run_config=$config
    [[ $variant == signed ]] && run_config=$signed_config
    ours=(env HOME="$home" XDG_DATA_HOME="$home/share" "$launcherctl" --config "$run_config" start_download)
    # First install, from nothing.
    before_each="rm -rf $home"
    best "install-$variant" "$files" "${ours[@]}"
    ok "$work/last-run.out" "first install ($variant, $files files)"
    [[ $(find "$install_dir" -type f | wc -l) == "$files" ]] || { echo "install is not complete" >&2; exit 1; }
    # A launch with nothing to do; files written within two seconds of a digest record are left out of it, so
    # one launch after a pause lets the record hold them all.
    sleep 2.5
    "${ours[@]}" > "$work/last-run.out"
    before_each=
    best "noop-$variant" "$files" "${ours[@]}"
    ok "$work/last-run.out" "launch with nothing to do ($variant, $files files)"
    if grep -q '"total":[1-9]' "$work/last-run.out"; then
      echo "the launch with nothing to do downloaded something" >&2
      exit 1
    fi
  done
  rm -rf "$home"

  # The reference install: download the same archive and unpack it.
  before_each="rm -rf $work/reference"
  best bsdtar "$files" bash -c 'mkdir -p "$1/tree" && curl -sS -o "$1/archive.zip" "$2" && bsdtar -xf "$1/archive.zip" -C "$1/tree"' \
    _ "$work/reference" "$archive_url"
  rm -rf "$work/reference"
  before_each=
done

python3 - "$results" <<'PY'
import sys
rows = {}
sizes = []
for line in open(sys.argv[1]):
    files, label, wall, rss = line.split()
    files = int(files)
    if files not in sizes:
        sizes.append(files)
    rows[(files, label)] = (float(wall), int(rss) / 1024)
steps = [("publish", "publish", "zip", "zip -qr", 2.0),
         ("first install", "install-plain", "bsdtar", "curl + bsdtar", 1.2),
         ("first install, signed", "install-signed", "bsdtar", "curl + bsdtar", 1.2),
         ("launch, nothing to do", "noop-plain", None, "1 s", 1.0),
         ("launch, nothing to do, signed", "noop-signed", None, "1 s", 1.0)]
print()
print(f"{'step':31} {'files':>7} {'wall s':>8} {'MiB':>7} {'reference':>14} {'ref s':>7} {'ratio':>6} {'target':>6} {'growth':>7}")
for name, label, reference, reference_name, target in steps:
    previous = None
    for files in sizes:
        wall, rss = rows[(files, label)]
        if reference:
            ref_wall = rows[(files, reference)][0]
            ratio = wall / max(ref_wall, 0.01)
        else:
            ref_wall = 1.0
            ratio = wall
        growth = f"{wall / max(previous, 0.01):6.1f}x" if previous is not None else ""
        print(f"{name:31} {files:7} {wall:8.2f} {rss:7.1f} {reference_name:>14} {ref_wall:7.2f} {ratio:6.2f} {target:6.1f} {growth:>7}")
        previous = wall
for reference, name in (("zip", "zip -qr"), ("bsdtar", "curl + bsdtar")):
    previous = None
    for files in sizes:
        wall, rss = rows[(files, reference)]
        growth = f"{wall / max(previous, 0.01):6.1f}x" if previous is not None else ""
        print(f"{'(reference) ' + name:31} {files:7} {wall:8.2f} {rss:7.1f} {'':>14} {'':>7} {'':>6} {'':>6} {growth:>7}")
        previous = wall
print("targets: ratio <= target (launch: seconds), peak RSS <= 150 MiB, growth from 50,000 to 200,000 files <= 4.5x")
PY
