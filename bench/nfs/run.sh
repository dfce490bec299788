#!/bin/bash
# The cached NFS export, end to end on loopback: Debian's NFS daemon with the
# zylfs module stacked on VFS, the zyld hub and an on-prem zylc, read with
# the libnfs tools (nfs-cat, nfs-ls). Each figure has its reference in the
# same run:
#   - first read of a random file (fetched through the hub at open) against
#     "ssh -c aes128-gcm@openssh.com 127.0.0.1 cat <file>" to a private sshd;
#   - second (cached) read against the same file read from a plain VFS
#     export of the on-prem tree in the same daemon;
#   - a recursive listing of a tree of many entries, first (listed on the
#     on-prem side) and cached, against "find | sort" on the on-prem tree
#     and against the same listing of the plain VFS export;
#   - a file of the same size written through the export (zylnfswrite:
#     pipelined NFSv4 writes), its write-back leg (the CLOSE, which uploads
#     the file before it answers) timed apart, against
#     "cat <file> | ssh -c aes128-gcm@openssh.com 127.0.0.1 'cat > f'";
#   - many small files created, written and closed one after another
#     (each written back at its close) against "tar c | ssh tar x", and
#     the same through the plain VFS export (the NFS daemon's own floor).
# All files live in a temporary directory on tmpfs (/dev/shm), removed on
# exit together with every process started here.
#
#   bench/nfs/run.sh [build-dir]        (default: build; needs zyld, zylc and
#                                        fsal/zylfs/libfsalzylfs.so there)
#   ZYL_BENCH_MIB=1024                  file size in MiB
#   ZYL_BENCH_ENTRIES=100000            entries of the listed tree
#   ZYL_BENCH_FILES=10000               small files written
#   ZYL_BENCH_FILE_KIB=4                their size in KiB
#   ZYL_BENCH_SSH=1                     0 skips the ssh reference
#   ZYL_BENCH_KEEP=1                    keeps the temporary directory (logs)
#   ZYL_BENCH_HOST=other                the NFS daemon (the cloud side) runs
#                                       under a host name of its own, as in
#                                       any deployment; "same" leaves it the
#                                       on-prem side's, and the on-prem side
#                                       then paces a same-host fetch (10 ms a
#                                       MiB)
#   ZYL_BENCH_PROFILE=perf|strace|timeline
#                                       profiles the NFS daemon during the
#                                       first read, the first listing and the
#                                       small files, or
#                                       with ZYL_BENCH_MODE=lookup the cached
#                                       lookups ("perf record -g" or
#                                       "strace -c -f", or "strace -f -tt -T"
#                                       of all three processes, a timeline of
#                                       each call); the report goes to
#                                       ZYL_BENCH_PROFILE_DIR (default /tmp);
#                                       perf also records zyld and zylc, each
#                                       in a file of its own;
#                                       ZYL_BENCH_CALLGRAPH=dwarf gives call
#                                       chains through code built without
#                                       frame pointers (larger files)
#   ZYL_BENCH_READ_ROUNDS=3             rounds of the first read, each beside
#                                       an ssh read, and of the cached read,
#                                       each beside a plain VFS read; with
#                                       more than one, the per-round ratios
#                                       and the medians
#   ZYL_BENCH_ONLY=read                 stops after the read figures
#   ZYL_BENCH_ONLY=list                 stops after the listing figures
#   ZYL_BASE64=scalar|ssse3             every program started here uses that
#                                       base64 variant instead of the widest
#                                       one the processor has (comparisons)
#   ZYL_BENCH_MODE=lookup               only the lookups: the attributes of
#                                       every entry of the tree (default
#                                       10,000) by path, one at a time through
#                                       libnfs (a lookup and a getattr each),
#                                       uncached and cached, against
#                                       "ssh 127.0.0.1 find -printf" of the
#                                       same tree and the plain VFS export
#
# Needs root (the NFS daemon), nfs-ganesha with its VFS module, the libnfs
# tools, openssl, and sshd for the reference (scripts/setup-bench.sh
# installs it). Prints one line per measurement.
set -eu
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/lib/common.sh"
bench_keep="${ZYL_BENCH_KEEP:-0}"
wait_port_tries=300
build="$(build_dir "${1:-}")"
zyld="$build/cmd/server/zyld"
zylc="$build/cmd/client/zylc"
writer="$build/bench/nfs/zylnfswrite"
module="$build/fsal/zylfs/libfsalzylfs.so"
vfs=/usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so
mode="${ZYL_BENCH_MODE:-all}"
case "$mode" in
  all) mib="${ZYL_BENCH_MIB:-1024}"; entries="${ZYL_BENCH_ENTRIES:-100000}" ;;
  lookup) mib="${ZYL_BENCH_MIB:-1}"; entries="${ZYL_BENCH_ENTRIES:-10000}" ;;
  *) echo "ZYL_BENCH_MODE: all or lookup" >&2; exit 1 ;;
