#!/usr/bin/env bash
# End-to-end throughput of the indexer, measured in one run so that the
# ratios hold on a busy machine. For each video:
#   decode  - OpenCV's capture alone (grab, retrieve the full-size BGR frame,
#             resize to 320x240, grey): how the indexer decoded before its own
#             video source, the yardstick of the targets
#   source  - the indexer's video source alone (grab and the 320x240 grey
#             picture, decoded 4 frames ahead as the worker reads it)
#   add     - avi2zeb add of the video into an empty data file
#   search  - avi2zeb search of the video against an index
# and, when BEFORE names another avi2zeb program (an older build), its add
# and search of the same videos in the same run.
#
# Videos: a 10-minute 720x528 Xvid AVI (15,000 frames at 25 frames/s made
# from the Megamind clips; added, then searched against its own index), the
# 270-frame Megamind.avi clip (searched against that 10-minute index) and a
# 3-minute 720x528 H.264 MP4 made the same way (added into an index of its
# own, then searched against it). Figures are frames per second over the
# wall-clock time of the whole command (start-up, data file load and save
# included); every figure, and each ratio to decode, is the median of REPEATS
# runs (the ratio is taken per run).
#
#   tools/bench-e2e.sh              build (Release) and measure
#   BEFORE=/path/to/avi2zeb tools/bench-e2e.sh
#   tools/bench-e2e.sh hour         peak memory of adding an hour of video
#
# Environment: BUILD (default build-bench), REPEATS (default 3), JOBS (default 2).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
REPEATS=${REPEATS:-3}
BEFORE=${BEFORE:-}
SAMPLES=/usr/share/doc/opencv-doc/examples/data
CACHE=$BUILD/cache

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target avi2zeb zeb_make_long_video zeb_decode_only >/dev/null
AVI2ZEB=$BUILD/app/avi2zeb
DECODE=$BUILD/bench/zeb_decode_only
mkdir -p "$CACHE"

# Makes (once) a long video: name (its extension picks the codec), frames,
# width, height, clips...
video() {
  local name=$1 out=$CACHE/$1
  shift
  [ -s "$out" ] || "$BUILD/bench/zeb_make_long_video" "$CACHE/part.$name" "$@" >&2
  [ -s "$out" ] || mv "$CACHE/part.$name" "$out"
  echo "$out"
}

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fps() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f\n", n / (b - a) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }

if [ "${1:-}" = hour ]; then
  HOUR=$(video long-60min-320x240.avi 90000 320 240 \
    $SAMPLES/Megamind.avi $SAMPLES/Megamind_bugy.avi $SAMPLES/tree.avi $SAMPLES/vtest.avi)
  rm -f "$CACHE/hour.dat"
  echo "load before: $(uptime)"
  /usr/bin/time -v "$AVI2ZEB" --data "$CACHE/hour.dat" add "$HOUR" 2>&1 |
    grep -E 'Added|Elapsed|Maximum resident'
  echo "load after: $(uptime)"
  exit 0
fi

TEN=$(video long-10min-720x528.avi 15000 720 528 $SAMPLES/Megamind.avi $SAMPLES/Megamind_bugy.avi)
MP4=$(video long-3min-720x528.mp4 4500 720 528 $SAMPLES/Megamind.avi $SAMPLES/Megamind_bugy.avi)
CLIP=$SAMPLES/Megamind.avi
LOG=$(mktemp)
WORK=$(mktemp -d)
trap 'rm -rf "$LOG" "$WORK"' EXIT

decodeRate() { "$DECODE" "$1" 1 "${2:-opencv}" | awk '{ print $3 }'; }

# add KEY PROGRAM DATA VIDEO: frames/s of adding VIDEO into an empty DATA.
add() {
  local a b n
  rm -f "$3"
  a=$(now)
  n=$("$2" --data "$3" add "$4" | sed -n 's/^Added .*: \([0-9]*\) frames.*/\1/p')
  b=$(now)
  echo "$1 $(fps "$n" "$a" "$b")" >>"$LOG"
}

# search KEY PROGRAM DATA VIDEO
search() {
  local a b n
  a=$(now)
  n=$("$2" --data "$3" search "$4" | sed -n 's/^Searched .*, \([0-9]*\) frames)$/\1/p')
  b=$(now)
  echo "$1 $(fps "$n" "$a" "$b")" >>"$LOG"
}

# One video: decode, source, add and search (and BEFORE's add and search),
# with the ratios of this run. name video data [index video for the search]
measure() {
  local name=$1 file=$2 data=$3
  echo "${name}_decode $(decodeRate "$file")" >>"$LOG"
  echo "${name}_source $(decodeRate "$file" source)" >>"$LOG"
  if [ -n "$BEFORE" ]; then
    add "${name}_add_before" "$BEFORE" "$data.before" "$file"
    search "${name}_search_before" "$BEFORE" "$data.before" "$file"
  fi
  add "${name}_add" "$AVI2ZEB" "$data" "$file"
  search "${name}_search" "$AVI2ZEB" "$data" "$file"
  local d s a
  d=$(grep "^${name}_decode " "$LOG" | tail -1 | awk '{ print $2 }')
  a=$(grep "^${name}_add " "$LOG" | tail -1 | awk '{ print $2 }')
  s=$(grep "^${name}_search " "$LOG" | tail -1 | awk '{ print $2 }')
  echo "${name}_ratio_add $(ratio "$a" "$d")" >>"$LOG"
  echo "${name}_ratio_search $(ratio "$s" "$d")" >>"$LOG"
}

echo "load before: $(uptime)"
for r in $(seq "$REPEATS"); do
  measure ten "$TEN" "$WORK/ten.dat"
  # The short clip against the 10-minute index (start-up and load included).
  echo "clip_decode $(decodeRate "$CLIP")" >>"$LOG"
  echo "clip_source $(decodeRate "$CLIP" source)" >>"$LOG"
  [ -z "$BEFORE" ] || search clip_search_before "$BEFORE" "$WORK/ten.dat.before" "$CLIP"
  search clip_search "$AVI2ZEB" "$WORK/ten.dat" "$CLIP"
  echo "clip_ratio_search $(ratio "$(grep '^clip_search ' "$LOG" | tail -1 | awk '{ print $2 }')" \
    "$(grep '^clip_decode ' "$LOG" | tail -1 | awk '{ print $2 }')")" >>"$LOG"
  measure mp4 "$MP4" "$WORK/mp4.dat"
done
echo "load after:  $(uptime)"

m() { grep "^$1 " "$LOG" | awk '{ print $2 }' | median; }
row() {
  local label=$1 key=$2 op=$3
  local before="-"
  [ -z "$BEFORE" ] || before=$(m "${key}_${op}_before")
  printf '%-40s %8s %8s %8s %8s %8s\n' "$label" "$(m "${key}_decode")" "$(m "${key}_source")" \
    "$before" "$(m "${key}_${op}")" "$(m "${key}_ratio_${op}")"
}
echo
echo "Medians of $REPEATS runs, frames per second; ratio = avi2zeb / decode (per run, median)"
printf '%-40s %8s %8s %8s %8s %8s\n' "video, command" "decode" "source" "before" "avi2zeb" "ratio"
row "10 min 720x528 Xvid (15000 frames), add" ten add
row "10 min 720x528 Xvid, search" ten search
row "Megamind.avi (270 frames), search" clip search
row "3 min 720x528 H.264 (4500 frames), add" mp4 add
row "3 min 720x528 H.264, search" mp4 search
