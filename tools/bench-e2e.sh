#!/usr/bin/env bash
# End-to-end throughput of the indexer, measured in one run so that the
# ratios hold on a busy machine:
#   decode  - decoding alone (grab, retrieve, resize to 320x240, grey)
#   add     - avi2zeb add of the video into an empty data file
#   search  - avi2zeb search of the same video against that index
# on a 10-minute 720x528 video (15,000 frames at 25 frames/s made from the
# Megamind clips), and decoding and searching of the 270-frame Megamind.avi
# clip against the same index. Figures are frames per second over the
# wall-clock time of the whole command (start-up, data file load and save
# included); "net" subtracts the time of `avi2zeb list` on the same data file
# (start-up and load alone). Every figure, and the search/decode ratio of each
# run, is the median of REPEATS runs.
#
#   tools/bench-e2e.sh              build (Release) and measure
#   tools/bench-e2e.sh hour         peak memory of adding an hour of video
#
# Environment: BUILD (default build-bench), REPEATS (default 3), JOBS (default 2).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
REPEATS=${REPEATS:-3}
SAMPLES=/usr/share/doc/opencv-doc/examples/data
CACHE=$BUILD/cache

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target avi2zeb zeb_make_long_video zeb_decode_only >/dev/null
AVI2ZEB=$BUILD/app/avi2zeb
mkdir -p "$CACHE"

# Makes (once) a long video: name, frames, width, height, clips...
video() {
  local out=$CACHE/$1
  shift
  [ -s "$out" ] || "$BUILD/bench/zeb_make_long_video" "$out.part.avi" "$@" >&2
  [ -s "$out" ] || mv "$out.part.avi" "$out"
  echo "$out"
}

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fps() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f\n", n / (b - a) }'; }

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
CLIP=$SAMPLES/Megamind.avi
DATA=$CACHE/ten.dat
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT

echo "load before: $(uptime)"
for r in $(seq "$REPEATS"); do
  "$BUILD/bench/zeb_decode_only" "$TEN" | awk '{ print "decode10", $3 }' >>"$LOG"
  "$BUILD/bench/zeb_decode_only" "$CLIP" | awk '{ print "decodeclip", $3 }' >>"$LOG"

  rm -f "$DATA"
  a=$(now)
  n=$("$AVI2ZEB" --data "$DATA" add "$TEN" | sed -n 's/^Added .*: \([0-9]*\) frames, \([0-9]*\) .*/\1 \2/p')
  b=$(now)
  echo "add10 $(fps "${n% *}" "$a" "$b")" >>"$LOG"
  echo "bases ${n#* }" >>"$LOG"

  a=$(now)
  "$AVI2ZEB" --data "$DATA" list >/dev/null
  b=$(now)
  fixed=$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')
  echo "fixed $fixed" >>"$LOG"

  d=$("$BUILD/bench/zeb_decode_only" "$TEN" | awk '{ print $3 }')
  a=$(now)
  n=$("$AVI2ZEB" --data "$DATA" search "$TEN" | sed -n 's/.* \([0-9]*\) frames searched.*/\1/p')
  b=$(now)
  s=$(fps "$n" "$a" "$b")
  echo "decode10 $d" >>"$LOG"
  echo "search10 $s" >>"$LOG"
  echo "search10net $(fps "$n" "$a" "$(awk -v b="$b" -v f="$fixed" 'BEGIN { printf "%.6f", b - f }')")" >>"$LOG"
  echo "ratio10 $(awk -v s="$s" -v d="$d" 'BEGIN { printf "%.3f", s / d }')" >>"$LOG"

  a=$(now)
  n=$("$AVI2ZEB" --data "$DATA" search "$CLIP" | sed -n 's/.* \([0-9]*\) frames searched.*/\1/p')
  b=$(now)
  echo "searchclip $(fps "$n" "$a" "$b")" >>"$LOG"
  echo "searchclipnet $(fps "$n" "$a" "$(awk -v b="$b" -v f="$fixed" 'BEGIN { printf "%.6f", b - f }')")" >>"$LOG"
done
echo "load after:  $(uptime)"

m() { grep "^$1 " "$LOG" | awk '{ print $2 }' | median; }
echo
echo "Medians of $REPEATS runs, frames per second (bases in the 10-minute index: $(m bases);"
echo "start-up and load of its data file: $(m fixed) s)"
printf '%-44s %8s %8s %8s\n' "video, command" "decode" "avi2zeb" "net"
printf '%-44s %8s %8s %8s\n' "10 min 720x528 (15000 frames), add" "$(m decode10)" "$(m add10)" "-"
printf '%-44s %8s %8s %8s\n' "10 min 720x528 (15000 frames), search" "$(m decode10)" "$(m search10)" "$(m search10net)"
printf '%-44s %8s %8s %8s\n' "Megamind.avi 720x528 (270 frames), search" "$(m decodeclip)" "$(m searchclip)" "$(m searchclipnet)"
awk -v d="$(m decode10)" -v s="$(m search10)" -v r="$(m ratio10)" 'BEGIN {
  printf "\nsearch/decode (median of the runs) = %.2f; beyond decoding a searched frame costs %.2f ms, decoding %.2f ms\n",
         r, 1000 / s - 1000 / d, 1000 / d }'
