#!/usr/bin/env bash
# Builds everything (Release, warnings as errors) and runs all tests; checks
# the formatting of the project's C and C++ files and runs clang-tidy over
# them; builds the Debian package
# and, as root, installs it, runs avi2zeb from it and removes it; runs the
# threaded tests under ThreadSanitizer; the engine and indexer tests again
# under AddressSanitizer and UBSan; and the fuzz targets for a bounded time.
# The library and avi2zeb are also built and tested without Qt. A failing
# stage does not stop the others. Ends with each stage's own figures (a test
# run by several stages counts once in each) and a one-line verdict, and
# exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
logs=$(mktemp -d)
status=0
checks_passed=0
checks_failed=0
failed_stages=()

# stage NAME COMMAND...: runs one stage, notes its time and whether it failed.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: done in $((SECONDS - start)) s"
  else
    echo "=== $name: FAILED after $((SECONDS - start)) s"
    failed_stages+=("$name")
    status=1
  fi
}
# check NAME COMMAND...: a stage that counts as one test in the summary.
check() {
  local before=${#failed_stages[@]}
  stage "$@"
  if [ "${#failed_stages[@]}" -eq "$before" ]; then
    checks_passed=$((checks_passed + 1))
  else
    checks_failed=$((checks_failed + 1))
  fi
}
# run_ctest LOG DIR ARGS...: ctest in DIR, its output also in LOG. Tests
# that fail are run once more, alone (output in LOG.rerun): the stage passes
# when they pass then, and the summary still names them, so that a test that
# fails only now and then under a loaded machine is seen without hiding the
# rest of the run.
run_ctest() {
  local log=$1 dir=$2
  shift 2
  rm -f "$log.rerun"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] && return 0
  grep -qE "tests passed, [0-9]+ tests? failed out of" "$log" || return "$rc"
  echo "=== running the failed tests again, one at a time"
  (cd "$dir" && ctest --output-on-failure -j 1 --rerun-failed) 2>&1 | tee "$log.rerun"
  return "${PIPESTATUS[0]}"
}

format_check() {
  git ls-files -z '*.c' '*.cpp' '*.h' ':!:fuzz/corpus/*' |
    xargs -0 clang-format --dry-run --Werror
}

# clang-tidy with the checks of .clang-tidy over the project's own sources
# (tools/tidy.sh); any warning fails.
tidy_figures="not run"
tidy() {
  bash tools/tidy.sh build-tidy "$JOBS" >"$logs/tidy.log" 2>&1
  local rc=$? files findings
  files=$(sed -n 's/^clang-tidy: \([0-9]*\) source files$/\1/p' "$logs/tidy.log")
  findings=$(grep -E "(warning|error): .*\[[a-z0-9.,-]+\]$" "$logs/tidy.log" | sort -u)
  tidy_figures="${files:-0} source files, $(grep -c . <<<"$findings") findings"
  [ -z "$findings" ] || echo "$findings"
  [ "$rc" -eq 0 ] || tail -n 20 "$logs/tidy.log"
  return "$rc"
}

release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_BENCHMARKS=ON \
    -DZEB_WERROR=ON &&
    cmake --build build -j "$JOBS" &&
    run_ctest "$logs/release.log" build
}

# The package made from the Release build, installed as a user would install
# it on Debian 12 (needs root), its avi2zeb run, and removed again.
debian_package() {
  rm -f build/zeb062_*.deb
  (cd build && cpack -G DEB) || return 1
  local deb
  deb=$(ls build/zeb062_*.deb) || return 1
  if [ "$(id -u)" != 0 ]; then
    echo "not root: $deb made, not installed"
    return 0
  fi
  local ok=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >"$logs/deb.log" 2>&1 || ok=1
  if [ "$ok" = 0 ]; then
    /usr/bin/avi2zeb --version || ok=1
    pkg-config --modversion zeb062 || ok=1
  else
    cat "$logs/deb.log"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq zeb062 >>"$logs/deb.log" 2>&1 || ok=1
  return $ok
}

# The tests of the threaded parts of the indexer (the worker and the video
# source's read-ahead; label "app_threads"), built with clang and ThreadSanitizer.
thread_sanitizer() {
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEB_SANITIZE_THREAD=ON -DZEB_WERROR=ON -DZEB_BUILD_EXAMPLES=OFF &&
    cmake --build build-tsan -j "$JOBS" --target app_worker_test app_read_ahead_test \
      app_video_source_test &&
    TSAN_OPTIONS="suppressions=$PWD/tests/app/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
      run_ctest "$logs/tsan.log" build-tsan -L app_threads
}

