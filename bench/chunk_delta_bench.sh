#!/usr/bin/env bash
# Updates of one large file that changed inside, over nginx (scripts/cdn_server.sh) on 127.0.0.1: the
# launcher's chunked update beside zsync and casync, which are rsync-like tools over a plain HTTP server.
#
# The client holds a 96 MiB file that is about half compressible (BENCH_MIB to change) and a small one. Cases:
#   overwrite  1 MiB overwritten in the middle
#   insert     64 KiB inserted near the start
#   scattered  1000 edits of 100 bytes spread over the file
#   rename     the file moved to another folder, its bytes unchanged
# ours       `launcherctl start_download` on a copy of the version 1 install, the client published with
#            `quorvin-publish client --chunked`;
# zsync      `zsyncmake` on the new file, `zsync -i OLD URL` (the old file as seed);
# casync     `casync make` into a chunk store, `casync extract --seed=OLD`.
# Bytes are what nginx sent (its access log) for the update; wall time is the best of BENCH_ROUNDS (default 2).
# Each round starts from a copy of the version 1 install that an untimed run against version 1 (served beside)
# has verified, so that it holds its digest record as a player's install does; the copy's files are two seconds
# old by then, as the record wants files to be before it trusts their times.
# Goals printed beside the figures: our bytes at most those of the better of zsync and casync, our wall time at
# most zsync's, and nothing but the index for the renamed file.
#
# Latency case: 200 edits of 100 bytes a chunk apart or more, so that the update needs about 200 separate chunk
# spans, fetched through bench/delay_proxy.py, which adds BENCH_RTT_MS (default 50) of round trip in front of
# nginx; zsync runs through the same proxy. Printed: the spans and requests the launcher asked for, its wall time
# with and without the proxy, and the round trips the proxy cost it beyond the bytes at the proxy's bandwidth
# (target <= 10).
#
# Usage: bench/chunk_delta_bench.sh [BUILD_DIR]   (default: build, best configured as Release)
# Environment: BENCH_MIB (default 96), BENCH_ROUNDS (default 2), KEEP_WORK=1 keeps bench/work/chunk-bench.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
[[ $build = /* ]] || build=$PWD/$build
mib=${BENCH_MIB:-96}
rounds=${BENCH_ROUNDS:-2}
rtt_ms=${BENCH_RTT_MS:-50}
launcherctl=$build/tools/launcherctl/launcherctl
publish=$build/tools/publisher/quorvin-publish
[[ -x $launcherctl && -x $publish ]] || cmake --build "$build" --target launcherctl quorvin-publish
# shellcheck source=scripts/cdn_server.sh
source "$repo/scripts/cdn_server.sh"

for tool in zsync zsyncmake casync; do
  command -v "$tool" > /dev/null || {
    echo "chunk_delta_bench: $tool is not installed (bash scripts/setup.sh installs zsync and casync)" >&2
    exit 1
  }
done
if ! cdn_nginx_binary > /dev/null; then
  echo "chunk_delta_bench: nginx is not installed (bash scripts/setup.sh installs nginx-light)" >&2
  exit 1
fi

work=$repo/bench/work/chunk-bench
rm -rf "$work"
mkdir -p "$work"
proxy_pid=
finish() {
  [[ -z $proxy_pid ]] || kill "$proxy_pid" 2> /dev/null || true
  stop_cdn_server
  if [[ ${KEEP_WORK:-0} != 1 ]]; then
    rm -rf "$work"
    rmdir "$repo/bench/work" 2> /dev/null || true
  fi
}
trap finish EXIT

cdn=$work/cdn
latest=$cdn/quorvin/client/linux/latest
mkdir -p "$latest" "$cdn/sync"
start_cdn_server "$cdn" "$work/server"
echo "server: $CDN_SERVER_NAME at $CDN_BASE; file: $mib MiB"
config=$work/launcher-config.json
python3 - "$repo/launcher-config.json" "$config" "$CDN_BASE" << 'PY'
import json, sys
source, target, base = sys.argv[1:]
config = json.load(open(source))
config["S3_CDN_URL"] = {key: f"{base}/quorvin/client/{key}/latest" for key in config["S3_CDN_URL"]}
config.pop("HDMAP_CDN_URL", None)
json.dump(config, open(target, "w"), indent=2)
PY
access_log=$work/server/access.log
sent_since() { awk -v from="$1" 'NR > from { total += $(NF - 1) } END { print total + 0 }' "$access_log"; }
log_lines() { wc -l < "$access_log"; }
now() { date +%s.%N; }

# Version 1: the large file and a small one.
tree=$work/tree
mkdir -p "$tree/data"
python3 - "$tree/data/pack.bin" "$mib" << 'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(96)
words = [bytes("".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(3, 9))), "ascii") for _ in range(500)]
with open(path, "wb") as out:
    total = 0
    while total < mib << 20:
        block = rng.randbytes(4096) if rng.random() < 0.5 else b" ".join(rng.choice(words) for _ in range(700))[:4096]
        out.write(block)
        total += len(block)
PY
echo "version one" > "$tree/orvik"
cp "$tree/data/pack.bin" "$work/old.bin"
start=$(now)
"$publish" client "$tree" "$latest" --version 1 --chunked > /dev/null
chunked_publish=$(python3 -c "print(f'{$(now) - $start:.1f}')")
chunked_size=$(stat -c %s "$latest/client.zip")
index_size=$(stat -c %s "$latest/client.zip.chunks")
blocks_size=$(stat -c %s "$latest/client.zip.blocks")
start=$(now)
"$publish" client "$tree" "$work/plain" --version 1 --no-chunked > /dev/null
plain_publish=$(python3 -c "print(f'{$(now) - $start:.1f}')")
plain_size=$(stat -c %s "$work/plain/client.zip")
python3 - "$chunked_size" "$plain_size" "$index_size" "$chunked_publish" "$plain_publish" "$blocks_size" << 'PY'
import sys
chunked, plain, index, chunked_time, plain_time, blocks = map(float, sys.argv[1:])
print(f"archive: chunked {chunked:.0f} bytes, unchunked {plain:.0f} bytes, ratio {chunked / plain:.4f} (target <= 1.02)")
print(f"chunk index: {index:.0f} bytes, {100 * index / chunked:.3f} % of the archive (target <= 0.5 %)")
print(f"block file: {blocks:.0f} bytes, {100 * blocks / chunked:.3f} % of the archive (fetched by range, only the groups of missing chunks)")
print(f"publishing time: chunked {chunked_time:.1f} s, unchunked {plain_time:.1f} s")
PY

home=$work/home
ours=(env HOME="$home" XDG_DATA_HOME="$home/share" "$launcherctl" --config "$config" start_download)
run_ours() {
  "${ours[@]}" > "$work/events.txt"
  tail -n1 "$work/events.txt" | grep -q '"command":"start_download","ok"' || {
    tail -n3 "$work/events.txt" >&2
    echo "launcherctl start_download failed" >&2
    exit 1
  }
}
run_ours
cp -a "$home" "$work/home-v1"
# Version 1 stays served beside the later ones for the verification run of each round.
cp -a "$latest" "$cdn/v1-latest"
v1_config=$work/launcher-config-v1.json
sed "s|/quorvin/client/\([a-z]*\)/latest|/v1-latest|" "$config" > "$v1_config"
# A fresh copy of the version 1 install, verified against version 1 so that it holds its digest record.
fresh_v1_install() {
  rm -rf "$home"
  cp -a "$work/home-v1" "$home"
  sleep 2
  env HOME="$home" XDG_DATA_HOME="$home/share" "$launcherctl" --config "$v1_config" start_download > "$work/events.txt"
  tail -n1 "$work/events.txt" | grep -q '"command":"start_download","ok"' || {
    echo "the verification run against version 1 failed" >&2
    exit 1
  }
}

# new.bin for a case, from old.bin.
make_new() {
  python3 - "$work/old.bin" "$work/new.bin" "$1" << 'PY'
import random, sys
old, new, case = sys.argv[1:]
data = bytearray(open(old, "rb").read())
rng = random.Random(7)
if case == "overwrite":
    middle = len(data) // 2
    data[middle:middle + (1 << 20)] = rng.randbytes(1 << 20)
elif case == "insert":
    data[100_000:100_000] = rng.randbytes(64 << 10)
elif case == "spaced":
    step = len(data) // 200
    for i in range(200):
        at = i * step + step // 2
        data[at:at + 100] = rng.randbytes(100)
elif case == "scattered":
    for _ in range(1000):
        at = rng.randrange(len(data) - 100)
        data[at:at + 100] = rng.randbytes(100)
open(new, "wb").write(data)
PY
}

results=$work/results.txt
: > "$results"
for case in overwrite insert scattered rename; do
  make_new "$case"
  # ours: version 2 published over version 1, installed on a copy of the version 1 install.
  rm -rf "$tree/data" "$tree/moved"
  if [[ $case == rename ]]; then
    mkdir -p "$tree/moved"
    cp "$work/new.bin" "$tree/moved/pack.bin"
  else
    mkdir -p "$tree/data"
    cp "$work/new.bin" "$tree/data/pack.bin"
  fi
  "$publish" client "$tree" "$latest" --version 2 --chunked > /dev/null
  [[ $case != rename ]] ||
    rename_documents=$(($(stat -c %s "$latest/client.zip.chunks") + $(stat -c %s "$latest/manifest.json")))
  # zsync and casync: the new file beside its control files.
  cp "$work/new.bin" "$cdn/sync/new.bin"
  (cd "$cdn/sync" && zsyncmake -u new.bin -o new.bin.zsync new.bin > /dev/null 2>&1)
  rm -rf "$cdn/sync/store.castr"
  casync make --store="$cdn/sync/store.castr" "$cdn/sync/new.caibx" "$cdn/sync/new.bin" > /dev/null
  for ((round = 0; round < rounds; round++)); do
    fresh_v1_install
    from=$(log_lines); start=$(now)
    run_ours
    echo "$case ours $(python3 -c "print($(now) - $start)") $(sent_since "$from")" >> "$results"

    rm -f "$work/out.bin" "$work/out.bin.part"
    cp "$work/old.bin" "$work/seed.bin"
    from=$(log_lines); start=$(now)
    (cd "$work" && zsync -q -i seed.bin -o out.bin "$CDN_BASE/sync/new.bin.zsync" > "$work/zsync.log" 2>&1) ||
      { cat "$work/zsync.log" >&2; exit 1; }
    echo "$case zsync $(python3 -c "print($(now) - $start)") $(sent_since "$from")" >> "$results"
    cmp -s "$work/out.bin" "$work/new.bin" || { echo "zsync built another file" >&2; exit 1; }

    rm -f "$work/out.bin"
    from=$(log_lines); start=$(now)
    casync extract --store="$CDN_BASE/sync/store.castr" --seed="$work/seed.bin" \
      "$CDN_BASE/sync/new.caibx" "$work/out.bin" > "$work/casync.log" 2>&1 || { cat "$work/casync.log" >&2; exit 1; }
    echo "$case casync $(python3 -c "print($(now) - $start)") $(sent_since "$from")" >> "$results"
    cmp -s "$work/out.bin" "$work/new.bin" || { echo "casync built another file" >&2; exit 1; }
  done
  # Our install must hold the new file.
  if [[ $case == rename ]]; then built=$home/share/Quorvin/orvik/moved/pack.bin; else built=$home/share/Quorvin/orvik/data/pack.bin; fi
  cmp -s "$built" "$work/new.bin" || { echo "the launcher built another file" >&2; exit 1; }
done

python3 - "$results" "$rename_documents" << 'PY'
import sys
documents = int(sys.argv[2])
best = {}
for line in open(sys.argv[1]):
    case, tool, wall, sent = line.split()
    key = (case, tool)
    wall, sent = float(wall), int(sent)
    old = best.get(key)
    best[key] = (min(wall, old[0]) if old else wall, min(sent, old[1]) if old else sent)
print(f"{'case':10} {'tool':7} {'bytes':>12} {'wall s':>8}")
for case in ("overwrite", "insert", "scattered", "rename"):
    for tool in ("ours", "zsync", "casync"):
        wall, sent = best[(case, tool)]
        print(f"{case:10} {tool:7} {sent:12d} {wall:8.2f}")
    ours, zsync, casync = (best[(case, t)] for t in ("ours", "zsync", "casync"))
    better = min(zsync[1], casync[1])
    print(f"{case:10} ratios  bytes ours/better {ours[1] / max(better, 1):6.2f} (target <= 1.0)   "
          f"wall ours/zsync {ours[0] / max(zsync[0], 0.001):5.2f} (target <= 1.0)")
print(f"rename: ours fetched {best[('rename', 'ours')][1] - documents} bytes beyond the manifest and the chunk index "
      f"({documents} bytes) (target 0)")
PY

# Latency: the launcher and zsync through the delaying proxy, on the spaced edits.
make_new spaced
rm -rf "$tree/data" "$tree/moved"
mkdir -p "$tree/data"
cp "$work/new.bin" "$tree/data/pack.bin"
"$publish" client "$tree" "$latest" --version 3 --chunked > /dev/null
cp "$work/new.bin" "$cdn/sync/new.bin"
(cd "$cdn/sync" && zsyncmake -u new.bin -o new.bin.zsync new.bin > /dev/null 2>&1)
python3 "$here/delay_proxy.py" "${CDN_BASE##*:}" --rtt-ms "$rtt_ms" --port-file "$work/proxy.port" &
proxy_pid=$!
for _ in $(seq 100); do [[ -s $work/proxy.port ]] && break; sleep 0.05; done
proxy_base=http://127.0.0.1:$(cat "$work/proxy.port")
proxied_config=$work/launcher-config-proxied.json
sed "s|$CDN_BASE|$proxy_base|g" "$config" > "$proxied_config"
proxied=(env HOME="$home" XDG_DATA_HOME="$home/share" "$launcherctl" --config "$proxied_config" start_download)

# The proxy's bandwidth: the whole archive through it, less the two round trips of connecting and asking.
start=$(now)
curl -sS -o /dev/null "$proxy_base/quorvin/client/linux/latest/client.zip"
bandwidth=$(python3 -c "print($(stat -c %s "$latest/client.zip") / max($(now) - $start - 2 * $rtt_ms / 1000, 0.001))")

latency=$work/latency.txt
: > "$latency"
for ((round = 0; round < rounds; round++)); do
  for via in direct proxied; do
    fresh_v1_install
    from=$(log_lines); start=$(now)
    if [[ $via == direct ]]; then run_ours; else
      "${proxied[@]}" > "$work/events.txt"
      tail -n1 "$work/events.txt" | grep -q '"command":"start_download","ok"' || {
        tail -n3 "$work/events.txt" >&2
        echo "launcherctl start_download through the proxy failed" >&2
        exit 1
      }
    fi
    wall=$(python3 -c "print($(now) - $start)")
    cmp -s "$home/share/Quorvin/orvik/data/pack.bin" "$work/new.bin" || { echo "the launcher built another file" >&2; exit 1; }
    # Spans and requests of the archive's body (not its end), and connections.
    awk -v from="$from" -v via="$via" -v wall="$wall" 'NR > from {
        sent += $(NF - 1); connections[$1] = 1
        if ($0 ~ /client\.zip/ && $NF !~ /^"bytes=-/ && $NF != "\"-\"") { requests++; spans += split($NF, parts, ",") }
      } END { n = 0; for (c in connections) n++; print "ours", via, wall, sent + 0, spans + 0, requests + 0, n }' \
      "$access_log" >> "$latency"
  done
  rm -f "$work/out.bin" "$work/out.bin.part"
  cp "$work/old.bin" "$work/seed.bin"
  from=$(log_lines); start=$(now)
  (cd "$work" && zsync -q -i seed.bin -o out.bin "$proxy_base/sync/new.bin.zsync" > "$work/zsync.log" 2>&1) ||
    { cat "$work/zsync.log" >&2; exit 1; }
  echo "zsync proxied $(python3 -c "print($(now) - $start)") $(sent_since "$from") 0 0 0" >> "$latency"
  cmp -s "$work/out.bin" "$work/new.bin" || { echo "zsync built another file" >&2; exit 1; }
done

python3 - "$latency" "$bandwidth" "$rtt_ms" << 'PY'
import sys
lines = [line.split() for line in open(sys.argv[1])]
bandwidth, rtt = float(sys.argv[2]), float(sys.argv[3]) / 1000
best = {}
for tool, via, wall, sent, spans, requests, connections in lines:
    key = (tool, via)
    if key not in best or float(wall) < best[key][0]:
        best[key] = (float(wall), int(sent), int(spans), int(requests), int(connections))
direct, proxied, zsync = best[("ours", "direct")], best[("ours", "proxied")], best[("zsync", "proxied")]
print(f"latency: {rtt * 1000:.0f} ms round trip through bench/delay_proxy.py, {bandwidth / 1e6:.0f} MB/s through it")
print(f"  ours: {proxied[2]} spans in {proxied[3]} range requests over {proxied[4]} connections, {proxied[1]} bytes")
print(f"  ours direct {direct[0]:6.2f} s   ours proxied {proxied[0]:6.2f} s   zsync proxied {zsync[0]:6.2f} s ({zsync[1]} bytes)")
spent = (proxied[0] - direct[0] - proxied[1] / bandwidth) / rtt
print(f"  round trips the proxy cost ours beyond bytes / bandwidth: {spent:5.1f} (target <= 10);"
      f" wall ours/zsync through the proxy {proxied[0] / max(zsync[0], 0.001):5.2f} (target <= 1.0)")
PY
