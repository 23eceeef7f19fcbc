#!/bin/sh
# Starts the headless service with the bundled example configuration.
set -eu
cd "$(dirname "$0")/.."
bin=build/release/src/apps/corvanta
if [ ! -x "$bin" ]; then
  echo "run.sh: the corvanta program is not built yet (no command-line program in this tree)" >&2
  exit 1
fi
exec "$bin" run --config config.yaml
