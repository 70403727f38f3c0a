#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build"
if [ -x "$build/bin/halvorn" ]; then
  exec "$build/bin/halvorn" "$@"
fi
echo "Built everything in $build/bin. The shell program (halvorn) does not exist yet, so nothing was started."
