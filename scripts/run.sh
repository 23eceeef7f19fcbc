#!/bin/sh
# Starts the headless service with the bundled example configuration.
set -eu
cd "$(dirname "$0")/.."
bin=build/release/src/apps/corvanta
if [ ! -x "$bin" ]; then
  echo "run.sh: $bin is missing; build it with: make run (or cmake --build --preset release --target corvanta)" >&2
  exit 1
fi
exec "$bin" run --config config.yaml