esac
files="${ZYL_BENCH_FILES:-10000}"
filekib="${ZYL_BENCH_FILE_KIB:-4}"
need_built "$zyld" "$zylc" "$writer"
[ -f "$module" ] || { echo "missing $module (build fsalzylfs first)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the NFS daemon needs root" >&2; exit 1; }
host="${ZYL_BENCH_HOST:-other}"
case "$host" in other | same) ;; *) echo "ZYL_BENCH_HOST: other or same" >&2; exit 1 ;; esac
for t in ganesha.nfsd nfs-cat nfs-ls openssl python3 $([ "$host" = other ] && echo unshare); do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
[ -f "$vfs" ] || { echo "missing $vfs (nfs-ganesha-vfs)" >&2; exit 1; }

work="$(mktemp -d /dev/shm/zylnfsbench.XXXXXX)"
pids=""
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v m="$mib" -v s="$1" 'BEGIN { printf "%.1f", m / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
load() { cut -d' ' -f1 /proc/loadavg; }
fail() { echo "$*" >&2; exit 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)  cpus: $(nproc)  file: ${mib} MiB  tree: ${entries} entries  cloud side: $host host"

cd "$work"
# ---- test PKI for 127.0.0.1 ----
make_test_pki

# ---- the on-prem tree: onprem/tree/big.bin and onprem/tree/list/... ----
# The listed tree: directories of 1000 entries each; directories count as
# entries.
tree="$work/onprem/tree"
mkdir -p "$tree"
head -c "${mib}M" /dev/urandom > "$tree/big.bin"
# Further rounds of the first read (each beside an ssh read of its own) fetch
# other names of the same file: hard links, which the cloud side has not
# cached. The figures move from run to run on a shared machine; the median
# of the rounds is the steadier one.
rounds="${ZYL_BENCH_READ_ROUNDS:-3}"
case "$rounds" in '' | *[!0-9]* | 0*) fail "ZYL_BENCH_READ_ROUNDS: a number from 1 up, not '$rounds'" ;; esac
for r in $(seq 2 "$rounds"); do ln "$tree/big.bin" "$tree/big-$r.bin"; done
python3 - "$tree/list" "$entries" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
os.mkdir(top)
made, d = 0, 0
while made < n:
    sub = os.path.join(top, "d%04d" % d)
    os.mkdir(sub)
    made += 1
    for i in range(min(999, n - made)):
        open(os.path.join(sub, "f%05d" % i), "w").close()
        made += 1
    d += 1
PY

# ---- hub and on-prem client ----
pair="nfsbench-pair"
hubport="$(free_port)"
mkdir -p hub zylc
(cd hub && HOME="$work/hub" exec "$zyld" --data --url 127.0.0.1 --port "$hubport" --pair "$pair" \
  --certdir "$work/certs/" > "$work/zyld.log" 2>&1) &
zyldpid=$!
pids="$pids $zyldpid"
wait_port "$hubport" || fail "zyld did not listen; see zyld.log"
printf '[Server]\ncertificate = "%s"\n' "$work/ca.crt" > zylc/.zylc.toml
(cd zylc && HOME="$work/zylc" exec "$zylc" --url 127.0.0.1 --port "$hubport" --pair "$pair" --VPN \
  --debugport 0 > "$work/zylc.log" 2>&1) &
