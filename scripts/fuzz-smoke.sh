#!/bin/sh
# Runs every fuzzer in <build>/fuzz for a bounded time (FUZZ_SECONDS each,
# default 10) starting from its committed seeds, FUZZ_JOBS of them at once
# (default 1). Any crash fails the run.
#   fuzz-smoke.sh [<build>]      all fuzzers of a build (default build/sanitize)
#   fuzz-smoke.sh --one <fuzzer> one fuzzer (used by the above)
set -eu
secs="${FUZZ_SECONDS:-10}"
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${1:-}" = "--one" ]; then
  f="$2"
  name="$(basename "$f")"
  work="$(mktemp -d)"
  trap 'rm -rf "$work" "$work.log"' EXIT
  seeds="$root/fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz-smoke: $name for ${secs}s"
  # shellcheck disable=SC2086
  if ! "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" $seeds >"$work.log" 2>&1; then
    echo "fuzz-smoke: $name failed:"
    tail -50 "$work.log"
    exit 1
  fi
  exit 0
fi

build="${1:-build/sanitize}"
list=""
for f in "$build"/fuzz/*/*_fuzz "$build"/fuzz/*_fuzz; do
  [ -x "$f" ] && list="$list $f"
done
if [ -z "$list" ]; then
  echo "fuzz-smoke: no fuzzers in $build/fuzz" >&2
  exit 1
fi
# shellcheck disable=SC2086
printf '%s\n' $list | xargs -P "${FUZZ_JOBS:-1}" -I '{}' "$0" --one '{}' || exit 1
