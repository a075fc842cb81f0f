#!/usr/bin/env bash
# Runs the representative calls under valgrind and fails on any error or lost
# block whose stack passes through the package's library. Usage: valgrind.sh LIB
set -uo pipefail
cd "$(dirname "$0")/../.."
lib=$1
log=$(mktemp)
R_LIBS="$lib" R -d "valgrind --leak-check=full --show-leak-kinds=definite,possible --num-callers=40 --log-file=$log" \
  --vanilla --slave -f tools/checks/valgrind-calls.R
status=$?
# valgrind writes one record per error or loss, separated by blank lines.
findings=$(awk -v RS='==[0-9]+== \n' '/Tarvex\.so/ && /(Invalid|uninitialised|lost in|Mismatched|overlap)/' "$log")
errors=$(grep -Eo 'ERROR SUMMARY: [0-9]+' "$log" | tail -n 1)
echo "valgrind: $errors in all of R; records from the package's library:"
if [ -n "$findings" ]; then
  echo "$findings"
  status=1
else
  echo "  none"
fi
rm -f "$log"
exit "$status"
