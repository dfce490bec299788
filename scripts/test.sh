#!/bin/sh
# Installs what is missing, builds, and runs every test: once in the normal
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer, the
# endpoint and file-service tests under ThreadSanitizer; fuzzes each input
# decoder for a short while.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs="$(nproc)"
# -g1 (line tables) is enough for test failures and halves the cost of
# debug information in the template-heavy network units.
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)
# The RPC endpoint and the file service, once more under ThreadSanitizer.
if [ "${ZYL_SKIP_TSAN:-}" != "1" ]; then
  ZYL_JOBS="$(./scripts/build.sh --jobs)" ./scripts/test-tsan.sh
fi
# Every decoder of peer and user input, fuzzed briefly from its seed corpus
# after its committed regression inputs are replayed.
if [ "${ZYL_SKIP_FUZZ:-}" != "1" ]; then
  ./scripts/fuzz.sh "${ZYL_FUZZ_SECONDS:-20}"
fi
if [ "${ZYL_SKIP_ASAN:-}" != "1" ]; then
  # -O1: the sanitizers' recommended level; -O0 makes the big listing and
  # transfer tests several times slower on a small CI machine.
  ./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DZYL_SANITIZE=ON -DZYL_BENCH=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     LSAN_OPTIONS="suppressions=$(pwd)/../tests/lsan.supp" \
     ctest --output-on-failure -j "$jobs" --timeout 600)
fi