address_sanitizer() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_SANITIZE=ON &&
    cmake --build build-asan -j "$JOBS" &&
    ASAN_OPTIONS=detect_leaks=1 run_ctest "$logs/asan.log" build-asan -L 'engine|app'
}

# The library and avi2zeb without the dialog, as on a machine without Qt:
# Qt is hidden from CMake, so any dependency on it fails the build.
without_qt() {
  cmake -S . -B build-noqt -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_WERROR=ON \
    -DZEB_BUILD_DIALOG=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DZEB_BUILD_EXAMPLES=OFF &&
    cmake --build build-noqt -j "$JOBS" &&
    run_ctest "$logs/noqt.log" build-noqt -L 'engine|app'
}

fuzzed=0
fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEB_BUILD_FUZZERS=ON -DZEB_BUILD_TESTS=OFF -DZEB_WERROR=ON &&
    cmake --build build-fuzz -j "$JOBS" &&
    bash fuzz/run.sh build-fuzz "${ZEB_FUZZ_SECONDS:-60}" | tee "$logs/fuzz.log"
  local rc=${PIPESTATUS[0]}
  fuzzed=$(grep -c "no crash, leak or sanitizer report" "$logs/fuzz.log" || true)
  return "$rc"
}

if command -v clang-format >/dev/null; then
  check "format (clang-format --dry-run --Werror)" format_check
else
  check "format: clang-format is missing" false
fi
if [ "${ZEB_SKIP_TIDY:-0}" = 1 ]; then
  tidy_figures="skipped (ZEB_SKIP_TIDY=1)"
elif command -v clang-tidy >/dev/null && command -v run-clang-tidy >/dev/null; then
  check "clang-tidy (.clang-tidy, warnings as errors)" tidy
else
  check "clang-tidy: clang-tidy or run-clang-tidy is missing" false
fi
stage "Release build and tests" release
if [ "${ZEB_SKIP_DEB:-0}" != 1 ]; then
  check "Debian package" debian_package
fi
if [ "${ZEB_SKIP_NOQT:-0}" != 1 ]; then
  stage "Without Qt (library and avi2zeb)" without_qt
fi
if [ "${ZEB_SKIP_SANITIZERS:-0}" != 1 ]; then
  stage "ThreadSanitizer" thread_sanitizer
  stage "AddressSanitizer and UBSan" address_sanitizer
fi
if [ "${ZEB_SKIP_FUZZ:-0}" != 1 ] && command -v clang++ >/dev/null && [ -f fuzz/CMakeLists.txt ]; then
  stage "fuzz targets" fuzz
fi

# failed_tests LOG: the tests ctest's LOG lists as failed, one a line.
failed_tests() {
  sed -n '/The following tests FAILED:/,/^Errors while running/p' "$1" |
    grep -E '^[[:space:]]+[0-9]+ - ' | sed 's/^[[:space:]]*/    /'
}

# ctest ends each run with "NN% tests passed, F tests failed out of T"; a run
# that ended without that line (a build that failed) is reported as such.
echo "=== summary"
printf '%-34s %s\n' "checks (format, tidy, package)" "$checks_passed passed, $checks_failed failed"
printf '%-34s %s\n' "clang-tidy" "$tidy_figures"
for entry in "release:Release" "noqt:Without Qt" "tsan:ThreadSanitizer" "asan:AddressSanitizer and UBSan"; do
  log="$logs/${entry%%:*}.log"
  name=${entry#*:}
  [ -f "$log" ] || continue
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -n 1)
  if [ -z "$line" ]; then
    printf '%-34s %s\n' "$name" "no test run (the build failed)"
    continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  printf '%-34s %s\n' "$name" "$((t - f)) of $t tests passed, $f failed"
  # ctest's own list of the failed tests, so the end of the output names them.
  failed_tests "$log"
  if [ -f "$log.rerun" ]; then
    line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log.rerun" | tail -n 1)
    [ -n "$line" ] || line="0% tests passed, 0 tests failed out of 0"
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    printf '%-34s %s\n' "  run again" "$((t - f)) of $t passed, $f failed"
    failed_tests "$log.rerun"
  fi
done
printf '%-34s %s\n' "fuzz targets" "$fuzzed run clean"
if [ "$status" -eq 0 ]; then
  echo "verdict: all stages passed"
else
  echo "verdict: FAILED: $(IFS=,; echo "${failed_stages[*]}" | sed 's/,/, /g')"
fi
exit $status
