#!/usr/bin/env bash
# Indexes videos into a collection of shards and searches it on a Slurm
# cluster, as job arrays of avi2zeb tasks, with a merge job at the end that
# puts the results in one place. Every path must be on a folder that all
# nodes share (NFS or the like), under the same name.
#
# Usage: tools/slurm-avi2zeb.sh --data FILE --out FOLDER [OPTIONS]
#   --data FILE       the collection's first shard (FILE, FILE's .2, .3 ...)
#   --out FOLDER      where the results, the logs and the report go
#   --index PATH      add these videos or folders as --tasks parts, one shard
#                     each (repeat for several)
#   --search PATH     search these videos or folders against every shard
#                     (repeat for several)
#   --tasks N         the number of shards (default: those of --data that
#                     exist, or 4 with --index)
#   --avi2zeb PROGRAM avi2zeb as the nodes run it (default: avi2zeb)
#   --sbatch OPTION   an option for every sbatch, e.g. --sbatch=--partition=video
#   --wait            wait for the merge and exit with its status
#
# Jobs: an add array (task I adds part I into shard I+1), a search array
# after it (task I searches shard I+1 into results/shard-I.json), and a merge
# job after the search array that writes results.txt, results.json,
# frames.csv and report.html into --out. The search array and the merge run
# after the jobs before them whether these succeeded or not (afterany), so
# that a failed task is reported by name in merge.log and the merge's exit
# status rather than leaving the merge waiting forever.
set -euo pipefail

data="" out="" tasks="" program=avi2zeb wait=0
index=() search=() sbatch_options=()
usage() {
  sed -n '5,19s/^# \{0,1\}//p' "$0" >&2
  exit 1
}
while [ $# -gt 0 ]; do
  case $1 in
    --data) data=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --index) index+=("$2"); shift 2 ;;
    --search) search+=("$2"); shift 2 ;;
    --tasks) tasks=$2; shift 2 ;;
    --avi2zeb) program=$2; shift 2 ;;
    --sbatch=*) sbatch_options+=("${1#--sbatch=}"); shift ;;
    --wait) wait=1; shift ;;
    -h | --help) usage ;;
    *) echo "slurm-avi2zeb: unknown argument '$1'" >&2; usage ;;
  esac
done
[ -n "$data" ] && [ -n "$out" ] || usage
[ ${#index[@]} -gt 0 ] || [ ${#search[@]} -gt 0 ] || usage
case $data in /*) ;; *) data=$PWD/$data ;; esac
case $out in /*) ;; *) out=$PWD/$out ;; esac
mkdir -p "$out/logs" "$out/results"

# The shards of --data that exist: the highest N of FILE, FILE's .N.
existing_shards() {
  local dir base stem ext n highest=0
  dir=$(dirname "$data") base=$(basename "$data")
  if [[ $base == *.* && $base != .* ]]; then stem=${base%.*} ext=.${base##*.}; else stem=$base ext=""; fi
  [ -e "$data" ] && highest=1
  for f in "$dir/$stem".*"$ext"; do
    n=${f#"$dir/$stem."}
    n=${n%"$ext"}
    [[ $n =~ ^[1-9][0-9]{0,5}$ ]] && [ "$n" -gt "$highest" ] && highest=$n
  done
  echo "$highest"
}
if [ -z "$tasks" ]; then
  if [ ${#index[@]} -gt 0 ]; then tasks=4; else tasks=$(existing_shards); fi
fi
if ! [[ $tasks =~ ^[1-9][0-9]*$ ]]; then
  echo "slurm-avi2zeb: no shards of $data to search" >&2
  exit 1
fi

q() { printf '%q ' "$@"; }
submit() { sbatch --parsable "${sbatch_options[@]}" "$@"; }

after=()
if [ ${#index[@]} -gt 0 ]; then
  job=$(submit --job-name=avi2zeb-add --array=0-$((tasks - 1)) \
    --output="$out/logs/add-%a.log" \
    --wrap "$(q "$program" --data "$data" add --tasks "$tasks" -- "${index[@]}")")
  echo "add: job array $job, $tasks tasks"
  after=(--dependency="afterany:${job%%;*}")
fi
if [ ${#search[@]} -gt 0 ]; then
  # Each task names its own result after its index.
  job=$(submit --job-name=avi2zeb-search --array=0-$((tasks - 1)) "${after[@]}" \
    --output="$out/logs/search-%a.log" \
    --wrap "$(q "$program" --data "$data" search --tasks "$tasks") --result $(printf %q "$out/results")/shard-\$SLURM_ARRAY_TASK_ID.json $(q -- "${search[@]}")")
  echo "search: job array $job, $tasks tasks"
  results=()
  for ((i = 0; i < tasks; i++)); do results+=("$out/results/shard-$i.json"); done
  # A merge in which no film matches (exit status 5) still writes the JSON,
  # and the job ends with that status.
  merge="$(q "$program" merge --report "$out/report.html" --frames "$out/frames.csv" -- "${results[@]}") >$(q "$out/results.txt"); s=\$?; if [ \$s = 0 ] || [ \$s = 5 ]; then $(q "$program" --json merge -- "${results[@]}") >$(q "$out/results.json"); s=\$?; fi; exit \$s"
  wait_option=()
  [ "$wait" = 1 ] && wait_option=(--wait)
  set +e
  job=$(submit --job-name=avi2zeb-merge --dependency="afterany:${job%%;*}" "${wait_option[@]}" \
    --output="$out/logs/merge.log" --wrap "$merge")
  status=$?
  set -e
  echo "merge: job $job; the report: $out/report.html, the results: $out/results.txt"
  exit $status
elif [ "$wait" = 1 ] && [ ${#after[@]} -gt 0 ]; then
  # Only an add: wait for its array through a job that needs it to succeed.
  exec sbatch --parsable --wait "${sbatch_options[@]}" --dependency="afterok:${job%%;*}" \
    --kill-on-invalid-dep=yes --output=/dev/null --wrap true
fi
