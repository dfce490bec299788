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
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
xfer="$build/bench/transfer/zylxfer"
zyld="$build/cmd/server/zyld"
shim="$build/bench/window/libzylbench_slowwrite.so"
mib="${ZYL_BENCH_MIB:-2048}"
slow="${ZYL_BENCH_SLOW_MIBS:-20}"
for b in "$xfer" "$zyld" "$shim"; do [ -e "$b" ] || { echo "missing $b (build it first)" >&2; exit 1; }; done

work="$(mktemp -d /tmp/zylwindow.XXXXXX)"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
hwm_of() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=zylbench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > san.ext
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile san.ext 2>/dev/null
mkdir -p certs out && cp srv.crt certs/new.crt && cp srv.key certs/new.key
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
    out="$(unshare --uts sh -c 'hostname zylbench-cloud && exec "$0" "$@"' "$xfer" "$@" --url "$url" --ca ca.crt --pair p)"
  else
    out="$(LD_PRELOAD="$shim" ZYL_SLOW_WRITE_DIR="$work/out" ZYL_SLOW_WRITE_MIBS="$slow" \
      unshare --uts sh -c 'hostname zylbench-cloud && exec "$0" "$@"' "$xfer" "$@" --url "$url" --ca ca.crt --pair p)"
  fi
  local ophwm hubhwm; ophwm="$(hwm_of "$op")"; hubhwm="$(hwm_of "$hub")"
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