zylcpid=$!
pids="$pids $zylcpid"
for _ in $(seq 600); do grep -q "Connection is Ready" zylc.log 2>/dev/null && break; sleep 0.05; done
grep -q "Connection is Ready" zylc.log || fail "zylc did not connect; see zylc.log"

# ---- the NFS daemon: /zyl is the cached export of onprem/tree, /plain the
# same on-prem tree as a plain VFS export ----
g="$work/ganesha"
mkdir -p "$g/plugins" "$g/recovery" "$work/cache/data/tree" "$work/cache/meta/tree"
# Names the cache does not know yet are asked of the on-prem side, in the
# served directory and (hereditary) below it; files written there go back
# to the on-prem side at their close.
printf h > "$work/cache/meta/tree/zylvanta.mstat"
printf h > "$work/cache/meta/tree/zylvanta.dstat"
mkdir -p "$tree/many"
ln -s "$vfs" "$g/plugins/libfsalvfs.so"
ln -s "$module" "$g/plugins/libfsalzylfs.so"
nfsport="$(free_port)"
cat > "$g/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 4; NFS_Port = $nfsport; Bind_addr = 127.0.0.1;
  Enable_NLM = false; Enable_RQUOTA = false; Plugins_Dir = "$g/plugins"; }
NFSV4 { Graceless = true; RecoveryRoot = "$g/recovery"; }
NFS_KRB5 { Active_krb5 = false; }
MDCACHE { Dir_Chunk = 0; }
CACHE { Cache_Dir = "$work/cache"; Upload_Enable = true; Download_Enable = true; Local_UserId = 0;
  Local_GroupId = 0; }
WS { Srv_Addr = "127.0.0.1"; WS_Port = $hubport; WS_Pair = "$pair"; VPN = false;
  remote_repo_path = "$work/onprem"; logpath = "$work/client.log"; }
ZYLFS { Settle_Ms = 0; }
EXPORT { Export_Id = 1; Path = "$work/cache/data/tree"; Pseudo = "/zyl";
  Access_Type = RW; Squash = No_Root_Squash; Protocols = 4; Attr_Expiration_Time = 0;
  FSAL { Name = ZYLFS; FSAL { Name = VFS; } } }
EXPORT { Export_Id = 2; Path = "$tree"; Pseudo = "/plain";
  Access_Type = RW; Squash = No_Root_Squash; Protocols = 4; Attr_Expiration_Time = 0;
  FSAL { Name = VFS; } }
EOF
# The on-prem side paces a fetch whose caller names the on-prem host's own
# name; the cloud side is another machine in any deployment, so by default
# the daemon gets a host name of its own (a UTS namespace, same process).
ganesha=(ganesha.nfsd -F -f "$g/ganesha.conf" -L "$g/ganesha.log" -p "$g/ganesha.pid")
[ "$host" = other ] && ganesha=(unshare --uts sh -c 'hostname zylbench-cloud && exec "$0" "$@"' "${ganesha[@]}")
(cd "$g" && SSL_CERT_FILE="$work/ca.crt" exec "${ganesha[@]}" > "$g/stderr.log" 2>&1) &
gpid=$!
pids="$pids $gpid"
url() { echo "nfs://127.0.0.1$1?version=4&nfsport=$nfsport"; }
up=0
for _ in $(seq 600); do nfs-ls "$(url /plain)" > /dev/null 2>&1 && { up=1; break; }; sleep 0.1; done
[ "$up" = 1 ] || fail "the NFS export did not come up; see $g/ganesha.log"

# ---- reads ----
# Reads $1 (an nfs:// URL or "ssh") into dst, checks it, prints the seconds and the load average after it.
read_once() {
  rm -f "$work/dst"
  # Every read starts with nothing left to write out: the copies that the
  # reads before it wrote (theirs and, for a first read, the cache's) would
  # otherwise be written back while it runs.
  sync
  local t0 t1
  t0="$(now)"
  if [ "$1" = ssh ]; then
    ssh_local cat "$tree/big.bin" > "$work/dst"
  else
    nfs-cat "$1" > "$work/dst"
  fi
  t1="$(now)"
  cmp -s "$tree/big.bin" "$work/dst" || fail "read of $1: the bytes differ from the on-prem file"
  rm -f "$work/dst"
  echo "$(secs "$t0" "$t1") $(load)"
}

