#!/bin/sh
# Builds the fuzz targets (build-fuzz/, clang with libFuzzer, ASan and
# UBSan; or ZYL_FUZZ_TREE=<dir>, a tree configured with ZYL_FUZZ=ON such as
# scripts/test.sh's sanitizer tree, which is used as it is configured) and
# runs each for a bounded time. Usage: scripts/fuzz.sh [seconds]
# (default 20 per target). Each target first replays its committed
# regression inputs (fuzz/<name>/regressions/), then fuzzes from a copy of
# its seed corpus (fuzz/<name>/corpus/, never written to) with its
# dictionary when it has one. Targets run in parallel, one per job the
# machine's cores and memory allow (scripts/build.sh --jobs), a new one as
# soon as one ends. Exits non-zero when any target crashed, naming the
# reproducer. FUZZ_TARGETS="envelope hub" limits the run to those targets.
# ZYL_WERROR=ON makes compiler warnings errors.
# FUZZ_BUDGET=s instead of a per-target time: the whole run's fuzzing takes
# about s seconds, each target getting its share of the jobs (at least 5 s),
# so a machine with fewer cores fuzzes each target for less time rather than
# taking longer.
set -eu
cd "$(dirname "$0")/.."
secs="${1:-20}"
# libFuzzer reads -max_total_time=0 as "no limit": insist on a positive count.
case "$secs" in
  '' | *[!0-9]* | 0 | 0*) echo "fuzz.sh: seconds must be a positive number, not '$secs'" >&2; exit 2 ;;
esac
./scripts/setup.sh
./scripts/setup-fuzz.sh
if [ -n "${ZYL_FUZZ_TREE:-}" ]; then
  dir="$ZYL_FUZZ_TREE"
  if ! grep -q '^ZYL_FUZZ:BOOL=ON$' "$dir/CMakeCache.txt" 2>/dev/null; then
    echo "fuzz.sh: $dir is not a tree configured with ZYL_FUZZ=ON" >&2
    exit 2
  fi
else
  dir=build-fuzz
  cmake -S . -B "$dir" -G Ninja -DZYL_ONLY= -DZYL_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_C_FLAGS_DEBUG="-g -O2" -DCMAKE_CXX_FLAGS_DEBUG="-g -O2" -DZYL_WERROR="${ZYL_WERROR:-OFF}" >/dev/null
fi
# (if, not &&: a last folder without a target must not end the list's
# substitution with a failure, which set -e turns into a silent exit)
names="${FUZZ_TARGETS:-$(cd fuzz && for d in */; do if [ -f "$d/CMakeLists.txt" ]; then echo "${d%/}"; fi; done)}"
if [ -z "$(echo $names)" ]; then
  echo "fuzz.sh: no fuzz targets" >&2
  exit 2
fi
targets=""
count=0
for n in $names; do targets="$targets fuzz_$n"; count=$((count + 1)); done
# Each fuzzer is one single-threaded process.
jobs="$(./scripts/build.sh --jobs)"
if [ -n "${FUZZ_BUDGET:-}" ]; then
  case "$FUZZ_BUDGET" in
    *[!0-9]* | 0*) echo "fuzz.sh: FUZZ_BUDGET must be a positive number, not '$FUZZ_BUDGET'" >&2; exit 2 ;;
  esac
  rounds=$(( (count + jobs - 1) / jobs ))
  secs=$(( FUZZ_BUDGET / rounds ))
  [ "$secs" -lt 5 ] && secs=5
fi
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" --target $targets

out="$dir/fuzz-run"
rm -rf "$out"
mkdir -p "$out"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Runs one target; leaves "ok" or the reproducer's path in $out/<name>.result.
run_one() {
  n="$1"
  bin="$dir/fuzz/$n/fuzz_$n"
  work="$out/$n"
  mkdir -p "$work/corpus" "$work/artifacts"
  log="$work/log"
  : >"$log"
  for r in "fuzz/$n/regressions"/*; do
    [ -f "$r" ] || continue
    if ! "$bin" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -artifact_prefix="$work/artifacts/" \
         "$r" >>"$log" 2>&1; then
      echo "crashed again on the regression input $r (see $log)" >"$work/result"
      return
    fi
  done
  cp -R "fuzz/$n/corpus/." "$work/corpus/"
  dict=""
  [ -f "fuzz/$n/dict" ] && dict="-dict=fuzz/$n/dict"
  # shellcheck disable=SC2086
  if "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$work/artifacts/" $dict "$work/corpus" >>"$log" 2>&1; then
    echo ok >"$work/result"
  else
    crash="$(ls "$work/artifacts/" 2>/dev/null | head -n 1)"
    echo "crashed: ${crash:+$work/artifacts/$crash} (see $log)" >"$work/result"
  fi
}

# A pool of $jobs workers, each taking the next target from a shared list
# (a lock directory per target claims it).
claim="$out/claims"
mkdir -p "$claim"
worker() {
  for n in $names; do
    mkdir "$claim/$n" 2>/dev/null || continue
    run_one "$n"
  done
}
i=0
while [ "$i" -lt "$jobs" ]; do
  worker &
  i=$((i + 1))
done
wait

status=0
for n in $names; do
  r="$(cat "$out/$n/result" 2>/dev/null || echo "no result")"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$n/log" | tail -n 1)"
  echo "fuzz_$n: $r${execs:+ ($execs runs)}"
  [ "$r" = ok ] || status=1
done
exit "$status"
