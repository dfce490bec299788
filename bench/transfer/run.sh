#!/bin/bash
# Whole-file fetch, end to end, as separate processes over loopback TLS:
# a direct endpoint pair and the pair through the real zyld hub, for a
# random and a compressible file, with the fetching side under another host
# name (no same-host pacing; the headline figure) and on the same host; and
# the reference "ssh -c aes128-gcm@openssh.com 127.0.0.1 cat > dest < src"
# against a private sshd. Source and destination live on tmpfs.
#
#   bench/transfer/run.sh [build-dir]        (default: build)
#   ZYL_BENCH_ZYLD=path                       another zyld binary (A/B runs)
#   ZYL_BENCH_MIB=1024                        file size in MiB
#   ZYL_BENCH_KINDS="random compressible"     which files
#   ZYL_BENCH_PATHS="direct hub"  ZYL_BENCH_HOSTS="other same"  ZYL_BENCH_SSH=1
#   ZYL_BENCH_WINDOWS="default"               reply windows the fetch advertises,
#       each a run of its own: "default" (the client library's), 0 (none:
#       what a caller without windows does) or a number of bytes
#   ZYL_BENCH_RTT_MS=50                       round trip added between the
#       fetching side and the server (or hub) by zyldelayproxy
#       (bench/transfer/delayproxy.cpp, a userspace stand-in for tc netem),
#       half of it each way
#   ZYL_BENCH_HUB_PROFILE=perf|strace|stat  profile zyld during hub runs:
#       "perf record -e cpu-clock -g", "strace -c -f" or "perf stat" (page
#       faults, context switches), attached to the hub
#       for the fetch; the report goes to ZYL_BENCH_PROFILE_DIR (default
#       /tmp), one file per run (zyld-<kind>-<host>.perf.data / .strace / .stat).
#
# Needs zylxfer and zyld in the build tree, openssl, and for the reference
# sshd (scripts/setup-bench.sh installs it). Prints one line per run:
# MiB/s, CPU seconds per GiB of the fetching side, the serving side and the
# hub, and their peak RSS.
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/lib/common.sh"
build="$(build_dir "${1:-}")"
xfer="$build/bench/transfer/zylxfer"
proxy="$build/bench/transfer/zyldelayproxy"
zyld="${ZYL_BENCH_ZYLD:-$build/cmd/server/zyld}"
mib="${ZYL_BENCH_MIB:-1024}"
kinds="${ZYL_BENCH_KINDS:-random compressible}"
need_built "$xfer" "$zyld" ${ZYL_BENCH_RTT_MS:+"$proxy"}

work="$(mktemp -d /dev/shm/zylbench.XXXXXX)"
pids=""
trap cleanup EXIT INT TERM

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)  cpus: $(nproc)  size: ${mib} MiB${ZYL_BENCH_RTT_MS:+  added round trip: ${ZYL_BENCH_RTT_MS} ms}"

# ---- test PKI for 127.0.0.1 ----
cd "$work"
make_test_pki

# ---- sources ----
make_source() {
  case "$1" in
    random) head -c "${mib}M" /dev/urandom > "$work/src.random" ;;
    compressible)
      # Shared libraries, as they come: compress the way binaries do.
      find /usr/lib/x86_64-linux-gnu /usr/lib -name '*.so*' -type f 2>/dev/null | head -2000 |
        xargs cat 2>/dev/null | head -c "${mib}M" > "$work/seed" || true
      : > "$work/src.compressible"
      while [ "$(stat -c %s "$work/src.compressible")" -lt $((mib << 20)) ]; do cat "$work/seed" >> "$work/src.compressible"; done
      truncate -s "${mib}M" "$work/src.compressible"
      rm -f "$work/seed" ;;
  esac
}

