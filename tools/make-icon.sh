#!/usr/bin/env bash
# Draws the program's icon with ImageMagick: a film frame under a magnifier,
# at 256 and 48 pixels. The results are kept in app/dialog/icons; run this
# only to change them.
set -euo pipefail
out=$(cd "$(dirname "$0")/.." && pwd)/app/dialog/icons
mkdir -p "$out"
convert -size 256x256 xc:none \
  -fill '#27313d' -draw "roundrectangle 8,8 247,247 36,36" \
  -fill '#e9edf1' -draw "rectangle 40,44 180,156" \
  -fill '#27313d' \
  -draw "rectangle 48,50 62,60" -draw "rectangle 78,50 92,60" \
  -draw "rectangle 108,50 122,60" -draw "rectangle 138,50 152,60" \
  -draw "rectangle 48,140 62,150" -draw "rectangle 78,140 92,150" \
  -draw "rectangle 108,140 122,150" -draw "rectangle 138,140 152,150" \
  -fill '#5b8db8' -draw "rectangle 52,68 168,132" \
  -fill '#3c6a52' -draw "polygon 52,132 92,92 116,116 136,100 168,132" \
  -fill '#f3c94d' -draw "circle 150,82 150,90" \
  -fill none -stroke '#f3c94d' -strokewidth 16 -draw "circle 168,156 168,202" \
  -strokewidth 22 -draw "line 200,190 228,218" \
  -strip "$out/avi2zeb-256.png"
convert "$out/avi2zeb-256.png" -resize 48x48 -strip "$out/avi2zeb-48.png"
