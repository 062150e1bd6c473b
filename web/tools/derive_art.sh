#!/usr/bin/env bash
# Derives the pictures the page shows from the background picture (default src/assets/window_bg.jpg):
#   window_bg_1x.jpg       the picture at the size the fixed 960x680 window shows it (cover: 1247x680);
#   backdrop_blur10.jpg    that picture blurred as the link buttons' frosted glass (10 px), at a quarter size;
#   backdrop_blur20.jpg    the same for the download panel (20 px), also at a quarter size.
# A blurred picture holds no fine detail, so the small copies lose nothing when the page scales them up, and each
# costs the web process a sixteenth of its decoded size.
set -euo pipefail
assets="$(cd "$(dirname "$0")/../src/assets" && pwd)"
src="${1:-$assets/window_bg.jpg}"
convert=/usr/bin/convert # ImageMagick's, not a stand-in earlier on PATH
cover=1247x680

"$convert" "$src" -resize "$cover!" -strip -interlace JPEG -quality 85 -sampling-factor 4:2:0 "$assets/window_bg_1x.jpg"
"$convert" "$src" -resize "$cover!" -blur 0x10 -resize 25% -strip -quality 90 -sampling-factor 4:2:0 \
  "$assets/backdrop_blur10.jpg"
"$convert" "$src" -resize "$cover!" -blur 0x20 -resize 25% -strip -quality 90 -sampling-factor 4:2:0 \
  "$assets/backdrop_blur20.jpg"
identify "$assets/window_bg_1x.jpg" "$assets/backdrop_blur10.jpg" "$assets/backdrop_blur20.jpg"
