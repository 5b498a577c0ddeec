#!/usr/bin/env bash
# Builds avi2zeb, indexes two sample clips of opencv-doc and searches a third
# one, which is the first clip at another frame rate with damaged frames.
# The index lives in BUILD_DIR/demo (started afresh on every run).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
samples=/usr/share/doc/opencv-doc/examples/data

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target avi2zeb

data="$build/demo/current.dat"
rm -rf "$build/demo"
mkdir -p "$build/demo"
avi2zeb="$build/app/avi2zeb"

echo "== avi2zeb add Megamind.avi tree.avi"
"$avi2zeb" --data "$data" add "$samples/Megamind.avi" "$samples/tree.avi"
echo
echo "== avi2zeb list"
"$avi2zeb" --data "$data" list
echo
echo "== avi2zeb search Megamind_bugy.avi (demo video in $build/demo/demo.avi)"
"$avi2zeb" --data "$data" --demo --ranges 5 search "$samples/Megamind_bugy.avi"
