#!/usr/bin/env bash
# Builds the tree as a subproject of tests/package/subproject in a Debug build
# and runs the example linked to it. As a subproject the tree builds the
# library only (no programs, tests or install rules of its own), and a Debug
# build compiles it with the build type's flags, not Release's -O3.
# Usage: subproject_test.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER [LAUNCHER]
set -euo pipefail
source=$1 work=$2 cc=$3 cxx=$4 launcher=${5:-}
rm -rf "$work"
cmake -S "$source/tests/package/subproject" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZEB_SOURCE_DIR="$source" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work.configure.log"
cmake --build "$work" --target train_recognise >"$work.build.log"
"$work/train_recognise"

targets=$(cmake --build "$work" --target help)
for t in avi2zeb AVI_2_ZEB zeb_c_consumer zeb_track_objects; do
  if grep -qw "$t" <<<"$targets"; then
    echo "the subproject defines $t"
    exit 1
  fi
done
grep -q "engine/tree/Search.cpp" "$work/compile_commands.json" ||
  { echo "no engine sources in the subproject's build"; exit 1; }
if grep -q -- "-O3" "$work/compile_commands.json"; then
  echo "a Debug build compiles with -O3:"
  grep -m 3 -- "-O3" "$work/compile_commands.json"
  exit 1
fi
echo "the library builds as a subproject"