# ---- profiles (ZYL_BENCH_PROFILE) ----
# prof_start <label> profiles the NFS daemon (with perf also zyld and zylc)
# into $ZYL_BENCH_PROFILE_DIR/<process>-<label>.*; prof_stop ends it.
profpid=""
prof_start() {
  [ -n "${ZYL_BENCH_PROFILE:-}" ] || return 0
  local dir="${ZYL_BENCH_PROFILE_DIR:-/tmp}" cg="${ZYL_BENCH_CALLGRAPH:-fp}"
  case "$ZYL_BENCH_PROFILE" in
    perf)
      perf record -q -e cpu-clock --call-graph "$cg" -o "$dir/ganesha-$1.perf.data" -p "$gpid" 2>/dev/null & profpid=$!
      perf record -q -e cpu-clock --call-graph "$cg" -o "$dir/zyld-$1.perf.data" -p "$zyldpid" 2>/dev/null & profpid="$profpid $!"
      perf record -q -e cpu-clock --call-graph "$cg" -o "$dir/zylc-$1.perf.data" -p "$zylcpid" 2>/dev/null & profpid="$profpid $!" ;;
    strace) strace -c -f -o "$dir/ganesha-$1.strace" -p "$gpid" 2>/dev/null & profpid=$! ;;
    timeline)
      strace -f -tt -T ${ZYL_BENCH_STRACE_ARGS:-} -o "$dir/ganesha-$1.timeline" -p "$gpid" 2>/dev/null & profpid=$!
      strace -f -tt -T ${ZYL_BENCH_STRACE_ARGS:-} -o "$dir/zyld-$1.timeline" -p "$zyldpid" 2>/dev/null & profpid="$profpid $!"
      strace -f -tt -T ${ZYL_BENCH_STRACE_ARGS:-} -o "$dir/zylc-$1.timeline" -p "$zylcpid" 2>/dev/null & profpid="$profpid $!" ;;
    *) fail "ZYL_BENCH_PROFILE: perf, strace or timeline" ;;
  esac
  sleep 1
}
prof_stop() {
  for p in $profpid; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  profpid=""
}

# ---- lookups by path (ZYL_BENCH_MODE=lookup) ----
# Stats every path of the list through $1 (an nfs:// URL, or "ssh" for
# find -printf on the on-prem tree), checks the count, prints the seconds
# and the load average after it.
stat_once() {
  local t0 t1 n
  t0="$(now)"
  if [ "$1" = ssh ]; then
    n="$(ssh_local find "$tree/list" -mindepth 1 -printf "'%p %y %s %m %U %G %T@\n'" | wc -l)"
  else
    n="$("$work/nfs_stat" "$1" "$work/paths")" || fail "lookups through $1 failed"
  fi
  t1="$(now)"
  [ "$n" -eq "$entries" ] || fail "lookups through $1: $n entries, $entries expected"
  echo "$(secs "$t0" "$t1") $(load)"
}
if [ "$mode" = lookup ]; then
  cc -O2 -o "$work/nfs_stat" "$root/bench/nfs/nfs_stat.c" -lnfs || fail "cannot build nfs_stat (libnfs-dev)"
  (cd "$tree" && find list -mindepth 1 | sort | sed 's|^|/|') > "$work/paths"
  ssh_s=""
  if start_sshd; then read -r ssh_s ssh_l <<< "$(stat_once ssh)"; else echo "ssh reference skipped: no sshd"; fi
  read -r sfirst_s sfirst_l <<< "$(stat_once "$(url /zyl/tree)")"
  prof_start cached
  read -r scached_s scached_l <<< "$(stat_once "$(url /zyl/tree)")"
  prof_stop
  read -r splain_s splain_l <<< "$(stat_once "$(url /plain)")"
  per() { awk -v s="$1" -v n="$entries" 'BEGIN { printf "%.0f", n / s }'; }
  if [ -n "$ssh_s" ]; then
    printf 'stat %6d entries  ssh find -printf  %8s s  %8s /s  (load %s)\n' "$entries" "$ssh_s" "$(per "$ssh_s")" "$ssh_l"
  fi
  printf 'stat %6d entries  zylfs first      %8s s  %8s /s  %s x ssh find  (load %s)\n' "$entries" "$sfirst_s" \
    "$(per "$sfirst_s")" "$([ -n "$ssh_s" ] && ratio "$sfirst_s" "$ssh_s" || echo -)" "$sfirst_l"
  printf 'stat %6d entries  zylfs cached     %8s s  %8s /s  %s x plain VFS  (load %s)\n' "$entries" "$scached_s" \
    "$(per "$scached_s")" "$(ratio "$scached_s" "$splain_s")" "$scached_l"
  printf 'stat %6d entries  plain VFS        %8s s  %8s /s  (load %s)\n' "$entries" "$splain_s" "$(per "$splain_s")" \
    "$splain_l"
  exit 0
