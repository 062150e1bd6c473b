#!/usr/bin/env bash
# Installs the Debian packages that building and testing need (run as root, or with sudo available).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libzip-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev libisal-dev
  nlohmann-json3-dev libbrotli-dev libsodium-dev libgtest-dev
  p7zip-full zip unzip libarchive-tools python3
  libgtk-3-dev libwebkit2gtk-4.1-dev glib-networking
  chromium xvfb xauth x11-utils xdotool minisign dbus-daemon
  clang-19 libclang-rt-19-dev
  nginx-light  # the demo and benchmark CDN; scripts/cdn_server.sh starts it as the user, from its own config
  zsync casync  # bench/chunk_delta_bench.sh runs them beside the launcher's chunked update
  dpkg-dev librsvg2-bin lintian desktop-file-utils appstream  # scripts/package.sh and scripts/package_check.sh
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  # Where services start on installation, the package also starts a system-wide nginx on port 80; the project
  # only runs its own on loopback, so the one just installed is stopped and disabled again.
  if [[ " ${missing[*]} " == *" nginx-light "* ]] && command -v systemctl >/dev/null 2>&1 &&
    systemctl is-enabled --quiet nginx 2>/dev/null; then
    "${sudo_cmd[@]}" systemctl disable --now nginx || true
  fi
fi

# The page needs Node.js 20.19 or newer (Vite 8); Debian 12's own nodejs is older, so it is not installed here.
if ! command -v node >/dev/null 2>&1; then
  echo "setup: Node.js 20.19+ and npm are needed for web/ (not found on PATH)" >&2
  exit 1
fi
# npm ci starts from nothing each time; it runs only when the lock file changed since the last one.
stamp=web/node_modules/.installed-lock.sha256
lock=$(sha256sum web/package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$lock" ]]; then
  npm --prefix web ci --no-audit --no-fund
  echo "$lock" > "$stamp"
fi
