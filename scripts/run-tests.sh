#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (clang, ASan + UBSan, fuzz targets) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build-test}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_SANITIZE=ON -DKW_FUZZ=ON
cmake --build "$build"
# Everything a test needs is installed above: a test that cannot run is a failure here, not a skip.
export KW_ALL_TESTS_MUST_RUN=1
(cd "$build" && ctest --output-on-failure -j "$(nproc)" "$@")

# gcc's UndefinedBehaviorSanitizer also flags members read at less than their alignment, which clang's lets
# pass: the on-disk structure readers run under it too, on the same cached fixtures.
if (($# == 0)); then
  gbuild=${GCC_BUILD_DIR:-build-test-gcc}
  CC=gcc CXX=g++ cmake -S . -B "$gbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_SANITIZE=ON \
    -DKW_BENCH=OFF -DKW_FIXTURE_DIR="$PWD/$build/fixtures"
  cmake --build "$gbuild" --target test_filesystems test_hfs_structures test_hfs_scan test_hfs_partitions test_hfs_files
  (cd "$gbuild" && ctest --output-on-failure -j "$(nproc)" -E _NOT_BUILT)
fi
