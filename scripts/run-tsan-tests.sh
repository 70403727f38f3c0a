#!/usr/bin/env bash
# The ThreadSanitizer stage of the test command (run-tests.sh runs it last; alone: bash scripts/run-tsan-tests.sh,
# with CTest arguments such as -R net: to narrow it). Builds the test programs of the rooms that run threads
# (the scan's readers, the saving, the server, the connection, the window's bridge) with clang's
# -fsanitize=thread and runs their tests; every report fails the stage, a test process's own fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
tbuild=${TSAN_BUILD_DIR:-build-tsan}
programs=(test_scan test_hfs_scan test_carving test_devices test_jobs test_net test_server test_session
          test_modulebase test_platform)
# The engine at -O1 with line tables only: exact enough for the sanitizer's stacks, quick to build and run (the
# tests' own code is unoptimised, as in every sanitizer build). The cached disk-image fixtures are the main test
# build's (they are keyed by recipe).
CC=clang CXX=clang++ cmake -S . -B "$tbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_SANITIZE=ON \
  -DKW_SANITIZERS=thread -DKW_BENCH=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DKW_FIXTURE_DIR="$PWD/${BUILD_DIR:-build-test}/fixtures"
cmake --build "$tbuild" --target "${programs[@]}"

# Reports go to files, one per process: the tests' forked children and the programs they start (kwserver)
# report as well as the test processes, whose exit code 66 fails their test. Suppressed is only what is not
# ours (tests/tsan.supp, each line with its reason).
reports="$PWD/$tbuild/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp log_path=$reports/report exitcode=66 second_deadlock_stack=1"
export KW_ALL_TESTS_MUST_RUN=1
status=0
# Only the programs built above: the rest of the build's tests stand as not built, and the check of wider
# instructions is the main build's.
# Without address-space randomisation: this clang's sanitizer cannot lay out its shadow memory where the kernel
# randomises mappings over more than 28 bits (vm.mmap_rnd_bits), and refuses to start there.
(cd "$tbuild" && setarch "$(uname -m)" -R ctest --output-on-failure -j "$(($(nproc) + 1))" -E '_NOT_BUILT$|^build:' "$@") ||
  status=$?
for report in "$reports"/report.*; do
  [[ -e "$report" ]] || continue
  echo "==== ThreadSanitizer, $(basename "$report")"
  cat "$report"
  status=1
done
exit "$status"
