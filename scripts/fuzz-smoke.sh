#!/bin/sh
# Runs every fuzzer in <build>/fuzz for a bounded time (FUZZ_SECONDS each,
# default 10) starting from its committed seeds. Any crash fails the run.
set -eu
build="${1:-build/fuzz}"
secs="${FUZZ_SECONDS:-10}"
root="$(cd "$(dirname "$0")/.." && pwd)"
found=0
for f in "$build"/fuzz/*/*_fuzz "$build"/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  found=1
  name="$(basename "$f")"
  work="$(mktemp -d)"
  seeds="$root/fuzz/seeds/$name"
  echo "fuzz-smoke: $name for ${secs}s"
  if [ -d "$seeds" ]; then
    "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" "$seeds" >"$work.log" 2>&1 || { tail -50 "$work.log"; rm -rf "$work" "$work.log"; exit 1; }
  else
    "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1 || { tail -50 "$work.log"; rm -rf "$work" "$work.log"; exit 1; }
  fi
  rm -rf "$work" "$work.log"
done
[ "$found" = 1 ] || echo "fuzz-smoke: no fuzzers built"