fi

ssh_s=""
if [ "${ZYL_BENCH_SSH:-1}" != 0 ]; then
  if start_sshd; then read -r ssh_s ssh_l <<< "$(read_once ssh)"; else echo "ssh reference skipped: no sshd (scripts/setup-bench.sh installs it)"; fi
fi
prof_start first
cpu0=("$(cpu_of "$gpid")" "$(cpu_of "$zyldpid")" "$(cpu_of "$zylcpid")")
read -r first_s first_l <<< "$(read_once "$(url /zyl/tree/big.bin)")"
cpu1=("$(cpu_of "$gpid")" "$(cpu_of "$zyldpid")" "$(cpu_of "$zylcpid")")
prof_stop
# The cached read and the plain one alternate, a pair per round (each read
# starts once the cached copy that the first read wrote is written out).
cacheds=() plains=() cratios=""
for r in $(seq "$rounds"); do
  read -r c cl <<< "$(read_once "$(url /zyl/tree/big.bin)")"
  read -r p pl <<< "$(read_once "$(url /plain/big.bin)")"
  cacheds+=("$c") plains+=("$p") cratios="$cratios $(ratio "$p" "$c")"
  [ "$r" = 1 ] && cached_s="$c" cached_l="$cl" plain_s="$p" plain_l="$pl"
done

if [ -n "$ssh_s" ]; then
  printf 'read %6d MiB  ssh aes128-gcm cat  %8s MiB/s  %8s s  (load %s)\n' "$mib" "$(rate "$ssh_s")" "$ssh_s" "$ssh_l"
fi
printf 'read %6d MiB  zylfs first         %8s MiB/s  %8s s  %s x ssh  (load %s)\n' "$mib" "$(rate "$first_s")" \
  "$first_s" "$([ -n "$ssh_s" ] && ratio "$ssh_s" "$first_s" || echo -)" "$first_l"
pergib() { awk -v a="$1" -v b="$2" -v m="$mib" 'BEGIN { printf "%.2f", (b - a) * 1024 / m }'; }
printf 'read %6d MiB  zylfs first, CPU s per GiB: NFS daemon %s  zyld %s  zylc %s\n' "$mib" \
  "$(pergib "${cpu0[0]}" "${cpu1[0]}")" "$(pergib "${cpu0[1]}" "${cpu1[1]}")" "$(pergib "${cpu0[2]}" "${cpu1[2]}")"
printf 'read %6d MiB  zylfs cached        %8s MiB/s  %8s s  %s x plain VFS  (load %s)\n' "$mib" \
  "$(rate "$cached_s")" "$cached_s" "$(ratio "$plain_s" "$cached_s")" "$cached_l"
