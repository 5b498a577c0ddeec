#!/usr/bin/env bash
# Screenshots of AVI_2_ZEB's dialog at each step of a real session on the
# opencv-doc clips (idle, adding, end of run, searching with overlays, results
# with shares, side-by-side playback), taken on a virtual X server (Xvfb).
#
#   tools/screenshots.sh [OUTPUT_FOLDER]    (default: a new temporary folder)
#
# The pictures are written outside the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=${1:-$(mktemp -d -t avi2zeb-screenshots.XXXXXX)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target dialog_screenshots

mkdir -p "$out"
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb \
  "$build/tests/dialog/dialog_screenshots" "$out"
echo "screenshots in $out"
