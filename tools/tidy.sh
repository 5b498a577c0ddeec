#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the project's own sources:
# engine, app, fuzz, tests, bench and examples, and the project's headers they
# include. Configures BUILD_DIR with clang for the compile commands of every
# target (tests, benchmarks and fuzz targets included; nothing is built) and
# checks each source file once. Exits non-zero on any warning. FILES, a
# regular expression of paths from the top of the tree, checks only the
# sources it matches (tools/tidy.sh build-tidy 2 'app/core/data/Paths\.cpp').
# Usage: tools/tidy.sh [BUILD_DIR] [JOBS] [FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-tidy}
jobs=${2:-$(nproc)}
files=${3:-"(engine|app|fuzz|tests|bench|examples)/"}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || {
  echo "tidy.sh: clang-tidy is missing" >&2
  exit 1
}
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy) || {
  echo "tidy.sh: run-clang-tidy is missing" >&2
  exit 1
}

# CMake's output is shown only when the configuration fails.
configure_log=$(mktemp)
trap 'rm -f "$configure_log"' EXIT
if ! CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DZEB_BUILD_BENCHMARKS=ON -DZEB_BUILD_FUZZERS=ON \
  >"$configure_log" 2>&1; then
  cat "$configure_log"
  echo "tidy.sh: configuring $build with clang failed" >&2
  exit 1
fi

# A source built into several targets (the engine into the library and the
# fuzz targets) is checked once, with its first compile command.
mkdir -p "$build/tidy"
python3 - "$build/compile_commands.json" "$build/tidy/compile_commands.json" "$root" <<'PY'
import json, os, sys
source, target, root = sys.argv[1:]
seen, kept = set(), []
for entry in json.load(open(source)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    top = os.path.relpath(path, root).split(os.sep)[0]
    if top in ("engine", "app", "fuzz", "tests", "bench", "examples") and path not in seen:
        seen.add(path)
        kept.append(entry)
json.dump(kept, open(target, "w"), indent=1)
print(f"clang-tidy: {len(kept)} source files")
PY

# run-clang-tidy asks for colours; the log is plain text.
"$runner" -clang-tidy-binary "$tidy" -p "$build/tidy" -j "$jobs" -quiet \
  -header-filter="^$root/(engine|app|fuzz|tests|bench|examples|include)/" \
  "^$root/$files" 2>&1 | sed 's/\x1b\[[0-9;]*m//g'
