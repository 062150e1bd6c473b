#!/usr/bin/env bash
# Sets up, builds and runs the launcher core with the headless driver on a demo install under a throw-away HOME:
# shows the configuration, the inventory of the installed files, and orphan removal against a manifest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target launcherctl

demo_home=$(mktemp -d)
trap 'rm -rf "$demo_home"' EXIT
install="$demo_home/.local/share/Quorvin/orvik"
mkdir -p "$install/data/hdmap"
echo "client" > "$install/orvik"
echo "stale" > "$install/left-over.txt"
echo "map" > "$install/data/hdmap/world.otbm"
client_md5=$(md5sum "$install/orvik" | cut -d' ' -f1)

echo "Demo install in $install"
HOME="$demo_home" XDG_DATA_HOME="$demo_home/.local/share" "$build/tools/launcherctl/launcherctl" --batch <<COMMANDS
get_config {"key":"CLIENTS"}
get_config {"key":"S3_CDN_URL"}
read_client_files
clean_client {"manifest":{"version":1,"files":{"orvik":{"size":7,"hash":"$client_md5"}},"archive":{"name":"client.zip","size":0,"hash":""}}}
read_client_files
COMMANDS
