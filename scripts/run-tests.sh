#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (clang, ASan + UBSan, fuzz targets) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build-test}
# Line tables are all a sanitizer's report needs; full debug information would cost a fifth of the build.
# The benchmarks are built and run in a release folder of their own (docs/build.md), not here.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_SANITIZE=ON -DKW_FUZZ=ON \
  -DKW_BENCH=OFF -DKW_FUZZ_SECONDS=5 \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG"
cmake --build "$build"
# Everything a test needs is installed above: a test that cannot run is a failure here, not a skip.
export KW_ALL_TESTS_MUST_RUN=1
# One test more than cores: many tests wait on the tools that make their disks.
(cd "$build" && ctest --output-on-failure -j "$(($(nproc) + 1))" "$@")

# gcc's UndefinedBehaviorSanitizer also flags members read at less than their alignment, which clang's lets
# pass: the on-disk structure readers' tests run under it too, on the same cached fixtures. Addresses were
# checked above, so this build checks undefined behaviour only, and it builds only the layers those tests link.
if (($# == 0)); then
  gbuild=${GCC_BUILD_DIR:-build-test-gcc}
  CC=gcc CXX=g++ cmake -S . -B "$gbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_SANITIZE=ON \
    -DKW_SANITIZERS=undefined -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DKW_BENCH=OFF -DKW_FIXTURE_DIR="$PWD/$build/fixtures"
  # The HFS scan's library too: the check of wider instructions looks at what gcc made of its vector code.
  cmake --build "$gbuild" --target test_filesystems test_hfs_structures kwhfsscan
  (cd "$gbuild" && ctest --output-on-failure -j "$(($(nproc) + 1))" -E _NOT_BUILT)

  # Data races: the test programs of the rooms that run threads, under ThreadSanitizer (a script of its own,
  # to be run alone as well).
  bash scripts/run-tsan-tests.sh
fi
