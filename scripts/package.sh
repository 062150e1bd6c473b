#!/usr/bin/env bash
# Builds the Debian packages into dist/: quorvin-launcher_<version>_amd64.deb (the launcher and launcherctl, menu
# entry, AppStream metadata, icons, manual pages) and quorvin-publish_<version>_amd64.deb (the publisher).
#
# The programs come from the build tree in BUILD_DIR (default build), the one scripts/test.sh builds: it is
# configured with the product settings (no self-update, no configuration override, no sanitizers), only the three
# programs are built, and the self-update setting the tree had is put back afterwards. Only one source file reads
# that setting, so switching it rebuilds that file and relinks the programs. A tree that does not exist yet is
# configured as a release build without tests.
# The version is the one of project() in CMakeLists.txt. Dependencies come from dpkg-shlibdeps.
# Where a tool is missing the packages are skipped with the reason; under CI (CI=true) that is an error.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build=${BUILD_DIR:-build}
[[ $build = /* ]] || build=$repo/$build
dist=$repo/dist
# Packages of an earlier run never pass for this one's.
rm -rf "$dist"

skip() {
  if [[ ${CI:-} == true ]]; then
    echo "package: $* (required under CI)" >&2
    exit 1
  fi
  echo "package: skipped: $*"
  exit 0
}
for tool in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev rsvg-convert:librsvg2-bin gzip:gzip strip:binutils; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} is missing (bash scripts/setup.sh installs ${tool#*:})"
done
[[ $(dpkg --print-architecture) == amd64 ]] || skip "the packages are built for amd64 only"

# The product settings for this build; what the tree had before is put back on every way out.
product_settings=(-DLAUNCHER_SELF_UPDATE=OFF -DLAUNCHER_ALLOW_CONFIG_OVERRIDE=OFF -DLAUNCHER_DEV_SERVER=OFF
  -DLAUNCHER_SANITIZE=)
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null; }
restore=()
if [[ -f $build/CMakeCache.txt ]]; then
  previous=$(cached LAUNCHER_SELF_UPDATE)
  [[ -n $previous && $previous != OFF ]] && restore=(-DLAUNCHER_SELF_UPDATE="$previous")
  for setting in LAUNCHER_ALLOW_CONFIG_OVERRIDE LAUNCHER_DEV_SERVER; do
    [[ $(cached $setting) == ON ]] && restore+=(-D$setting=ON)
  done
  [[ -n $(cached LAUNCHER_SANITIZE) ]] && restore+=(-DLAUNCHER_SANITIZE="$(cached LAUNCHER_SANITIZE)")
  cmake -S "$repo" -B "$build" "${product_settings[@]}" >/dev/null
else
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_BUILD_TESTS=OFF \
    "${product_settings[@]}" >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-package.XXXXXX")
cleanup() {
  set +e
  rm -rf "$work"
  ((${#restore[@]})) && cmake -S "$repo" -B "$build" "${restore[@]}" >/dev/null
}
trap cleanup EXIT
cmake --build "$build" --target quorvin-launcher launcherctl quorvin-publish -- -j2

version=$(cached CMAKE_PROJECT_VERSION)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package: no project version in $build" >&2; exit 1; }
for program in src/app/quorvin-launcher tools/launcherctl/launcherctl tools/publisher/quorvin-publish; do
  said=$("$build/$program" --version)
  [[ $said == "${program##*/} $version" ]] || { echo "package: $program --version says '$said'" >&2; exit 1; }
done
metainfo=packaging/com.quorvin.launcher.metainfo.xml
grep -q "<release version=\"$version\"" "$metainfo" ||
  { echo "package: $metainfo has no release notes for $version: add a <release> entry" >&2; exit 1; }
release_date=$(sed -n "s/.*<release version=\"$version\" date=\"\([0-9-]*\)\".*/\1/p" "$metainfo")
# Everything in the packages carries the release's date, so the same sources give the same packages.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(date -u -d "$release_date" +%s)
maintainer="Quorvin <packages@quorvin.example>"

umask 022
# Copies a program as Debian ships them: without debugging information.
install_program() {
  install -D -m 0755 "$1" "$2"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$2"
}
# The manual page with the version filled in, compressed as Debian wants.
install_manual() {
  mkdir -p "$2/usr/share/man/man1"
  sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$release_date/g" "packaging/man/$1" | gzip -9n > "$2/usr/share/man/man1/$1.gz"
}
# copyright and a changelog with this version's entry.
install_docs() {
  local package=$1 root=$2
  mkdir -p "$root/usr/share/doc/$package"
  if [[ $package == quorvin-launcher ]]; then
    install -m 0644 packaging/copyright "$root/usr/share/doc/$package/copyright"
  else
    # The publisher has no page in it: without the page's stanzas and their licence.
    awk -v RS= '!/^Files: embedded\/(preact|fonts)/ && !/^License: OFL-1.1/ { printf "%s%s\n", sep, $0; sep = "\n" }' \
      packaging/copyright > "$root/usr/share/doc/$package/copyright"
    chmod 0644 "$root/usr/share/doc/$package/copyright"
  fi
  {
    echo "$package ($version) stable; urgency=medium"
    echo
    echo "  * Release $version; the release notes are in the launcher's AppStream metadata."
    echo
    echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n > "$root/usr/share/doc/$package/changelog.gz"
}
# DEBIAN/control with the dependencies dpkg-shlibdeps finds for the programs, md5sums, then the package.
build_package() {
  local package=$1 root=$2 section=$3 description=$4
  shift 4
  # dpkg-shlibdeps reads debian/control and wants the programs where a package build stages them.
  mkdir -p "$root/DEBIAN"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$package" "$package" > "$work/debian/control"
  local depends
  depends=$(cd "$work" && dpkg-shlibdeps -O "${@/#/debian/$package/}" | sed -n 's/^shlibs:Depends=//p')
  cat > "$root/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: $section
Priority: optional
Homepage: https://quorvin.example/
Description: $description
CONTROL
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$dist/${package}_${version}_amd64.deb" >/dev/null
  echo "package: $dist/${package}_${version}_amd64.deb ($(du -h "$dist/${package}_${version}_amd64.deb" | cut -f1))"
}

mkdir -p "$dist"

root=$work/debian/quorvin-launcher
install_program "$build/src/app/quorvin-launcher" "$root/usr/bin/quorvin-launcher"
install_program "$build/tools/launcherctl/launcherctl" "$root/usr/bin/launcherctl"
install -D -m 0644 packaging/com.quorvin.launcher.desktop "$root/usr/share/applications/com.quorvin.launcher.desktop"
install -D -m 0644 "$metainfo" "$root/usr/share/metainfo/com.quorvin.launcher.metainfo.xml"
install -D -m 0644 packaging/com.quorvin.launcher.svg "$root/usr/share/icons/hicolor/scalable/apps/com.quorvin.launcher.svg"
for size in 48 64 128 256 512; do
  mkdir -p "$root/usr/share/icons/hicolor/${size}x$size/apps"
  rsvg-convert -w "$size" -h "$size" packaging/com.quorvin.launcher.svg \
    -o "$root/usr/share/icons/hicolor/${size}x$size/apps/com.quorvin.launcher.png"
done
install_manual quorvin-launcher.1 "$root"
install_manual launcherctl.1 "$root"
install_docs quorvin-launcher "$root"
build_package quorvin-launcher "$root" misc "desktop launcher of the game Quorvin
 Installs the game client of Quorvin, keeps it and its HD map files in step
 with what the game's servers publish, repairs a damaged installation and
 starts the game. Manifests are checked against their signatures where the
 configuration names content keys. The package also holds launcherctl, which
 runs the same commands without a window.
 .
 Updates of this package come from the package manager." usr/bin/quorvin-launcher usr/bin/launcherctl

root=$work/debian/quorvin-publish
install_program "$build/tools/publisher/quorvin-publish" "$root/usr/bin/quorvin-publish"
install_manual quorvin-publish.1 "$root"
install_docs quorvin-publish "$root"
build_package quorvin-publish "$root" utils "publisher of the Quorvin game client for its CDN
 Turns a game client folder into the manifest and archive that the Quorvin
 launcher installs from, an HD map folder into its index and revision folder,
 and a launcher build into a signed self-update feed. Every file is listed with
 its size, MD5 and SHA-256; with a minisign key the documents are signed." usr/bin/quorvin-publish
