#!/usr/bin/env bash
# The bash completion of avi2zeb, run as bash runs it: commands, each
# command's options from its help, files for --data, and the stored films'
# numbers for remove.
# Usage: completion_test.sh AVI2ZEB_PROGRAM COMPLETION_SCRIPT WORK_DIR
set -uo pipefail
program=$1 script=$2 work=$3
rm -rf "$work" && mkdir -p "$work/bin" "$work/films"
ln -s "$program" "$work/bin/avi2zeb"
export PATH="$work/bin:$PATH"
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
# shellcheck disable=SC1090
source "$script"

# complete LINE: the completions of LINE (the cursor at its end).
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  read -r -a COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _avi2zeb avi2zeb "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

status=0
expect() {  # expect LINE WORD...: each WORD is among LINE's completions
  local line=$1 got
  shift
  got=$(complete_line "$line")
  for w in "$@"; do
    grep -qxF -- "$w" <<<"$got" || { echo "\"$line\": no \"$w\" in: $(tr '\n' ' ' <<<"$got")"; status=1; }
  done
}
refuse() {  # refuse LINE WORD...: no WORD is among LINE's completions
  local line=$1 got
  shift
  got=$(complete_line "$line")
  for w in "$@"; do
    ! grep -qxF -- "$w" <<<"$got" || { echo "\"$line\": unexpected \"$w\""; status=1; }
  done
}

cd "$work" || exit 1
: >index.dat && : >notes.txt
expect "avi2zeb " add search list remove clear help
expect "avi2zeb se" search
refuse "avi2zeb se" add list
expect "avi2zeb help " add search
expect "avi2zeb --" --data= --json --quiet --help
expect "avi2zeb search --" --report= --frames= --ranges= --json
expect "avi2zeb add --" --shard-budget= --data= --tasks= --task=
expect "avi2zeb search --" --task= --tasks= --result=
expect "avi2zeb " merge
: >shard-0.json
expect "avi2zeb merge s" shard-0.json
expect "avi2zeb --data " index.dat
refuse "avi2zeb --data " notes.txt
expect "avi2zeb add f" films

# The numbers of the films stored in the index named on the line.
clip=/usr/share/doc/opencv-doc/examples/data/tree.avi
avi2zeb -q --data "$work/films.dat" add "$clip" >/dev/null 2>&1 || { echo "add failed"; exit 1; }
expect "avi2zeb --data $work/films.dat remove " 1
refuse "avi2zeb --data $work/films.dat remove " 2
exit $status
