#!/usr/bin/env bash
# The man page of avi2zeb describes every command and every long option the
# program accepts (as main.cpp declares them).
# Usage: man_page_test.sh MAIN_CPP MAN_PAGE
set -euo pipefail
main=$1 page=$2
options=$(sed -nE 's/^ *\{"([a-z-]+)", (no|required|optional)_argument,.*/\1/p' "$main")
commands=$(sed -n '/kCommandHelp = {/,/^};/p' "$main" | sed -nE 's/^ *\{"([a-z]+)",$/\1/p')
[ -n "$options" ] && [ -n "$commands" ] || { echo "no options or commands found in $main"; exit 1; }
# The page's text with roff's escaped hyphens (\-) as plain ones.
text=$(sed 's/\\-/-/g' "$page")
status=0
for o in $options; do
  grep -q -- "--$o\b" <<<"$text" || { echo "option --$o is not in $page"; status=1; }
done
for c in $commands help; do
  grep -qE "^\.B(I)? \"?$c" "$page" || { echo "command $c is not in $page"; status=1; }
done
echo "options:" $options
echo "commands:" $commands
exit $status