printf 'read %6d MiB  plain VFS           %8s MiB/s  %8s s  (load %s)\n' "$mib" "$(rate "$plain_s")" "$plain_s" "$plain_l"
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
if [ "$rounds" -gt 1 ]; then
  mcached="$(median "${cacheds[@]}")" mplain="$(median "${plains[@]}")"
  printf 'read %6d MiB  zylfs cached, %d rounds:%s x plain VFS; medians %s MiB/s against %s MiB/s: %s x plain VFS\n' \
    "$mib" "$rounds" "$cratios" "$(rate "$mcached")" "$(rate "$mplain")" "$(ratio "$mplain" "$mcached")"
  firsts=("$first_s") sshs=() ratios=""
  [ -n "$ssh_s" ] && sshs=("$ssh_s") && ratios="$(ratio "$ssh_s" "$first_s")"
  for r in $(seq 2 "$rounds"); do
    if [ -n "$ssh_s" ]; then
      read -r s _ <<< "$(read_once ssh)"
      sshs+=("$s")
    fi
    read -r f _ <<< "$(read_once "$(url "/zyl/tree/big-$r.bin")")"
    firsts+=("$f")
    [ -n "$ssh_s" ] && ratios="$ratios $(ratio "$s" "$f")"
  done
  mfirst="$(median "${firsts[@]}")"
  if [ -n "$ssh_s" ]; then
    mssh="$(median "${sshs[@]}")"
    printf 'read %6d MiB  zylfs first, %d rounds: %s x ssh; medians %s MiB/s against ssh %s MiB/s: %s x ssh\n' \
      "$mib" "$rounds" "$ratios" "$(rate "$mfirst")" "$(rate "$mssh")" "$(ratio "$mssh" "$mfirst")"
  else
    printf 'read %6d MiB  zylfs first, %d rounds: median %s MiB/s\n' "$mib" "$rounds" "$(rate "$mfirst")"
  fi
fi
[ "${ZYL_BENCH_ONLY:-}" = read ] && exit 0

# ---- listings ----
# Lists $1 recursively (an nfs:// URL, or "find" on the on-prem tree), checks
# the entry count, prints the seconds and the load average after it.
list_once() {
  local t0 t1 n
  t0="$(now)"
  if [ "$1" = find ]; then
    (cd "$tree/list" && find . -mindepth 1 | sort > "$work/listing")
  else
    nfs-ls -R "$1" > "$work/listing"
  fi
  t1="$(now)"
  n="$(grep -cv -e ' \.$' -e ' \.\.$' -e '/\.$' -e '/\.\.$' "$work/listing" || true)"
  [ "$n" -eq "$entries" ] || fail "listing of $1: $n entries, $entries expected"
  rm -f "$work/listing"
  echo "$(secs "$t0" "$t1") $(load)"
}
read -r find_s find_l <<< "$(list_once find)"
prof_start list-first
read -r lfirst_s lfirst_l <<< "$(list_once "$(url /zyl/tree/list)")"
prof_stop
read -r lcached_s lcached_l <<< "$(list_once "$(url /zyl/tree/list)")"
read -r lplain_s lplain_l <<< "$(list_once "$(url /plain/list)")"
printf 'list %6d entries  find | sort      %8s s  (load %s)\n' "$entries" "$find_s" "$find_l"
printf 'list %6d entries  zylfs first      %8s s  %s x find | sort  (load %s)\n' "$entries" "$lfirst_s" \
  "$(ratio "$lfirst_s" "$find_s")" "$lfirst_l"
printf 'list %6d entries  zylfs cached     %8s s  %s x find | sort  %s x plain VFS  (load %s)\n' "$entries" \
  "$lcached_s" "$(ratio "$lcached_s" "$find_s")" "$(ratio "$lcached_s" "$lplain_s")" "$lcached_l"
printf 'list %6d entries  plain VFS        %8s s  %s x find | sort  (load %s)\n' "$entries" "$lplain_s" \
  "$(ratio "$lplain_s" "$find_s")" "$lplain_l"
[ "${ZYL_BENCH_ONLY:-}" = list ] && exit 0

