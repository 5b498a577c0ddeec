#!/usr/bin/env bash
# Builds everything (Release) and runs all tests; then the engine and indexer
# tests again under AddressSanitizer and UBSan, and the fuzz targets for a
# bounded time. Ends with one summary line "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
logs=$(mktemp -d)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_BENCHMARKS=ON
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS") | tee "$logs/release.log"

if [ "${ZEB_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_SANITIZE=ON
  cmake --build build-asan -j "$JOBS"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$JOBS" -L 'engine|app') \
    | tee "$logs/asan.log"
fi

fuzzed=0
if [ "${ZEB_SKIP_FUZZ:-0}" != 1 ] && command -v clang++ >/dev/null && [ -f fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEB_BUILD_FUZZERS=ON -DZEB_BUILD_TESTS=OFF
  cmake --build build-fuzz -j "$JOBS"
  bash fuzz/run.sh build-fuzz "${ZEB_FUZZ_SECONDS:-60}" | tee "$logs/fuzz.log"
  fuzzed=$(grep -c "no crash, leak or sanitizer report" "$logs/fuzz.log" || true)
fi

# ctest ends each run with "NN% tests passed, F tests failed out of T".
passed=0
failed=0
for log in "$logs"/release.log "$logs"/asan.log; do
  [ -f "$log" ] || continue
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -n 1)
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
done
echo "fuzz targets run clean: $fuzzed"
echo "${passed} passed, ${failed} failed"
