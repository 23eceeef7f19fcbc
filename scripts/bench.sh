#!/bin/sh
# Runs every Google Benchmark program under <build>/bench, then (as root) the
# capture benchmark, which compares the engine with a plain TUN forwarder and
# with redsocks in network namespaces of its own, and the control API's cost
# while other processes hold 20,000 descriptors.
set -eu
build="${1:-build/release}"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
if [ "$(id -u)" -eq 0 ]; then
  echo "== capture_bench.sh"
  "$(dirname "$0")/../bench/capture_bench.sh" "$build"
  echo "== api_cost_bench.sh"
  "$(dirname "$0")/../bench/api_cost_bench.sh" "$build"
else
  echo "== capture_bench.sh and api_cost_bench.sh skipped: they need root (network namespaces)"
fi
