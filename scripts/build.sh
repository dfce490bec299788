#!/bin/sh
# Configures and builds one tree. Usage: scripts/build.sh [build-dir] [extra cmake args...]
# ZYL_TARGETS="a b" builds only those targets (and what they need).
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build}"
[ $# -gt 0 ] && shift
# A subset (ZYL_ONLY) applies only when asked for again, never from an old cache.
cmake -S . -B "$dir" -G Ninja -DZYL_ONLY= "$@" >/dev/null
# Beast-heavy units take up to 2 GiB each under the sanitizers: size the job
# count by memory as well as by cores.
cores="$(nproc)"
mem_gib="$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)"
jobs=$(( mem_gib / 2 ))
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt "$cores" ] && jobs="$cores"
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" ${ZYL_TARGETS:+--target $ZYL_TARGETS}
