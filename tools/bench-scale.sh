#!/usr/bin/env bash
# Scale of the indexer: indexes of 1, 10 (and more) hours of film, and what
# they cost per indexed hour. Run by hand, outside CI; the videos and indexes
# take hours of CPU to make the first time and are kept in DATA for later runs
# (and for other people's runs: nothing in DATA belongs to one build).
#
#   tools/bench-scale.sh [HOURS...]          indexes of HOURS hours (default: 1 10)
#   BEFORE=COMMIT tools/bench-scale.sh 1 10  also the build of COMMIT (e.g. main
#                                            before a change), measured in the
#                                            same run on the same indexes;
#                                            BEFORE may also name a build folder
#
# The films: film k is 90,000 frames (one hour at 25 frames/s) of 320x240
# MPEG-4 made by zeb_make_scene_film with seed k: shots of 2 to 8 seconds,
# each a new camera path over the opencv-doc photos or a stretch of one of its
# clips (SceneFilm.h), so that hours of it repeat nothing. The index of H hours
# holds films 1 to H, added one by one to a copy of the index of H - 1 hours
# (avi2zeb add, niced), by the BEFORE build when there is one, else by this
# tree's; the add times are kept beside it. The data file's format is that of
# both builds, so both read the same indexes.
#
# For each index and build the table gives:
#   bases/h, MB/h   associative bases and data file bytes per indexed hour
#   add f/s         frames per second of making the index (all its adds)
#   RSS MB/h, RSS MB, load/h, cpu/h
#                   the engine alone loaded with the index as the indexer
#                   loads it (zeb_scale_probe): what the load added to the
#                   resident memory per indexed hour, the process's resident
#                   memory after the load, and the load's wall and CPU seconds
#                   (reading and checking the file, making the engine from
#                   its packed and cluster images) per indexed hour
#   scan ms         recognition per frame of the 10-second clip, engine alone
#                   (CPU time: on a shared machine the wall time is noise)
#   list s, MB      avi2zeb list: wall time and peak memory
#   search s, cpu, MB
#                   avi2zeb search of a 10-second clip (frames 30,000 to
#                   30,249 of film 1, so it is found): wall time, CPU
#                   seconds (user + system) and peak memory
# Timed figures are medians of REPEATS runs, the builds taking turns.
# Adding film 1 into an empty data file is also measured for both builds in
# the run (ADD=0 skips it): frames/s and peak memory.
#
#   tools/bench-scale.sh films [COUNT]
#                   a collection of COUNT (default 1000) short films of
#                   FILM_SECONDS (default 10) seconds, each of its own seed,
#                   added by this tree's avi2zeb with a shard budget of
#                   SHARD_BUDGET (default 64M) into shards, then listed,
#                   searched (clips of three films), one film removed, listed
#                   and searched again, and cleared; each step is checked and
#                   timed. The films are added with --force: short films of
#                   one still scene (tree.avi) can be alike enough for the
#                   content check, and every film here is meant to be stored.
#                   The same films are also added into one index without a
#                   budget and searched, and the ranges compared. Exits 3
#                   when the two differ, when the shards miss a clip's own
#                   film, or when a removed film is still found.
#
# Environment: DATA (default ~/.cache/zeb-scale; needs about 0.7 GB per hour
# of film and 0.1 GB per hour of index), BUILD (default build-bench), BEFORE,
# REPEATS (default 3), NICE (niceness of making films and indexes, default
# 10), JOBS (default 2), ADD.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
DATA=${DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/zeb-scale}
REPEATS=${REPEATS:-3}
NICE=${NICE:-10}
JOBS=${JOBS:-2}
BEFORE=${BEFORE:-}
ADD=${ADD:-1}
SAMPLES=/usr/share/doc/opencv-doc/examples/data
# Frames of one film (one hour); fewer only to try the script out.
HOUR=${FILM_FRAMES:-90000}

mkdir -p "$DATA/films" "$DATA/indexes"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target avi2zeb zeb_make_scene_film zeb_scale_probe >/dev/null
PROBE=$BUILD/bench/zeb_scale_probe
MAKE_FILM=$BUILD/bench/zeb_make_scene_film

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The build folder of BEFORE: BEFORE itself when it is one, else the tree of
# the commit BEFORE, built once into DATA/builds/COMMIT.
build_commit() {
  local id src dir
  if [ -x "$1/app/avi2zeb" ]; then
    echo "$1"
    return
  fi
  id=$(git -C "$ROOT" rev-parse --short=10 "$1") || return 1
  src=$DATA/builds/$id/src dir=$DATA/builds/$id/build
  if [ ! -x "$dir/app/avi2zeb" ]; then
    rm -rf "$src" && mkdir -p "$src"
    git -C "$ROOT" archive "$id" | tar -x -C "$src"
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${LAUNCHER[@]}" >/dev/null
    nice -n "$NICE" cmake --build "$dir" -j"$JOBS" --target avi2zeb >/dev/null
  fi
  echo "$dir"
}

