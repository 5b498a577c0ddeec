#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as another project would:
# the example train_recognise, copied out of the tree, is built once with
# CMake's find_package(zeb062 CONFIG) and once with its pkg-config Makefile,
# and both programs run. The installed avi2zeb runs from the prefix too.
# Usage: installed_package_test.sh BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in include/zeb062/AssociativeMemory.h; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libzeb062.so.1' | head -n 1)")
[ -n "$libdir" ] && [ -L "$libdir/libzeb062.so" ] || { echo "no libzeb062.so.1 with its link"; exit 1; }
[ -f "$libdir/cmake/zeb062/zeb062Config.cmake" ] || { echo "no CMake package"; exit 1; }
[ -f "$libdir/cmake/zeb062/zeb062ConfigVersion.cmake" ] || { echo "no package version file"; exit 1; }
[ -f "$libdir/pkgconfig/zeb062.pc" ] || { echo "no zeb062.pc"; exit 1; }

# The example outside the tree, as a user would copy it.
cp -r "$source/examples/train_recognise" "$work/example"
check_run() {
  local program=$1 out
  out=$("$program")
  echo "$out"
  grep -q "all trained pictures recognised" <<<"$out"
}

echo "== find_package(zeb062 CONFIG)"
cmake -S "$work/example" -B "$work/example-cmake" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log"
cmake --build "$work/example-cmake" >"$work/build.log"
check_run "$work/example-cmake/train_recognise"

echo "== a major version the package does not offer is refused"
mkdir -p "$work/v2"
printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' 'project(v2 LANGUAGES C)' \
  'find_package(zeb062 2.0 CONFIG REQUIRED)' >"$work/v2/CMakeLists.txt"
if cmake -S "$work/v2" -B "$work/v2/build" -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_PREFIX_PATH="$prefix" >"$work/v2.log" 2>&1; then
  echo "find_package(zeb062 2.0) accepted version 1"
  exit 1
fi

echo "== pkg-config"
header_version=$(sed -nE 's/^#define ZEB062_VERSION_STRING "(.*)"$/\1/p' \
  "$prefix/include/zeb062/AssociativeMemory.h")
pc_version=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion zeb062)
echo "zeb062.pc: version $pc_version"
[ "$pc_version" = "$header_version" ] || { echo "header says $header_version"; exit 1; }
PKG_CONFIG_PATH="$libdir/pkgconfig" make -C "$work/example" CC="$cc" >"$work/make.log"
check_run "$work/example/train_recognise"

echo "== installed avi2zeb"
if [ -x "$prefix/bin/avi2zeb" ]; then
  "$prefix/bin/avi2zeb" --version
fi
