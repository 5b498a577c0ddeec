#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time from freshly generated seeds and
# the corpus kept in fuzz/corpus/TARGET (the minimised corpus of the long
# campaign, see BENCHMARKS.md).
# Usage: fuzz/run.sh BUILD_DIR [SECONDS]
# Exits non-zero on any crash, leak, timeout or sanitizer report.
set -euo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
work="$build/fuzz/run"
kept="$(cd "$(dirname "$0")" && pwd)/corpus"
rm -rf "$work"
mkdir -p "$work/artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"

# run TARGET SEEDER MAX_LEN: seeds a fresh corpus (SEEDER may be empty) with
# the kept one, then fuzzes for $seconds.
run() {
  local target=$1 seeder=$2 max_len=$3
  local corpus="$work/corpus/$target"
  mkdir -p "$corpus"
  if [ -n "$seeder" ]; then "$build/fuzz/$seeder" "$corpus"; fi
  if [ -d "$kept/$target" ]; then cp "$kept/$target"/. "$corpus"/ -r; fi
  echo "$target: ${seconds}s"
  "$build/fuzz/$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" "$corpus"
  echo "$target: no crash, leak or sanitizer report"
}

run packed_image_read packed_image_seeds 65536
run cluster_image_read cluster_image_seeds 65536
run api_sequence "" 4096
run memory_file_load memory_file_seeds 70000
if [ -x "$build/fuzz/data_file_load" ]; then
  run data_file_load data_file_seeds 70000
  run data_file_table data_file_seeds 70000
fi
if [ -x "$build/fuzz/shard_result_read" ]; then
  run shard_result_read shard_result_seeds 65536
fi
