#!/bin/sh
# The clock of `make test`: each phase (a suite's build, its tests) is timed,
# and the times are printed at the end, so that a slow build or a slow suite
# shows where it is. Phases may run at the same time (the next trees build
# while the tests run), so each phase shows its own time and when it ran,
# and the total is the wall time from the first start to the last end, not
# the sum.
#
#   [PHASE_OUTPUT=<file>] phase-time.sh <log> <phase> <command> [arguments...]
#       runs the command and adds its time to <phase> in <log>; exits with
#       the command's status (a failure prints the phases so far). With
#       PHASE_OUTPUT the command's output is appended to <file> instead of
#       the terminal (for a phase that runs beside another one), and a
#       failure prints the end of that file.
#   phase-time.sh --report <log>
#       one line per phase in the order they started, with the total
set -eu

# Log lines: <start> <end> <phase> <mark>, tab-separated, times in seconds
# since the epoch. One short line per write, so phases running at the same
# time may append to the same log.
report() {
  [ -f "$1" ] || return 0
  awk -F '\t' '
    function mmss(s) { return sprintf("%d:%02d", int(s / 60), s % 60) }
    {
      p = $3
      if (!(p in secs)) { order[++n] = p; first[p] = $1; last[p] = $2 }
      secs[p] += $2 - $1
      if ($1 < first[p]) first[p] = $1
      if ($2 > last[p]) last[p] = $2
      if ($4 != "") failed[p] = 1
      if (NR == 1 || $1 < t0) t0 = $1
      if (NR == 1 || $2 > t1) t1 = $2
      sum += $2 - $1
    }
    END {
      for (i = 1; i <= n; i++) {
        p = order[i]
        printf "%d\t  %-20s %6s   (%s to %s)%s\n", first[p], p, mmss(secs[p]),
          mmss(first[p] - t0), mmss(last[p] - t0), (p in failed) ? "  (failed)" : ""
      }
      printf "%d\t  %-20s %6s   (the phases add up to %s)\n", t1 + 1, "total", mmss(t1 - t0), mmss(sum)
    }' "$1" | sort -s -n -k1,1 | cut -f2-
}

if [ "${1:-}" = "--report" ]; then
  echo "Time of each phase (minutes:seconds; from and to: since the start):"
  report "$2"
  exit 0
fi
output=${PHASE_OUTPUT:-}
if [ $# -lt 3 ]; then
  echo "usage: [PHASE_OUTPUT=<file>] $0 <log> <phase> <command> [arguments...] | --report <log>" >&2
  exit 2
fi
log=$1 phase=$2
shift 2
mkdir -p "$(dirname "$log")"
start=$(date +%s)
status=0
if [ -n "$output" ]; then
  mkdir -p "$(dirname "$output")"
  echo "$phase: $* (output in $output)"
  "$@" >> "$output" 2>&1 || status=$?
else
  "$@" || status=$?
fi
mark=""
[ "$status" -eq 0 ] || mark="failed"
printf '%s\t%s\t%s\t%s\n' "$start" "$(date +%s)" "$phase" "$mark" >> "$log"
if [ "$status" -ne 0 ]; then
  if [ -n "$output" ]; then
    echo "$phase failed (status $status); the end of $output:"
    tail -n 60 "$output"
  fi
  echo "Phases so far (minutes:seconds):"
  report "$log"
fi
exit "$status"
