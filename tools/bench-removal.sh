#!/usr/bin/env bash
# Removal over time: an index of four short films, then one more clip added
# and removed again CYCLES times (avi2zeb add, avi2zeb remove), by this tree's
# build and, in the same run and taking turns cycle by cycle, by BEFORE (a
# build folder or an avi2zeb program, e.g. of main before a change). Run by
# hand, outside CI.
#
#   tools/bench-removal.sh [CYCLES]        (default 1000)
#
# The films: four of FILM_SECONDS (default 10) seconds, seeds 1 to 4, and the
# clip of CLIP_SECONDS (default 1) seconds, seed 5, made by
# zeb_make_scene_film (320x240 MPEG-4, see tools/bench-scale.sh). At cycle 0
# and every STEP cycles (default 100) the table gives, per build:
#   films           films `list` shows
#   slots           film slots the table uses (its count field)
#   file KB         the data file
#   engine KB       its engine block (the packed size field)
#   search s        wall time of `avi2zeb search` of a 10-second clip (the
#                   first 10 seconds of film 1), median of REPEATS runs
#   cycle-0 s       the same search of a copy of the index at cycle 0, timed
#                   in turn with it: the machine's load moves both alike
#   add             whether the cycle's add stored the clip
#
# Environment: DATA (default ~/.cache/zeb-removal), BUILD (default build),
# BEFORE, CYCLES, STEP, REPEATS (default 3), FILM_SECONDS, CLIP_SECONDS.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
DATA=${DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/zeb-removal}
CYCLES=${1:-${CYCLES:-1000}}
STEP=${STEP:-100}
REPEATS=${REPEATS:-3}
FILM_SECONDS=${FILM_SECONDS:-10}
CLIP_SECONDS=${CLIP_SECONDS:-1}

cmake --build "$BUILD" -j2 --target avi2zeb zeb_make_scene_film >/dev/null
MAKE_FILM=$BUILD/bench/zeb_make_scene_film
program() { # the avi2zeb of a build folder, or a program as it is
  if [[ -d $1 ]]; then echo "$1/app/avi2zeb"; else echo "$1"; fi
}
AFTER=$(program "$BUILD")
BUILDS=(after)
declare -A PROG=([after]=$AFTER)
if [[ -n ${BEFORE:-} ]]; then
  PROG[before]=$(program "$BEFORE")
  BUILDS=(before after)
fi

SAMPLES=/usr/share/doc/opencv-doc/examples/data
SOURCES=("$SAMPLES"/*.avi "$SAMPLES"/*.jpg)
mkdir -p "$DATA"
for seed in 1 2 3 4; do
  [[ -f $DATA/film-$seed.avi ]] ||
    "$MAKE_FILM" "$DATA/film-$seed.avi" $seed $((FILM_SECONDS * 25)) -- "${SOURCES[@]}" >/dev/null
done
[[ -f $DATA/clip.avi ]] ||
  "$MAKE_FILM" "$DATA/clip.avi" 5 $((CLIP_SECONDS * 25)) -- "${SOURCES[@]}" >/dev/null
[[ -f $DATA/query.avi ]] || "$MAKE_FILM" "$DATA/query.avi" 1 250 -- "${SOURCES[@]}" >/dev/null

field() { # the int32 at offset $2 of file $1
  od -An -t d4 -j "$2" -N 4 "$1" | tr -d ' '
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

declare -A ADDED
for b in "${BUILDS[@]}"; do
  rm -f "$DATA/$b.dat" "$DATA/$b.lock" "$DATA/.$b.dat"*
  "${PROG[$b]}" -q -d "$DATA/$b.dat" add "$DATA"/film-{1,2,3,4}.avi >/dev/null
  rm -f "$DATA/$b.0.dat"*
  cp "$DATA/$b.dat" "$DATA/$b.0.dat"
  ADDED[$b]=yes
done

row() { # cycle
  for b in "${BUILDS[@]}"; do
    local f=$DATA/$b.dat films times=() times0=()
    films=$("${PROG[$b]}" -q -d "$f" list | grep -cE '^ +[0-9]+  ' || true)
    timed() {
      local t0 t1
      t0=$(date +%s.%N)
      "${PROG[$b]}" -q -d "$1" search "$DATA/query.avi" >/dev/null
      t1=$(date +%s.%N)
      echo "$t1 - $t0" | bc
    }
    for ((r = 0; r < REPEATS; ++r)); do
      times+=("$(timed "$f")")
      times0+=("$(timed "$DATA/$b.0.dat")")
    done
    printf '| %s | %d | %s | %d | %d | %.1f | %.2f | %.2f | %s |\n' "$b" "$1" "$films" \
      "$(field "$f" 68026)" "$(($(stat -c %s "$f") / 1024))" \
      "$(echo "$(field "$f" 14) / 1024" | bc -l)" "$(printf '%s\n' "${times[@]}" | median)" \
      "$(printf '%s\n' "${times0[@]}" | median)" "${ADDED[$b]}"
  done
}

echo "| build | cycle | films | slots | file KB | engine KB | search s | cycle-0 s | add |"
echo "|---|---|---|---|---|---|---|---|---|"
row 0
for ((c = 1; c <= CYCLES; ++c)); do
  for b in "${BUILDS[@]}"; do
    f=$DATA/$b.dat
    if "${PROG[$b]}" -q -d "$f" add "$DATA/clip.avi" >/dev/null 2>&1; then
      ADDED[$b]=yes
      "${PROG[$b]}" -q -d "$f" remove clip >/dev/null
    else
      ADDED[$b]=no
    fi
  done
  if ((c % STEP == 0 || c == CYCLES)); then row "$c"; fi
done
