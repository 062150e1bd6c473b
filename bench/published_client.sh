# shellcheck shell=bash
# Shared by the client benchmarks (sourced): a 1 GiB, 2,000-file client published with quorvin-publish into
# bench/work/client-bench/cdn, served from 127.0.0.1 (nginx when installed, see scripts/cdn_server.sh), and a
# launcher config pointing at it. The publication is signed with a throw-away content key, so `signed_config`, the
# same config trusting that key, installs it as a signed client (SHA-256 checked beside MD5). Expects `repo` and
# `build` to be set; sets `bench_root`, `config`, `signed_config`, `md5_list`, `archive_url`, `launcher_home` and
# the two programs. The client is published with `--no-chunked`; with BENCH_CHUNKED=1 it is chunked (large files
# in content-defined chunks, the chunk index beside the archive), into bench/work/client-bench-chunked.

publish_options=(--no-chunked)
bench_root=$repo/bench/work/client-bench
if [[ ${BENCH_CHUNKED:-0} == 1 ]]; then
  publish_options=()
  bench_root=$repo/bench/work/client-bench-chunked
fi
cdn=$bench_root/cdn
client_base=$cdn/quorvin/client/linux/latest
md5_list=$bench_root/md5sums.txt
config=$bench_root/launcher-config.json
signed_config=$bench_root/launcher-config-signed.json
content_key_file=$bench_root/content
launcher_home=$bench_root/home
launcherctl=${BENCH_LAUNCHERCTL:-$build/tools/launcherctl/launcherctl}
publish=${BENCH_PUBLISH:-$build/tools/publisher/quorvin-publish}

if [[ ! -x $launcherctl || ! -x $publish ]]; then
  cmake --build "$build" --target launcherctl quorvin-publish
fi
mkdir -p "$bench_root"
# shellcheck source=bench/side_by_side.sh
source "$repo/bench/side_by_side.sh"

# 2,000 files of mixed sizes (nine large ones, the rest log-normal) making 1 GiB; half of every 64 KiB block is
# random, the rest repetitive text. Generated and published once; later runs reuse the published files.
if [[ ! -f $client_base/manifest.json.minisig || ! -f $content_key_file.pub ]]; then
  tree=$bench_root/tree
  rm -rf "$tree" "$cdn"
  mkdir -p "$tree"
  python3 "$repo/bench/make_tree.py" "$tree" --seed 20240611 --total-mib 1024 \
    --large 128,64,64,32,32,16,16,16,16 --random-kib 32
  # A key for this benchmark only (no password, -W).
  minisign -G -W -f -p "$content_key_file.pub" -s "$content_key_file.sec" > /dev/null
  "$publish" client "$tree" "$client_base" --version 1 --secret-key "$content_key_file.sec" --platform linux \
    "${publish_options[@]}"
  rm -rf "$tree"
fi

# "digest  path" lines for md5sum -c, from the manifest.
python3 - "$client_base/manifest.json" "$md5_list" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1]))
with open(sys.argv[2], "w") as out:
    for path, entry in sorted(manifest["files"].items()):
        out.write(f"{entry['hash']}  {path}\n")
PY
archive_name=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["archive"]["name"])' \
  "$client_base/manifest.json")

# shellcheck source=scripts/cdn_server.sh
source "$repo/scripts/cdn_server.sh"
start_cdn_server "$cdn" "$bench_root/server"
echo "CDN server: $CDN_SERVER_NAME"
archive_url=$CDN_BASE/quorvin/client/linux/latest/$archive_name

# The built-in configuration with the client CDN on the loopback server and no HD map CDN (no HD map phase); the
# signed one also trusts the content key (the second line of its public-key file).
python3 - "$repo/launcher-config.json" "$config" "$signed_config" "$CDN_BASE" "$(sed -n 2p "$content_key_file.pub")" <<'PY'
import json, sys
source, target, signed_target, base, content_key = sys.argv[1:]
config = json.load(open(source))
config["S3_CDN_URL"] = {key: f"{base}/quorvin/client/{key}/latest" for key in config["S3_CDN_URL"]}
del config["HDMAP_CDN_URL"]
json.dump(config, open(target, "w"), indent=2)
config["CONTENT_PUBLIC_KEYS"] = [content_key]
json.dump(config, open(signed_target, "w"), indent=2)
PY

install_dir=$launcher_home/share/Quorvin/orvik

# Stops the server; removes the benchmark's files unless KEEP_WORK=1 (the other benchmark can then reuse them).
finish_bench() {
  stop_cdn_server
  if [[ ${KEEP_WORK:-0} != 1 ]]; then
    rm -rf "$bench_root"
    rmdir "$repo/bench/work" 2> /dev/null || true
  fi
}