# ---- writes ----
head -c "${mib}M" /dev/urandom > "$work/src.bin"
wssh_s=""
if [ -n "$ssh_s" ]; then
  t0="$(now)"
  cat "$work/src.bin" | ssh_local "cat > $work/ssh-dst.bin"
  t1="$(now)"
  cmp -s "$work/src.bin" "$work/ssh-dst.bin" || fail "ssh write: the bytes differ"
  rm -f "$work/ssh-dst.bin"
  wssh_s="$(secs "$t0" "$t1")"; wssh_l="$(load)"
fi
read -r _ w_s _ c_s <<< "$("$writer" "$(url /zyl)" /tree/written.bin "$work/src.bin")"
w_l="$(load)"
cmp -s "$work/src.bin" "$tree/written.bin" || fail "write through the export: the on-prem bytes differ"
rm -f "$tree/written.bin"
if [ -n "$wssh_s" ]; then
  printf 'write %5d MiB  ssh aes128-gcm cat  %8s MiB/s  %8s s  (load %s)\n' "$mib" "$(rate "$wssh_s")" "$wssh_s" \
    "$wssh_l"
fi
printf 'write %5d MiB  zylfs NFS writes    %8s MiB/s  %8s s  (into the cache)\n' "$mib" "$(rate "$w_s")" "$w_s"
printf 'write %5d MiB  zylfs write-back    %8s MiB/s  %8s s  %s x ssh  (CLOSE to on-prem complete, load %s)\n' \
  "$mib" "$(rate "$c_s")" "$c_s" "$([ -n "$wssh_s" ] && ratio "$wssh_s" "$c_s" || echo -)" "$w_l"

mkdir -p "$work/many-src"
python3 - "$work/many-src" "$files" "$filekib" <<'PY'
import os, sys
top, n, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = b"z" * (kib * 1024)
for i in range(n):
    with open(os.path.join(top, "f%d" % i), "wb") as f:
        f.write(body)
PY
tssh_s=""
if [ -n "$ssh_s" ]; then
  mkdir -p "$work/many-ssh"
  t0="$(now)"
  tar -C "$work/many-src" -cf - . | ssh_local "tar -C $work/many-ssh -xf -"
  t1="$(now)"
  [ "$(find "$work/many-ssh" -type f | wc -l)" -eq "$files" ] || fail "tar | ssh: files missing"
  tssh_s="$(secs "$t0" "$t1")"; tssh_l="$(load)"
fi
prof_start many
many_s="$("$writer" "$(url /zyl)" /tree/many --many "$files" $((filekib * 1024)))"
prof_stop
many_l="$(load)"
[ "$(find "$tree/many" -type f -size "${filekib}k" | wc -l)" -eq "$files" ] || fail "small files: not all on-prem"
# Every byte as written (the writer fills each file with 'z').
[ "$(cat "$tree"/many/f* | tr -d z | wc -c)" -eq 0 ] || fail "small files: on-prem content differs"
if [ -n "$tssh_s" ]; then
  printf 'write %5d files of %d KiB  tar | ssh tar x   %8s s  (load %s)\n' "$files" "$filekib" "$tssh_s" "$tssh_l"
fi
printf 'write %5d files of %d KiB  zylfs create+close %8s s  %s x tar | ssh  (load %s)\n' "$files" "$filekib" \
  "$many_s" "$([ -n "$tssh_s" ] && ratio "$many_s" "$tssh_s" || echo -)" "$many_l"
# The floor: the same files through the plain VFS export of the same daemon
# (no module, no network hop), into the on-prem tree beside the listed one.
mkdir -p "$tree/many-plain"
mplain_s="$("$writer" "$(url /plain)" /many-plain --many "$files" $((filekib * 1024)))"
mplain_l="$(load)"
[ "$(find "$tree/many-plain" -type f -size "${filekib}k" | wc -l)" -eq "$files" ] || fail "small files: not all through the plain export"
printf 'write %5d files of %d KiB  plain VFS          %8s s  %s x tar | ssh  zylfs %s x plain VFS  (load %s)\n' \
  "$files" "$filekib" "$mplain_s" "$([ -n "$tssh_s" ] && ratio "$mplain_s" "$tssh_s" || echo -)" \
  "$(ratio "$many_s" "$mplain_s")" "$mplain_l"
