#!/usr/bin/env bash
# Builds AVI_2_ZEB and starts it (arguments go to the program: a video to
# choose at once). Without a display it says so and runs the avi2zeb
# command-line demo (tools/run-demo.sh) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

has_display() {
  [ -n "${WAYLAND_DISPLAY:-}" ] && return 0
  [ -n "${DISPLAY:-}" ] || return 1
  command -v xdpyinfo >/dev/null || return 0
  xdpyinfo >/dev/null 2>&1
}

if ! has_display; then
  echo "No display here (DISPLAY and WAYLAND_DISPLAY name none that answers):"
  echo "AVI_2_ZEB is a window program, so the avi2zeb command-line demo runs instead."
  echo
  exec bash tools/run-demo.sh
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target AVI_2_ZEB
exec "$build/app/AVI_2_ZEB" "$@"
