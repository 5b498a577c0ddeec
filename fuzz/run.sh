#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time from freshly generated seeds.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS]
# Exits non-zero on any crash, leak, timeout or sanitizer report.
set -euo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
work="$build/fuzz/run"
rm -rf "$work"
mkdir -p "$work/artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"

corpus="$work/corpus/packed_image_read"
mkdir -p "$corpus"
"$build/fuzz/packed_image_seeds" "$corpus"
echo "packed_image_read: ${seconds}s"
"$build/fuzz/packed_image_read" \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$corpus"
echo "packed_image_read: no crash, leak or sanitizer report"