# Builds: name, avi2zeb program, library.
NAMES=(after)
PROGRAMS=("$BUILD/app/avi2zeb")
LIBRARIES=("$BUILD/libzeb062.so.1")
if [ -n "$BEFORE" ]; then
  B=$(build_commit "$BEFORE")
  NAMES=(before after)
  PROGRAMS=("$B/app/avi2zeb" "${PROGRAMS[0]}")
  LIBRARIES=("$B/libzeb062.so.1" "${LIBRARIES[0]}")
fi
MAKER=${PROGRAMS[0]}

# The photos and clips the films are made of; of the 26 photos of one
# calibration chessboard only two.
SOURCES=()
for f in "$SAMPLES"/*.avi "$SAMPLES"/*.jpg "$SAMPLES"/*.png; do
  case $(basename "$f") in left0[2-9]* | left1* | right0[2-9]* | right1*) continue ;; esac
  SOURCES+=("$f")
done

SUFFIX=
[ "$HOUR" = 90000 ] || SUFFIX=-$HOUR
# film K [FRAMES [FIRST]]: makes (once) frames FIRST.. of film K; prints its path.
film() {
  local k=$1 n=${2:-$HOUR} first=${3:-0} out
  out=$DATA/films/film-$k-$first-$n.avi
  if [ ! -s "$out" ]; then
    nice -n "$NICE" "$MAKE_FILM" "$out.part.avi" "$k" "$n" "$first" -- "${SOURCES[@]}" >&2
    mv "$out.part.avi" "$out"
  fi
  echo "$out"
}

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# timed OUT COMMAND...: runs COMMAND; OUT.time gets "wall cpu maxrss_kb".
timed() {
  local out=$1 a b
  shift
  a=$(now)
  /usr/bin/time -f '%U %S %M' -o "$out.t" "$@" >"$out" 2>"$out.err" || true
  b=$(now)
  awk -v a="$a" -v b="$b" '{ printf "%.3f %.3f %d\n", b - a, $1 + $2, $3 }' "$out.t" >"$out.time"
}

# index H: makes (once) the index of films 1..H; prints its path. Each add's
# frames, wall and CPU seconds go to its .adds file.
index() {
  local h=$1 k=$1 out tmp f t
  out=$DATA/indexes/hours-$h$SUFFIX.dat
  [ -s "$out" ] && { echo "$out"; return; }
  while [ "$k" -gt 0 ] && [ ! -s "$DATA/indexes/hours-$((k - 1))$SUFFIX.dat" ]; do k=$((k - 1)); done
  [ "$k" -ge 1 ] || k=1
  tmp=$DATA/indexes/part$SUFFIX.dat
  rm -f "$tmp" "$tmp.adds"
  if [ "$k" -gt 1 ]; then
    cp "$DATA/indexes/hours-$((k - 1))$SUFFIX.dat" "$tmp"
    cp "$DATA/indexes/hours-$((k - 1))$SUFFIX.dat.adds" "$tmp.adds"
  fi
  for ((; k <= h; k++)); do
    f=$(film "$k")
    t=$(mktemp)
    timed "$t" nice -n "$NICE" "$MAKER" -q --data "$tmp" add "$f"
    grep -q '^Added' "$t" || { cat "$t.err" >&2; exit 2; }
    echo "$HOUR $(cat "$t.time")" >>"$tmp.adds"
    rm -f "$t" "$t.t" "$t.err" "$t.time"
    cp "$tmp" "$DATA/indexes/hours-$k$SUFFIX.dat"
    cp "$tmp.adds" "$DATA/indexes/hours-$k$SUFFIX.dat.adds"
    echo "index of $k hours made: $(tail -1 "$tmp.adds")" >&2
  done
  rm -f "$tmp" "$tmp.adds"
  echo "$out"
}

# ------------------------------------------------------------- films ---

if [ "${1:-}" = films ]; then
  COUNT=${2:-1000}
  SECONDS_EACH=${FILM_SECONDS:-10}
  BUDGET=${SHARD_BUDGET:-64M}
  FRAMES=$((SECONDS_EACH * 25))
  AVI2ZEB=$BUILD/app/avi2zeb
  FOLDER=$DATA/short-films-$COUNT-$FRAMES
  if [ ! -f "$FOLDER/done" ]; then
    rm -rf "$FOLDER" && mkdir -p "$FOLDER"
    nice -n "$NICE" "$MAKE_FILM" --films "$FOLDER" "$COUNT" 100001 "$FRAMES" -- "${SOURCES[@]}"
    touch "$FOLDER/done"
  fi
  WORK=$DATA/short-films-work
  rm -rf "$WORK" && mkdir -p "$WORK/query"
  # Clips of three films: a stretch from the middle of each, 3 seconds or
  # half the film, within the film (frames after its end would be another
  # shot, which other films may show).
  CLIP_FRAMES=$((FRAMES / 2 < 75 ? FRAMES / 2 : 75))
  for k in 1 $((COUNT / 2)) $COUNT; do
    "$MAKE_FILM" "$WORK/query/clip-$k.avi" $((100000 + k)) "$CLIP_FRAMES" \
      $(((FRAMES - CLIP_FRAMES) / 2)) -- "${SOURCES[@]}" >/dev/null
  done
  step() {  # step NAME COMMAND...: runs, times and logs it; stops on failure
    local name=$1 a b
    shift
    a=$(now)
    if ! "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"; then
      echo "$name failed:" && tail -5 "$WORK/$name.err" && exit 2
    fi
    b=$(now)
    printf '%-28s %9.1f s\n' "$name" "$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')"
  }
  listed() { "$AVI2ZEB" --data "$1" --json list | grep -o '"length_ms":' | wc -l; }
  echo "load before: $(uptime)"
  step add-$COUNT nice -n "$NICE" "$AVI2ZEB" -q --data "$WORK/shards.dat" --shard-budget="$BUDGET" \
    add --force "$FOLDER"
  echo "shards: $(ls "$WORK" | grep -c '^shards\.\([0-9]*\.\)\?dat$'), films listed: $(listed "$WORK/shards.dat")"
  step list "$AVI2ZEB" --data "$WORK/shards.dat" list
  step search "$AVI2ZEB" --data "$WORK/shards.dat" --json search "$WORK/query"
  step add-one-index nice -n "$NICE" "$AVI2ZEB" -q --data "$WORK/one.dat" add --force "$FOLDER"
  step search-one-index "$AVI2ZEB" --data "$WORK/one.dat" --json search "$WORK/query"
  # The ranges found of each clip (film number, frames, where in the clip and
  # in the film), without the similarities, which depend on the tree a film
  # sits in; and whether each clip's own film is among them.
  places() {
    python3 - "$1" <<'PY'
import json, re, sys
for s in json.load(open(sys.argv[1]))["searches"]:
    clip = s["source"]["file"]
    own = int(re.search(r"clip-([0-9]+)", clip).group(1))
    found = False
    for f in s["films"]:
        for r in f["ranges"]:
            kind = "possible" if r["possible"] else "match"
            found = found or (f["number"] == own and not r["possible"])
            print(clip, "film", f["number"], r["frames"], "frames", kind, "clip", r["source_start_ms"],
                  r["source_end_ms"], "film", r["film_start_ms"], r["film_end_ms"])
    print(clip, "its own film", "found" if found else "NOT FOUND")
PY
  }
  verdict=0
  places "$WORK/search.out" >"$WORK/shards.places"
  places "$WORK/search-one-index.out" >"$WORK/one-index.places"
  if cmp -s "$WORK/shards.places" "$WORK/one-index.places"; then
    echo "the shards' search gives the ranges of one index:"
    sed 's/^/  /' "$WORK/shards.places"
  else
    echo "the shards' search and one index differ (shards, then one index):"
    diff "$WORK/shards.places" "$WORK/one-index.places" | sed 's/^/  /' || true
    verdict=3
  fi
  grep -q "NOT FOUND" "$WORK/shards.places" && verdict=3
  step remove "$AVI2ZEB" --data "$WORK/shards.dat" remove $((COUNT / 2))
  echo "films listed after the removal: $(listed "$WORK/shards.dat")"
  step search-after-removal "$AVI2ZEB" --data "$WORK/shards.dat" --json search "$WORK/query"
  places "$WORK/search-after-removal.out" | grep "own film" | sed 's/^/  /'
  if places "$WORK/search-after-removal.out" | grep -q "clip-$((COUNT / 2)).avi film $((COUNT / 2)) "; then
    echo "the removed film is still found" && verdict=3
  fi
  step clear "$AVI2ZEB" --data "$WORK/shards.dat" clear --yes
  echo "files after clear: $(ls "$WORK" | grep -c '^shards.*dat$'), films listed: $(listed "$WORK/shards.dat")"
  echo "load after: $(uptime)"
  exit "$verdict"
fi

HOURS=("$@")
[ ${#HOURS[@]} -gt 0 ] || HOURS=(1 10)
CLIP=$(film 1 250 30000)
LOG=$(mktemp)
WORK=$(mktemp -d)
trap 'rm -rf "$LOG" "$WORK"' EXIT
for h in "${HOURS[@]}"; do index "$h" >/dev/null; done

echo "load before: $(uptime)"
if [ "$ADD" = 1 ]; then
  FILM1=$(film 1)
  for i in "${!NAMES[@]}"; do
    rm -f "$WORK/add.dat"
    timed "$WORK/out" "${PROGRAMS[$i]}" -q --data "$WORK/add.dat" add "$FILM1"
    read -r wall cpu rss <"$WORK/out.time"
    echo "${NAMES[$i]} add $(awk -v w="$wall" -v c="$cpu" -v r="$rss" -v n=$HOUR \
      'BEGIN { printf "%.0f %.1f %.0f", n / w, c, r / 1024 }')" >>"$LOG"
    rm -f "$WORK/add.dat"
  done
fi
for h in "${HOURS[@]}"; do
  data=$DATA/indexes/hours-$h$SUFFIX.dat
  for r in $(seq "$REPEATS"); do
    for i in "${!NAMES[@]}"; do
      n=${NAMES[$i]}
      echo "$h $n probe $("$PROBE" "${LIBRARIES[$i]}" "$data" "$CLIP" 2>/dev/null)" >>"$LOG"
      timed "$WORK/out" "${PROGRAMS[$i]}" --data "$data" list
      echo "$h $n list $(cat "$WORK/out.time")" >>"$LOG"
      timed "$WORK/out" "${PROGRAMS[$i]}" -q --data "$data" search "$CLIP"
      grep -q '^Searched' "$WORK/out" || { cat "$WORK/out.err" >&2; exit 2; }
      echo "$h $n search $(cat "$WORK/out.time")" >>"$LOG"
    done
  done
  echo "load after the index of $h hours: $(uptime)"
done

# m H BUILD KIND FIELD: the median of a field of the log's lines.
m() { awk -v h="$1" -v n="$2" -v k="$3" -v f="$4" '$1 == h && $2 == n && $3 == k { print $f }' "$LOG" | median; }
# probe field by name
pm() {
  awk -v h="$1" -v n="$2" -v name="$3" '$1 == h && $2 == n && $3 == "probe" {
    for (i = 4; i < NF; i += 2) if ($i == name) print $(i + 1) }' "$LOG" | median
}
echo
echo "Medians of $REPEATS runs; per indexed hour where marked /h"
printf '%5s %-6s %9s %7s %7s %8s %7s %7s %7s %7s | %6s %6s | %7s %6s %6s\n' hours build bases/h MB/h \
  "add f/s" "RSS MB/h" "RSS MB" "load/h" "cpu/h" "scan ms" list MB search cpu MB
for h in "${HOURS[@]}"; do
  data=$DATA/indexes/hours-$h$SUFFIX.dat
  bytes=$(stat -c %s "$data")
  hrs=$(awk -v h="$h" -v f="$HOUR" 'BEGIN { print h * f / 90000 }')
  addfps=$(awk '{ n += $1; w += $2 } END { printf "%.0f", n / w }' "$data.adds")
  for n in "${NAMES[@]}"; do
    bases=$(pm "$h" "$n" bases)
    load=$(awk -v a="$(pm "$h" "$n" read_s)" -v b="$(pm "$h" "$n" load_s)" 'BEGIN { print a + b }')
    loadcpu=$(awk -v a="$(pm "$h" "$n" read_cpu_s)" -v b="$(pm "$h" "$n" load_cpu_s)" 'BEGIN { print a + b }')
    printf '%5s %-6s %9.0f %7.1f %7s %8.1f %7.0f %7.2f %7.2f %7.2f | %6.2f %6.0f | %7.2f %6.2f %6.0f\n' \
      "$h" "$n" "$(awk -v b="$bases" -v h="$hrs" 'BEGIN { print b / h }')" \
      "$(awk -v b="$bytes" -v h="$hrs" 'BEGIN { print b / h / 1e6 }')" "$addfps" \
      "$(awk -v r="$(pm "$h" "$n" load_rss_mb)" -v h="$hrs" 'BEGIN { print r / h }')" "$(pm "$h" "$n" rss_mb)" \
      "$(awk -v l="$load" -v h="$hrs" 'BEGIN { print l / h }')" \
      "$(awk -v l="$loadcpu" -v h="$hrs" 'BEGIN { print l / h }')" "$(pm "$h" "$n" scan_cpu_ms)" \
      "$(m "$h" "$n" list 4)" "$(awk -v k="$(m "$h" "$n" list 6)" 'BEGIN { print k / 1024 }')" \
      "$(m "$h" "$n" search 4)" "$(m "$h" "$n" search 5)" \
      "$(awk -v k="$(m "$h" "$n" search 6)" 'BEGIN { print k / 1024 }')"
  done
done
if [ "$ADD" = 1 ]; then
  echo
  echo "Adding film 1 (one hour) into an empty data file: frames/s, CPU seconds, peak MB"
  grep ' add ' "$LOG"
fi
