#!/bin/sh
# How long qorb takes to end when the page exits with work in flight: runs the exit table of
# tests/gui/lifetime_test.py ROUNDS times (default 10) against QORB_BINARY and prints, per kind
# of work, every exit's time from the page's exit call to the recorded exit status, slowest
# last. The upload's time also holds the speed test's one-second download before it.
#   QORB_BINARY=build/app/qorb QORB_X11_TOOL=build/tests/gui/x11_tool bench/app_exit/exit_times.sh
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-10}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  /usr/bin/python3 "$here/tests/gui/lifetime_test.py" \
    LifetimeTest.test_exit_from_the_page_with_work_in_flight 2>&1 | grep '^exit with' >>"$log" ||
    echo "round $i: the exit table failed" >&2
done
sed 's/^exit with \(.*\) in flight: \(.*\) s$/\1|\2/' "$log" | sort -t'|' -k1,1 -k2,2n |
  awk -F'|' '{ times[$1] = times[$1] " " $2; n[$1]++ }
             END { for (k in times) printf "%-55s %2d runs:%s s\n", k, n[k], times[k] }'
