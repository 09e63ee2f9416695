#!/usr/bin/env bash
# Prints the end of each failed test's output once more, after the summary, so that a log
# read from its end shows why the run failed.
set -uo pipefail
dir=${1:-build}/Testing/Temporary
[ -f "$dir/LastTestsFailed.log" ] || exit 0
while IFS=: read -r _ name; do
  [ -n "$name" ] || continue
  echo "==== the end of the output of $name"
  awk -v n="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Testing: / { keep = ($3 == n); body = 0; next }
    keep && /^Output:$/ { body = 1; next }
    keep && body { print }
    keep && /" end time: / { keep = 0 }' "$dir/LastTest.log" | tail -n 60
done < "$dir/LastTestsFailed.log"
