#!/usr/bin/env bash
# End-to-end throughput of the indexer, measured in one run so that the
# ratios hold on a busy machine. For each video:
#   decode  - OpenCV's capture alone (grab, retrieve the full-size BGR frame,
#             resize to 320x240, grey): how the indexer decoded before its own
#             video source, the yardstick of the targets
#   source  - the indexer's video source alone (grab and the 320x240 grey
#             picture, decoded 4 frames ahead as the worker reads it)
#   reduced - the same at the codec's reduced resolution (what --fast-decode
#             asks for)
#   add     - avi2zeb add of the video into an empty data file
#   search  - avi2zeb search of the video against an index
#   fast    - avi2zeb --fast-decode add and search, into an index of its own
# and, when BEFORE names another avi2zeb program (an older build), its add
# and search of the same videos in the same run.
#
# Videos: a 10-minute 720x528 Xvid AVI (15,000 frames at 25 frames/s made
# from the Megamind clips; added, then searched against its own index), the
# 270-frame Megamind.avi clip (searched against that 10-minute index), the
# 9-second Megamind_bugy.avi (270 frames at 30 frames/s, searched against an
# index of three films: Megamind.avi, tree.avi and vtest.avi) and a
# 3-minute 720x528 H.264 MP4 made the same way (added into an index of its
# own, then searched against it). Figures are frames per second over the
# wall-clock time of the whole command (start-up, data file load and save
# included); every figure, and each ratio to decode, is the median of REPEATS
# runs (the ratio is taken per run). CPU seconds (user + system) of each
# command are printed after the rates: they hold better than wall-clock
# time when other jobs share the cores.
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
BUGY=$SAMPLES/Megamind_bugy.avi
LOG=$(mktemp)
WORK=$(mktemp -d)
trap 'rm -rf "$LOG" "$WORK"' EXIT

# timed KEY FRAMES_PATTERN COMMAND...: runs COMMAND, logs "KEY frames/s" and
# "KEY_cpu seconds"; the frame count is read from its output by the sed
# pattern.
timed() {
  local key=$1 pattern=$2 a b n out
  shift 2
  out=$(mktemp)
  a=$(now)
  /usr/bin/time -f 'cpu %U %S' -o "$out.time" "$@" >"$out" 2>/dev/null || true
  b=$(now)
  n=$(sed -n "$pattern" "$out" | head -1)
  echo "$key $(fps "${n:-0}" "$a" "$b")" >>"$LOG"
  echo "${key}_cpu $(awk '/^cpu/ { printf "%.2f\n", $2 + $3 }' "$out.time")" >>"$LOG"
  rm -f "$out" "$out.time"
}
DECODED='s/^\([0-9]*\) [0-9.]* [0-9.]*$/\1/p'
ADDED='s/^Added .*: \([0-9]*\) frames.*/\1/p'
SEARCHED='s/^Searched .*, \([0-9]*\) frames.*)$/\1/p'

decode() { timed "$1" "$DECODED" "$DECODE" "$2" 1 "${3:-opencv}"; }
# decodes NAME VIDEO: the three decode-only roads.
decodes() {
  decode "$1_decode" "$2"
  decode "$1_source" "$2" source
  decode "$1_reduced" "$2" reduced
}
# add KEY DATA VIDEO PROGRAM [OPTIONS]: adding VIDEO into an empty DATA.
add() {
  rm -f "$2"
  timed "$1" "$ADDED" "$4" --data "$2" "${@:5}" add "$3"
}
# search KEY DATA VIDEO PROGRAM [OPTIONS]
search() { timed "$1" "$SEARCHED" "$4" --data "$2" "${@:5}" search "$3"; }

last() { grep "^$1 " "$LOG" | tail -1 | awk '{ print $2 }'; }
ratios() {  # name op...: avi2zeb / decode of this run
  local name=$1 op
  shift
  for op in "$@"; do
    echo "${name}_ratio_${op} $(ratio "$(last "${name}_${op}")" "$(last "${name}_decode")")" >>"$LOG"
  done
}