# Starts the on-prem side (direct or behind a fresh zyld) and sets url, pair,
# servepid, hubpid.
start_sides() {
  hubpid=""
  if [ "$1" = direct ]; then
    local port; port="$(free_port)"
    "$xfer" serve --listen "127.0.0.1:$port" --cert srv.crt --key srv.key > serve.out 2>&1 &
    servepid=$!; pids="$pids $servepid"
    wait_port "$port"
    url="wss://127.0.0.1:$port/direct"; pair=""
  else
    local port; port="$(free_port)"
    mkdir -p zyld && cd zyld
    "$zyld" --data --url 127.0.0.1 --port "$port" --certdir "$work/certs/" --pair p > zyld.log 2>&1 &
    hubpid=$!; pids="$pids $hubpid"
    cd "$work"
    wait_port "$port"
    url="wss://127.0.0.1:$port/ws"; pair="p"
    "$xfer" onprem --url "$url" --ca ca.crt --pair p > onprem.out 2>&1 &
    servepid=$!; pids="$pids $servepid"
    for _ in $(seq 200); do grep -q ready onprem.out 2>/dev/null && break; sleep 0.05; done
  fi
}
stop_sides() {
  for p in $servepid $hubpid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

run_one() {  # kind path host window
  local kind="$1" path="$2" host="$3" window="$4" s0 h0 out
  start_sides "$path"
  local proxypid=""
  if [ -n "${ZYL_BENCH_RTT_MS:-}" ]; then
    local port="${url#wss://127.0.0.1:}"; port="${port%%/*}"
    local pport; pport="$(free_port)"
    "$proxy" "$pport" "$port" "$(awk -v r="$ZYL_BENCH_RTT_MS" 'BEGIN { print r / 2 }')" > proxy.out 2>&1 &
    proxypid=$!; pids="$pids $proxypid"
    wait_port "$pport"
    url="wss://127.0.0.1:$pport/${url#wss://127.0.0.1:*/}"
  fi
  s0="$(cpu_of "$servepid")"; h0=0; [ -n "$hubpid" ] && h0="$(cpu_of "$hubpid")"
  local profpid="" profdir="${ZYL_BENCH_PROFILE_DIR:-/tmp}"
  if [ -n "$hubpid" ] && [ -n "${ZYL_BENCH_HUB_PROFILE:-}" ]; then
    case "$ZYL_BENCH_HUB_PROFILE" in
      perf) perf record -q -e cpu-clock -g -o "$profdir/zyld-$kind-$host.perf.data" -p "$hubpid" 2>/dev/null & profpid=$! ;;
      strace) strace -c -f -o "$profdir/zyld-$kind-$host.strace" -p "$hubpid" 2>/dev/null & profpid=$! ;;
      faults) perf record -q -e page-faults --call-graph dwarf,16384 -o "$profdir/zyld-$kind-$host.faults.data" -p "$hubpid" 2>/dev/null & profpid=$! ;;
      stat) perf stat -e page-faults,context-switches,cpu-clock -o "$profdir/zyld-$kind-$host.stat" -p "$hubpid" 2>/dev/null & profpid=$! ;;
    esac
    sleep 1
  fi
  rm -f "$work/dst"
  local args=(fetch --url "$url" --ca ca.crt --src "$work/src.$kind" --dst "$work/dst")
  [ -n "$pair" ] && args+=(--pair "$pair")
  [ "$window" != default ] && args+=(--window "$window")
  if [ "$host" = other ]; then
    out="$(as_other_host "$xfer" "${args[@]}")"
  else
    out="$("$xfer" "${args[@]}")"
  fi
  if [ -n "$profpid" ]; then kill -INT "$profpid" 2>/dev/null || true; wait "$profpid" 2>/dev/null || true; fi
  cmp -s "$work/src.$kind" "$work/dst" || { echo "MISMATCH $kind $path $host" >&2; exit 1; }
  local mibs fcpu frss scpu srss hcpu="-" hrss="-"
  read -r _ mibs _ fcpu _ frss _ <<< "$out"
  scpu="$(awk -v a="$(cpu_of "$servepid")" -v b="$s0" -v m="$mib" 'BEGIN { printf "%.2f", (a - b) * 1024 / m }')"
  srss="$(rss_of "$servepid")"
  if [ -n "$hubpid" ]; then
    hcpu="$(awk -v a="$(cpu_of "$hubpid")" -v b="$h0" -v m="$mib" 'BEGIN { printf "%.2f", (a - b) * 1024 / m }')"
    hrss="$(rss_of "$hubpid")"
  fi
  stop_sides
  if [ -n "$proxypid" ]; then kill "$proxypid" 2>/dev/null || true; wait "$proxypid" 2>/dev/null || true; fi
  printf '%-12s %-6s %-10s %-9s %8s MiB/s  cpu s/GiB fetch %5s serve %5s hub %5s  peak RSS MiB fetch %4s serve %4s hub %4s  (load %s)\n' \
    "$kind" "$path" "$host-host" "w=$window" "$mibs" "$fcpu" "$scpu" "$hcpu" "$frss" "$srss" "$hrss" "$(cut -d' ' -f1 /proc/loadavg)"
}

run_ssh() {  # kind
  start_sshd || { echo "ssh reference skipped: no sshd (scripts/setup-bench.sh installs it)"; return; }
  local sp=$sshd_pid
  rm -f "$work/dst"
  TIMEFORMAT='%R %U %S'
  local tm
  tm="$( { time ssh_local cat > "$work/dst" < "$work/src.$1"; } 2>&1 )"
  kill "$sp" 2>/dev/null || true; wait "$sp" 2>/dev/null || true
  cmp -s "$work/src.$1" "$work/dst" || { echo "ssh copy MISMATCH" >&2; return; }
  read -r real user sys <<< "$tm"
  printf '%-12s %-6s %-10s %8s MiB/s  cpu s/GiB ssh client %5s  (load %s)\n' "$1" ssh "-" \
    "$(awk -v m="$mib" -v r="$real" 'BEGIN { printf "%.1f", m / r }')" \
    "$(awk -v m="$mib" -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", (u + s) * 1024 / m }')" "$(cut -d' ' -f1 /proc/loadavg)"
}

for kind in $kinds; do
  make_source "$kind"
  [ "${ZYL_BENCH_SSH:-1}" = 0 ] || run_ssh "$kind"
  for path in ${ZYL_BENCH_PATHS:-direct hub}; do
    for host in ${ZYL_BENCH_HOSTS:-other same}; do
      for window in ${ZYL_BENCH_WINDOWS:-default}; do run_one "$kind" "$path" "$host" "$window"; done
    done
  done
  rm -f "$work/src.$kind" "$work/dst"
done
