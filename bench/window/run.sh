#!/bin/bash
# Memory of a transfer into slow storage, end to end through the real zyld
# hub, as separate processes over loopback TLS:
#   stream   a write-through stream (cloud side writes LOCAL in 1 MiB blocks,
#            the on-prem side pulls and writes them) into an on-prem writer
#            paced to ZYL_BENCH_SLOW_MIBS;
#   getfile  a whole-file fetch by the cloud side whose writer is paced.
# Prints, per run, MiB/s and the peak RSS (VmHWM) of both sides and of the
# hub; the copy is compared byte for byte.
#
#   bench/window/run.sh [build-dir]         (default: build)
#   ZYL_BENCH_MIB=2048  ZYL_BENCH_SLOW_MIBS=20  ZYL_BENCH_RUNS="stream getfile"
#   ZYL_BENCH_WINDOW=bytes   window the fetch advertises (0: none, as before)
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/lib/common.sh"
build="$(build_dir "${1:-}")"
xfer="$build/bench/transfer/zylxfer"
zyld="$build/cmd/server/zyld"
shim="$build/bench/window/libzylbench_slowwrite.so"
mib="${ZYL_BENCH_MIB:-2048}"
slow="${ZYL_BENCH_SLOW_MIBS:-20}"
need_built "$xfer" "$zyld" "$shim"

work="$(mktemp -d /tmp/zylwindow.XXXXXX)"
pids=""
trap cleanup EXIT INT TERM

cd "$work"
make_test_pki
mkdir -p out
head -c "${mib}M" /dev/urandom > src

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)  cpus: $(nproc)  size: ${mib} MiB  writer paced to ${slow} MiB/s"

# run <name> <preload on-prem side: 0|1>: starts zyld and the on-prem side,
# runs the cloud side with the remaining arguments.
run() {
  local name="$1" onpremSlow="$2"; shift 2
  local port; port="$(free_port)"
  mkdir -p zyld && cd zyld
  "$zyld" --data --url 127.0.0.1 --port "$port" --certdir "$work/certs/" --pair p > zyld.log 2>&1 &
  local hub=$!; pids="$pids $hub"
  cd "$work"
  wait_port "$port"
  local url="wss://127.0.0.1:$port/ws"
  if [ "$onpremSlow" = 1 ]; then
    LD_PRELOAD="$shim" ZYL_SLOW_WRITE_DIR="$work/out" ZYL_SLOW_WRITE_MIBS="$slow" \
      "$xfer" onprem --url "$url" --ca ca.crt --pair p > onprem.out 2>&1 &
  else
    "$xfer" onprem --url "$url" --ca ca.crt --pair p > onprem.out 2>&1 &
  fi
  local op=$!; pids="$pids $op"
  for _ in $(seq 200); do grep -q ready onprem.out 2>/dev/null && break; sleep 0.05; done
  rm -f out/dst
  local out
  if [ "$onpremSlow" = 1 ]; then
    out="$(as_other_host "$xfer" "$@" --url "$url" --ca ca.crt --pair p)"
  else
    out="$(LD_PRELOAD="$shim" ZYL_SLOW_WRITE_DIR="$work/out" ZYL_SLOW_WRITE_MIBS="$slow" \
      as_other_host "$xfer" "$@" --url "$url" --ca ca.crt --pair p)"
  fi
  local ophwm hubhwm; ophwm="$(rss_of "$op")"; hubhwm="$(rss_of "$hub")"
  kill "$op" "$hub" 2>/dev/null || true; wait "$op" "$hub" 2>/dev/null || true
  cmp -s src out/dst || { echo "MISMATCH $name" >&2; exit 1; }
  local mibs crss
  read -r _ mibs _ _ _ crss _ <<< "$out"
  printf '%-26s %7s MiB/s  peak RSS MiB: on-prem %5s  cloud %5s  hub %5s  (load %s)\n' \
    "$name" "$mibs" "$ophwm" "$crss" "$hubhwm" "$(cut -d' ' -f1 /proc/loadavg)"
  rm -f out/dst
}

for r in ${ZYL_BENCH_RUNS:-stream getfile}; do
  case "$r" in
    stream) run "stream, on-prem paced" 1 stream --src "$work/src" --dst "$work/out/dst" ;;
    getfile)
      w=()
      [ -n "${ZYL_BENCH_WINDOW:-}" ] && w=(--window "$ZYL_BENCH_WINDOW")
      run "getfile, cloud paced${ZYL_BENCH_WINDOW:+ w=$ZYL_BENCH_WINDOW}" 0 fetch --src "$work/src" --dst "$work/out/dst" "${w[@]}" ;;
  esac
done
