#!/usr/bin/env bash
# Paints the launcher's background picture (1920x1047 JPEG): a dusk valley under a warm sky.
set -euo pipefail
out="${1:-$(dirname "$0")/../src/assets/window_bg.jpg}"
w=1920 h=1047
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Sky: deep violet at the top fading to ember near the horizon.
convert -size ${w}x700 gradient:'#0d0b1a'-'#5a2f1c' "$tmp/sky_top.png"
convert -size ${w}x347 gradient:'#5a2f1c'-'#1a0f0a' "$tmp/sky_low.png"
convert "$tmp/sky_top.png" "$tmp/sky_low.png" -append +repage "$tmp/sky.png"

# A low sun glow behind the ridges.
convert -size ${w}x${h} xc:none -fill 'rgba(255,180,90,0.55)' -draw "circle 1240,640 1240,520" \
  -blur 0x90 "$tmp/glow.png"

# Stars: sparse seeded noise kept only in the upper sky.
convert -size ${w}x${h} xc:black -seed 7 +noise Random -channel G -separate +channel \
  -threshold 99.85% -blur 0x0.7 \
  \( -size ${w}x${h} gradient:white-black -evaluate Pow 2.5 \) -compose Multiply -composite "$tmp/star_mask.png"
convert -size ${w}x${h} xc:'#fff6e0' "$tmp/star_mask.png" -alpha off -compose CopyOpacity -composite "$tmp/stars.png"

layer=0
ridge() { # colour, points... (drawn back to front)
  local colour="$1"; shift
  layer=$((layer + 1))
  convert -size ${w}x${h} xc:none -fill "$colour" -draw "polygon $*" "$tmp/ridge_${layer}.png"
}
ridge '#2a1a22' 0,620 180,540 360,585 560,470 760,560 930,500 1120,590 1320,480 1520,560 1720,500 1920,560 1920,1047 0,1047
ridge '#1d1319' 0,700 220,610 420,680 640,590 820,690 1040,620 1260,700 1460,610 1700,690 1920,630 1920,1047 0,1047
ridge '#120c10' 0,800 260,720 520,790 760,730 980,820 1240,740 1500,810 1760,750 1920,790 1920,1047 0,1047
ridge '#08060a' 0,920 300,860 620,930 900,870 1200,950 1480,880 1760,940 1920,900 1920,1047 0,1047

# Haze between the ridges.
convert -size ${w}x${h} xc:none -fill 'rgba(242,175,78,0.10)' -draw "rectangle 0,600 1920,760" -blur 0x60 "$tmp/haze.png"

convert "$tmp/sky.png" "$tmp/stars.png" "$tmp/glow.png" "$tmp/ridge_1.png" "$tmp/haze.png" \
  "$tmp/ridge_2.png" "$tmp/ridge_3.png" "$tmp/ridge_4.png" -background none -flatten -extent ${w}x${h} \
  -attenuate 0.4 +noise Gaussian -strip -interlace JPEG -quality 82 -sampling-factor 4:2:0 "$out"
identify "$out"

# The display-size copy and the blurred copies the frosted panels show are derived from the picture.
bash "$(dirname "$0")/derive_art.sh" "$out"
