#!/bin/sh
# Runs every Google Benchmark program under <build>/bench.
set -eu
build="${1:-build/release}"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
