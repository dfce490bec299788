#!/bin/sh
# Configures and builds one tree. Usage: scripts/build.sh [build-dir] [extra cmake args...]
# ZYL_TARGETS="a b" builds only those targets (and what they need).
# scripts/build.sh --jobs prints the job count it would use and exits.
set -eu
cd "$(dirname "$0")/.."
jobs_for_memory() {
  # Beast-heavy units take up to 2 GiB each under the sanitizers: size the
  # job count by memory as well as by cores.
  cores="$(nproc)"
  mem_gib="$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)"
  j=$(( mem_gib / 2 ))
  [ "$j" -lt 1 ] && j=1
  [ "$j" -gt "$cores" ] && j="$cores"
  echo "$j"
}
if [ "${1:-}" = "--jobs" ]; then
  jobs_for_memory
  exit 0
fi
dir="${1:-build}"
[ $# -gt 0 ] && shift
# A subset (ZYL_ONLY) applies only when asked for again, never from an old cache.
cmake -S . -B "$dir" -G Ninja -DZYL_ONLY= "$@" >/dev/null
jobs="$(jobs_for_memory)"
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" ${ZYL_TARGETS:+--target $ZYL_TARGETS}
