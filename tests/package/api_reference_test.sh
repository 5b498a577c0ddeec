#!/usr/bin/env bash
# Generates the API reference from the public header with the docs target's
# Doxyfile (warnings are errors) and checks that every family of exports is
# documented in it.
# Usage: api_reference_test.sh DOXYGEN DOXYFILE HTML_DIR
set -euo pipefail
doxygen=$1 doxyfile=$2 html=$3
"$doxygen" "$doxyfile"
page=$html/AssociativeMemory_8h.html
[ -f "$page" ] || { echo "no reference page $page"; exit 1; }
for name in zebGetVersion zebOpen zebCreate zebSetParam zebSetImage zebWrite_32S zebRead_64S \
            zebObjectRecognition_sq_160U zebObjectTracking_192U zebSave zebLoad \
            ZEB_PARAM_SCALE_STEP ZEB_EVENT_LOST ZEB062_VERSION_STRING RecognitionResult; do
  grep -q "$name" "$page" || { echo "$name is missing from the reference"; exit 1; }
done
echo "API reference in $html"
