#!/usr/bin/env bash
# Checks the packages in dist/ (scripts/package.sh builds them):
#   - the desktop entry passes desktop-file-validate, the AppStream metadata `appstreamcli validate --pedantic`;
#   - lintian reports no error (warnings and notes are printed);
#   - as root: apt-get installs both packages; the installed quorvin-launcher opens its window under Xvfb; the
#     installed quorvin-publish and launcherctl run the demo (publish, then install from the local CDN); apt-get
#     purge removes every file the packages installed, and the player's data stays. The machine is left as it was.
# Each step that lacks a tool (or root) is skipped with the reason; under CI (CI=true) that is an error.
# Environment: SHOT_DIR (a folder for a screenshot of the installed launcher's window, where ImageMagick's
# import is installed).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

say() { echo "package-check: $*"; }
fail() {
  echo "package-check: FAILED: $*" >&2
  exit 1
}
# Prints why a step is skipped; under CI a skipped step fails the run.
skipped() {
  [[ ${CI:-} == true ]] && fail "$* (required under CI)"
  say "skipped: $*"
}
missing_tools() {
  local tool absent=()
  for tool in "$@"; do command -v "${tool%%:*}" >/dev/null || absent+=("${tool%%:*} (${tool#*:})"); done
  ((${#absent[@]})) && echo "${absent[*]}"
  return 0
}

shopt -s nullglob
launcher_debs=(dist/quorvin-launcher_*_amd64.deb)
publish_debs=(dist/quorvin-publish_*_amd64.deb)
((${#launcher_debs[@]} == 1 && ${#publish_debs[@]} == 1)) ||
  fail "dist/ must hold one quorvin-launcher and one quorvin-publish package (bash scripts/package.sh)"
launcher_deb=$repo/${launcher_debs[0]}
publish_deb=$repo/${publish_debs[0]}
version=$(dpkg-deb -f "$launcher_deb" Version)

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-package-check.XXXXXX")
installed_here=0
xvfb_pid=
launcher_pid=
cleanup() {
  set +e
  [[ -n $launcher_pid ]] && kill "$launcher_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  ((installed_here)) && DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quorvin-launcher quorvin-publish >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- metadata -------------------------------------------------------------------------------------------------
dpkg-deb -x "$launcher_deb" "$work/contents"
absent=$(missing_tools desktop-file-validate:desktop-file-utils appstreamcli:appstream)
if [[ -n $absent ]]; then
  skipped "metadata checks: missing $absent (bash scripts/setup.sh installs them)"
else
  desktop-file-validate "$work/contents/usr/share/applications/com.quorvin.launcher.desktop" ||
    fail "desktop-file-validate"
  say "desktop-file-validate: com.quorvin.launcher.desktop passes"
  # --no-net: the check needs no network; the screenshot's address is not fetched.
  appstreamcli validate --pedantic --no-net "$work/contents/usr/share/metainfo/com.quorvin.launcher.metainfo.xml" ||
    fail "appstreamcli validate --pedantic"
fi

# --- lintian --------------------------------------------------------------------------------------------------
absent=$(missing_tools lintian:lintian)
if [[ -n $absent ]]; then
  skipped "lintian: missing $absent (bash scripts/setup.sh installs it)"
else
  # Warnings and notes are shown; an error fails the check.
  status=0
  lintian --fail-on error --display-level ">=pedantic" "$launcher_deb" "$publish_deb" >"$work/lintian.txt" 2>&1 ||
    status=$?
  grep -v "running with root privileges" "$work/lintian.txt" || true
  ((status == 0)) || fail "lintian reports errors"
  say "lintian: no errors ($(grep -c '^W:' "$work/lintian.txt" || true) warnings)"
fi

# --- install, run, purge --------------------------------------------------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
  skipped "install check: needs root for apt-get"
  exit 0
fi
for package in quorvin-launcher quorvin-publish; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    skipped "install check: $package is already installed on this machine, which the check would change"
    exit 0
  fi
done
absent=$(missing_tools apt-get:apt Xvfb:xvfb xdotool:xdotool xwininfo:x11-utils)
if [[ -n $absent ]]; then
  skipped "install check: missing $absent (bash scripts/setup.sh installs them)"
  exit 0
fi

installed_here=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$launcher_deb" "$publish_deb" \
  >"$work/apt-install.log" 2>&1 || { cat "$work/apt-install.log" >&2; fail "apt-get install"; }
say "apt-get install: quorvin-launcher and quorvin-publish $version installed"
dpkg-query -L quorvin-launcher quorvin-publish | sort -u > "$work/installed.txt"
for program in quorvin-launcher launcherctl quorvin-publish; do
  [[ $("/usr/bin/$program" --version) == "$program $version" ]] || fail "/usr/bin/$program --version"
done
/usr/bin/quorvin-launcher --help | grep -q "Updates of this launcher come from your system's package manager." ||
  fail "the packaged launcher's help does not say that updates come from the package manager"

# The player's own folders, throw-away: everything the programs write stays in them.
home=$work/home
data=$home/.local/share
mkdir -p "$data"
player_env=(HOME="$home" XDG_DATA_HOME="$data" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config"
  XDG_STATE_HOME="$home/.local/state")

# What /usr/bin holds now: the installed programs must not change it while they run.
ls -A /usr/bin > "$work/usr-bin.before"

# The window, from the installed program, under a private Xvfb.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.2; done
[[ -s $work/display ]] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
display=:$(head -n1 "$work/display")
# LAUNCHER_BRIDGE_LOG=1: the page's calls are written to standard error, so the check sees the page running.
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "${player_env[@]}" DISPLAY="$display" LAUNCHER_BRIDGE_LOG=1 \
  /usr/bin/quorvin-launcher >"$work/launcher.log" 2>&1 &
launcher_pid=$!
window=$(DISPLAY=$display timeout 60 xdotool search --sync --name '^Quorvin Launcher$' 2>/dev/null | head -n1) ||
  true
[[ -n $window ]] || { cat "$work/launcher.log" >&2; fail "the installed launcher opened no window"; }
size=$(DISPLAY=$display xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[[ $size == 960x680 ]] || fail "the window is $size, not 960x680"
say "the installed /usr/bin/quorvin-launcher opened its window ($size) on Xvfb"
# The page's own start-up reads its links through the command handler.
for _ in $(seq 450); do grep -q "get_config ok" "$work/launcher.log" && break; sleep 0.2; done
grep -q "get_config ok" "$work/launcher.log" || { cat "$work/launcher.log" >&2; fail "the page did not start"; }
say "the page runs in it"
if [[ -n ${SHOT_DIR:-} ]] && command -v import >/dev/null; then
  sleep 2 # the page's first paint
  mkdir -p "$SHOT_DIR"
  DISPLAY=$display import -window "$window" "$SHOT_DIR/installed-window.png" && say "screenshot: $SHOT_DIR/installed-window.png"
fi
# The page's own close button ends the launcher with status 0 (clicked again while the page is still busy).
for _ in $(seq 30); do
  DISPLAY=$display xdotool mousemove --window "$window" 938 20 click 1 2>/dev/null || true
  for _ in $(seq 5); do kill -0 "$launcher_pid" 2>/dev/null || break 2; sleep 0.2; done
done
if kill -0 "$launcher_pid" 2>/dev/null; then
  fail "the launcher did not end when its window was closed"
fi
status=0
wait "$launcher_pid" || status=$?
((status == 0)) || fail "the launcher ended with status $status when its window was closed"
launcher_pid=
kill "$xvfb_pid" 2>/dev/null || true
xvfb_pid=

# The demo with the installed programs: quorvin-publish publishes a generated client, launcherctl installs it from
# the local CDN (its --config names the demo configuration) into the player's folders.
env "${player_env[@]}" DEMO_PROGRAMS=/usr/bin DEMO_WORK="$work/demo" bash scripts/demo.sh >"$work/demo.log" 2>&1 ||
  { cat "$work/demo.log" >&2; fail "the demo with the installed programs"; }
install_dir=$work/demo/home/.local/share/Quorvin/orvik
[[ -x $install_dir/orvik ]] || { cat "$work/demo.log" >&2; fail "launcherctl installed no client"; }
grep -q '"command":"start_download","ok"' "$work/demo.log" || fail "start_download did not succeed"
say "the installed launcherctl installed the demo client from the local CDN into $install_dir"

ls -A /usr/bin | diff "$work/usr-bin.before" - >&2 || fail "the installed programs changed /usr/bin"
cmp -s /usr/bin/quorvin-launcher "$work/contents/usr/bin/quorvin-launcher" ||
  fail "/usr/bin/quorvin-launcher is not the packaged file any more"
say "/usr/bin is as the packages installed it"

# Purge: every installed file goes, the player's data stays.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quorvin-launcher quorvin-publish >"$work/apt-purge.log" 2>&1 ||
  { cat "$work/apt-purge.log" >&2; fail "apt-get purge"; }
installed_here=0
left=()
while read -r path; do
  [[ -e $path && ! -d $path ]] && left+=("$path")
done < "$work/installed.txt"
for folder in /usr/share/doc/quorvin-launcher /usr/share/doc/quorvin-publish; do
  [[ -e $folder ]] && left+=("$folder")
done
((${#left[@]} == 0)) || fail "apt-get purge left ${left[*]}"
say "apt-get purge removed all $(grep -c '' "$work/installed.txt") paths the packages installed"
for kept in "$install_dir/orvik" "$data/com.quorvin.launcher/logs/launcher.log"; do
  [[ -e $kept ]] || fail "the player's $kept is gone after the purge"
done
say "the player's data stays: the client in $install_dir and the launcher's log"
say "all package checks passed"
