#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the suite (the shell halvorn).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build"
exec "$build/bin/halvorn" "$@"
