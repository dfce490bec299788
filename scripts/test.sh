#!/bin/sh
# Installs what is missing, builds, and runs every test: once in the normal
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer, the
# endpoint and file-service tests under ThreadSanitizer; fuzzes each input
# decoder for a short while.
set -eu
cd "$(dirname "$0")/.."
start=$(date +%s)
# Prints how long the run has taken so far, so a slow phase shows in the log.
phase() { echo "== test.sh: $1 after $(( $(date +%s) - start )) s"; }
# The sanitizer and fuzzing trees exist only for this run and take most of
# the disk: each goes once its tests have passed, and the sanitizer tree's
# objects and archives once its programs are linked, so a small machine
# holds one such tree at a time. ZYL_KEEP_TREES=1 keeps them.
keep_trees() { [ "${ZYL_KEEP_TREES:-}" = "1" ]; }
prune() { keep_trees || rm -rf "$@"; }
./scripts/setup.sh
phase "set-up"
jobs="$(nproc)"
# ZYL_WERROR=ON (CI's setting) makes every compiler warning an error in each
# tree; a developer's run leaves them warnings.
export ZYL_WERROR="${ZYL_WERROR:-OFF}"
# -g1 (line tables) is enough for test failures and halves the cost of
# debug information in the template-heavy network units.
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DZYL_WERROR="$ZYL_WERROR"
phase "normal build"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)
phase "normal tests"
# The RPC endpoint and the file service, once more under ThreadSanitizer.
if [ "${ZYL_SKIP_TSAN:-}" != "1" ]; then
  ZYL_JOBS="$(./scripts/build.sh --jobs)" ./scripts/test-tsan.sh
  phase "ThreadSanitizer build and tests"
  prune build-tsan
fi
# Every decoder of peer and user input, fuzzed briefly from its seed corpus
# after its committed regression inputs are replayed: 40 s of fuzzing in all,
# shared among the targets by the jobs there are (20 s each on 8 cores), or
# ZYL_FUZZ_SECONDS for each target. The fuzz targets are part of the
# sanitizer tree (clang, AddressSanitizer + UndefinedBehaviorSanitizer, the
# fuzzed libraries with the fuzzer's coverage), so each of its objects is
# compiled once for the tests and the fuzzers alike; they run before its
# tests, while its objects are still there. fuzz [tree]: an empty tree
# gives the fuzz targets a tree of their own (build-fuzz).
fuzz() {
  if [ -n "${ZYL_FUZZ_SECONDS:-}" ]; then
    ZYL_FUZZ_TREE="${1:-}" ./scripts/fuzz.sh "$ZYL_FUZZ_SECONDS"
  else
    ZYL_FUZZ_TREE="${1:-}" FUZZ_BUDGET=40 ./scripts/fuzz.sh
  fi
  phase "fuzzing"
}
if [ "${ZYL_SKIP_ASAN:-}" != "1" ]; then
  ./scripts/setup-fuzz.sh
  # -O1: the sanitizers' recommended level; -O0 makes the big listing and
  # transfer tests several times slower on a small CI machine. -g1: line
  # tables are all the sanitizers' reports use.
  ./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DZYL_SANITIZE=ON -DZYL_FUZZ=ON -DZYL_BENCH=OFF -DZYL_WERROR="$ZYL_WERROR"
  phase "sanitizer build"
  if [ "${ZYL_SKIP_FUZZ:-}" != "1" ]; then
    fuzz build-asan
  fi
  keep_trees || find build-asan \( -name '*.o' -o -name '*.a' \) -type f -delete
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     LSAN_OPTIONS="suppressions=$(pwd)/../tests/lsan.supp" \
     ctest --output-on-failure -j "$jobs" --timeout 600)
  phase "sanitizer tests"
  prune build-asan
elif [ "${ZYL_SKIP_FUZZ:-}" != "1" ]; then
  # Without the sanitizer tree, the fuzz targets get a tree of their own.
  fuzz
  prune build-fuzz
fi
