#!/bin/sh
# The clock of `make test`: each phase (a suite's build, its tests) is timed,
# and the times are printed at the end, so that a slow build or a slow suite
# shows where it is.
#
#   phase-time.sh <log> <phase> <command> [arguments...]
#       runs the command and adds its time to <phase> in <log>; exits with
#       the command's status (a failure prints the phases so far)
#   phase-time.sh --report <log>
#       one line per phase in the order they first ran, with the total
set -eu

report() {
  [ -f "$1" ] || return 0
  awk -F '\t' '
    !($2 in secs) { order[++n] = $2 }
    { secs[$2] += $1; total += $1; if ($3 != "") failed[$2] = 1 }
    END {
      for (i = 1; i <= n; i++) {
        p = order[i]
        printf "  %-20s %4d:%02d%s\n", p, int(secs[p] / 60), secs[p] % 60, (p in failed) ? "  (failed)" : ""
      }
      printf "  %-20s %4d:%02d\n", "total", int(total / 60), total % 60
    }' "$1"
}

if [ "${1:-}" = "--report" ]; then
  echo "Time of each phase (minutes:seconds):"
  report "$2"
  exit 0
fi
if [ $# -lt 3 ]; then
  echo "usage: $0 <log> <phase> <command> [arguments...] | --report <log>" >&2
  exit 2
fi
log=$1 phase=$2
shift 2
mkdir -p "$(dirname "$log")"
start=$(date +%s)
status=0
"$@" || status=$?
mark=""
[ "$status" -eq 0 ] || mark="failed"
printf '%s\t%s\t%s\n' "$(($(date +%s) - start))" "$phase" "$mark" >> "$log"
if [ "$status" -ne 0 ]; then
  echo "Phases so far (minutes:seconds):"
  report "$log"
fi
exit "$status"