# One video: decode, source, add and search (and BEFORE's add and search),
# with the ratios of this run. name video data
measure() {
  local name=$1 file=$2 data=$3
  decodes "$name" "$file"
  if [ -n "$BEFORE" ]; then
    add "${name}_add_before" "$data.before" "$file" "$BEFORE"
    search "${name}_search_before" "$data.before" "$file" "$BEFORE"
  fi
  add "${name}_add" "$data" "$file" "$AVI2ZEB"
  search "${name}_search" "$data" "$file" "$AVI2ZEB"
  add "${name}_fastadd" "$data.fast" "$file" "$AVI2ZEB" --fast-decode
  search "${name}_fastsearch" "$data.fast" "$file" "$AVI2ZEB" --fast-decode
  ratios "$name" add search fastadd fastsearch
}

# A video searched only (against an index made before): decode, source,
# search (and BEFORE's), with the ratios of this run. name video data
searched() {
  local name=$1 file=$2 data=$3
  decodes "$name" "$file"
  [ -z "$BEFORE" ] || search "${name}_search_before" "$data.before" "$file" "$BEFORE"
  search "${name}_search" "$data" "$file" "$AVI2ZEB"
  search "${name}_fastsearch" "$data.fast" "$file" "$AVI2ZEB" --fast-decode
  ratios "$name" search fastsearch
}

# three-film index: data program [options]
three() {
  local f
  rm -f "$1"
  for f in Megamind.avi tree.avi vtest.avi; do "$2" --data "$1" "${@:3}" -q add "$SAMPLES/$f" >/dev/null; done
}
three "$WORK/three.dat" "$AVI2ZEB"
three "$WORK/three.dat.fast" "$AVI2ZEB" --fast-decode
[ -z "$BEFORE" ] || three "$WORK/three.dat.before" "$BEFORE"

echo "load before: $(uptime)"
for r in $(seq "$REPEATS"); do
  measure ten "$TEN" "$WORK/ten.dat"
  # The short clip against the 10-minute index (start-up and load included),
  # and against a small index of three films.
  searched clip "$CLIP" "$WORK/ten.dat"
  searched bugy "$BUGY" "$WORK/three.dat"
  measure mp4 "$MP4" "$WORK/mp4.dat"
  echo "load after run $r: $(uptime)"
done

m() { grep "^$1 " "$LOG" | awk '{ print $2 }' | median; }
row() {
  local label=$1 key=$2 op=$3
  local before="-" b="-"
  if [ -n "$BEFORE" ]; then
    before=$(m "${key}_${op}_before")
    b=$(m "${key}_${op}_before_cpu")
  fi
  printf '%-34s %7s %7s %7s %7s %7s %7s %6s %6s | %6s %6s %6s %6s\n' "$label" \
    "$(m "${key}_decode")" "$(m "${key}_source")" "$(m "${key}_reduced")" "$before" \
    "$(m "${key}_${op}")" "$(m "${key}_fast${op}")" "$(m "${key}_ratio_${op}")" \
    "$(m "${key}_ratio_fast${op}")" "$(m "${key}_decode_cpu")" "$b" "$(m "${key}_${op}_cpu")" \
    "$(m "${key}_fast${op}_cpu")"
}
echo
echo "Medians of $REPEATS runs, frames per second; ratio = avi2zeb / decode (per run, median);"
echo "then CPU seconds of decode, before, avi2zeb and avi2zeb --fast-decode"
printf '%-34s %7s %7s %7s %7s %7s %7s %6s %6s | %6s %6s %6s %6s\n' "video, command" "decode" \
  "source" "reduced" "before" "avi2zeb" "fast" "ratio" "fast" "decode" "before" "avi2zeb" "fast"
row "10 min 720x528 Xvid (15000), add" ten add
row "10 min 720x528 Xvid, search" ten search
row "Megamind.avi (270), search" clip search
row "Megamind_bugy.avi (270), 3 films" bugy search
row "3 min 720x528 H.264 (4500), add" mp4 add
row "3 min 720x528 H.264, search" mp4 search
