#!/usr/bin/env bash
# Builds everything (Release) and runs all tests; then the engine tests again
# under AddressSanitizer, and the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_BENCHMARKS=ON
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

if [ "${ZEB_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_SANITIZE=ON
  cmake --build build-asan -j "$JOBS"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$JOBS" -L 'engine|app')
fi

if [ "${ZEB_SKIP_FUZZ:-0}" != 1 ] && command -v clang++ >/dev/null && [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEB_BUILD_FUZZERS=ON -DZEB_BUILD_TESTS=OFF
  cmake --build build-fuzz -j "$JOBS"
  bash fuzz/run.sh build-fuzz "${ZEB_FUZZ_SECONDS:-60}"
fi
