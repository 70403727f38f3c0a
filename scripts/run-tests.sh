#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (clang, ASan + UBSan, fuzz targets) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build-test}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_SANITIZE=ON -DKW_FUZZ=ON
cmake --build "$build"
cd "$build"
# Everything a test needs is installed above: a test that cannot run is a failure here, not a skip.
export KW_ALL_TESTS_MUST_RUN=1
ctest --output-on-failure -j "$(nproc)" "$@"
