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
#     and against the same listing of the plain VFS export.
# All files live in a temporary directory on tmpfs (/dev/shm), removed on
# exit together with every process started here.
#
#   bench/nfs/run.sh [build-dir]        (default: build; needs zyld, zylc and
#                                        fsal/zylfs/libfsalzylfs.so there)
#   ZYL_BENCH_MIB=1024                  file size in MiB
#   ZYL_BENCH_ENTRIES=100000            entries of the listed tree
#   ZYL_BENCH_SSH=1                     0 skips the ssh reference
#   ZYL_BENCH_KEEP=1                    keeps the temporary directory (logs)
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
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
zyld="$build/cmd/server/zyld"
zylc="$build/cmd/client/zylc"
module="$build/fsal/zylfs/libfsalzylfs.so"
vfs=/usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so
mode="${ZYL_BENCH_MODE:-all}"
case "$mode" in
  all) mib="${ZYL_BENCH_MIB:-1024}"; entries="${ZYL_BENCH_ENTRIES:-100000}" ;;
  lookup) mib="${ZYL_BENCH_MIB:-1}"; entries="${ZYL_BENCH_ENTRIES:-10000}" ;;
  *) echo "ZYL_BENCH_MODE: all or lookup" >&2; exit 1 ;;
esac
for b in "$zyld" "$zylc"; do [ -x "$b" ] || { echo "missing $b (build it first)" >&2; exit 1; }; done
[ -f "$module" ] || { echo "missing $module (build fsalzylfs first)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the NFS daemon needs root" >&2; exit 1; }
for t in ganesha.nfsd nfs-cat nfs-ls openssl python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
[ -f "$vfs" ] || { echo "missing $vfs (nfs-ganesha-vfs)" >&2; exit 1; }

work="$(mktemp -d /dev/shm/zylnfsbench.XXXXXX)"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  if [ "${ZYL_BENCH_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v m="$mib" -v s="$1" 'BEGIN { printf "%.1f", m / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
load() { cut -d' ' -f1 /proc/loadavg; }
fail() { echo "$*" >&2; exit 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)  cpus: $(nproc)  file: ${mib} MiB  tree: ${entries} entries"

cd "$work"
# ---- test PKI for 127.0.0.1 ----
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=zylbench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > san.ext
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile san.ext 2>/dev/null
mkdir -p certs && cp srv.crt certs/new.crt && cp srv.key certs/new.key

# ---- the on-prem tree: onprem/tree/big.bin and onprem/tree/list/... ----
# The listed tree: directories of 1000 entries each; directories count as
# entries.
tree="$work/onprem/tree"
mkdir -p "$tree"
head -c "${mib}M" /dev/urandom > "$tree/big.bin"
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
pids="$pids $!"
wait_port "$hubport" || fail "zyld did not listen; see zyld.log"
printf '[Server]\ncertificate = "%s"\n' "$work/ca.crt" > zylc/.zylc.toml
(cd zylc && HOME="$work/zylc" exec "$zylc" --url 127.0.0.1 --port "$hubport" --pair "$pair" --VPN \
  --debugport 0 > "$work/zylc.log" 2>&1) &
pids="$pids $!"
for _ in $(seq 600); do grep -q "Connection is Ready" zylc.log 2>/dev/null && break; sleep 0.05; done
grep -q "Connection is Ready" zylc.log || fail "zylc did not connect; see zylc.log"

# ---- the NFS daemon: /zyl is the cached export of onprem/tree, /plain the
# same on-prem tree as a plain VFS export ----
g="$work/ganesha"
mkdir -p "$g/plugins" "$g/recovery" "$work/cache/data/tree" "$work/cache/meta/tree"
# Names the cache does not know yet are asked of the on-prem side, in the
# served directory and (hereditary) below it.
printf h > "$work/cache/meta/tree/zylvanta.mstat"
ln -s "$vfs" "$g/plugins/libfsalvfs.so"
ln -s "$module" "$g/plugins/libfsalzylfs.so"
nfsport="$(free_port)"
cat > "$g/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 4; NFS_Port = $nfsport; Bind_addr = 127.0.0.1;
  Enable_NLM = false; Enable_RQUOTA = false; Plugins_Dir = "$g/plugins"; }
NFSV4 { Graceless = true; RecoveryRoot = "$g/recovery"; }
NFS_KRB5 { Active_krb5 = false; }
MDCACHE { Dir_Chunk = 0; }
CACHE { Cache_Dir = "$work/cache"; Upload_Enable = true; Local_UserId = 0; Local_GroupId = 0; }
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
(cd "$g" && SSL_CERT_FILE="$work/ca.crt" exec ganesha.nfsd -F -f "$g/ganesha.conf" -L "$g/ganesha.log" \
  -p "$g/ganesha.pid" > "$g/stderr.log" 2>&1) &
pids="$pids $!"
url() { echo "nfs://127.0.0.1$1?version=4&nfsport=$nfsport"; }
up=0
for _ in $(seq 600); do nfs-ls "$(url /plain)" > /dev/null 2>&1 && { up=1; break; }; sleep 0.1; done
[ "$up" = 1 ] || fail "the NFS export did not come up; see $g/ganesha.log"

# ---- reads ----
# Reads $1 (an nfs:// URL or "ssh") into dst, checks it, prints the seconds and the load average after it.
read_once() {
  rm -f "$work/dst"
  local t0 t1
  t0="$(now)"
  if [ "$1" = ssh ]; then
    ssh -q -c aes128-gcm@openssh.com -p "$sshport" -i "$work/ssh/user" -o BatchMode=yes \
      -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null 127.0.0.1 cat "$tree/big.bin" > "$work/dst"
  else
    nfs-cat "$1" > "$work/dst"
  fi
  t1="$(now)"
  cmp -s "$tree/big.bin" "$work/dst" || fail "read of $1: the bytes differ from the on-prem file"
  rm -f "$work/dst"
  echo "$(secs "$t0" "$t1") $(load)"
}

start_sshd() {
  local sshd; sshd="$(command -v sshd || echo /usr/sbin/sshd)"
  [ -x "$sshd" ] || return 1
  mkdir -p "$work/ssh" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user"
  cp "$work/ssh/user.pub" "$work/ssh/authorized_keys"
  chmod 600 "$work/ssh/authorized_keys"
  cat > "$work/ssh/sshd_config" <<CFG
HostKey $work/ssh/host
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
CFG
  sshport="$(free_port)"
  "$sshd" -f "$work/ssh/sshd_config" -p "$sshport" -o ListenAddress=127.0.0.1 -D -e 2> "$work/ssh/sshd.log" &
  pids="$pids $!"
  wait_port "$sshport"
}

# ---- lookups by path (ZYL_BENCH_MODE=lookup) ----
# Stats every path of the list through $1 (an nfs:// URL, or "ssh" for
# find -printf on the on-prem tree), checks the count, prints the seconds
# and the load average after it.
stat_once() {
  local t0 t1 n
  t0="$(now)"
  if [ "$1" = ssh ]; then
    n="$(ssh -q -c aes128-gcm@openssh.com -p "$sshport" -i "$work/ssh/user" -o BatchMode=yes \
      -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null 127.0.0.1 \
      find "$tree/list" -mindepth 1 -printf "'%p %y %s %m %U %G %T@\n'" | wc -l)"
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
  read -r scached_s scached_l <<< "$(stat_once "$(url /zyl/tree)")"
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
read -r first_s first_l <<< "$(read_once "$(url /zyl/tree/big.bin)")"
read -r cached_s cached_l <<< "$(read_once "$(url /zyl/tree/big.bin)")"
read -r plain_s plain_l <<< "$(read_once "$(url /plain/big.bin)")"

if [ -n "$ssh_s" ]; then
  printf 'read %6d MiB  ssh aes128-gcm cat  %8s MiB/s  %8s s  (load %s)\n' "$mib" "$(rate "$ssh_s")" "$ssh_s" "$ssh_l"
fi
printf 'read %6d MiB  zylfs first         %8s MiB/s  %8s s  %s x ssh  (load %s)\n' "$mib" "$(rate "$first_s")" \
  "$first_s" "$([ -n "$ssh_s" ] && ratio "$ssh_s" "$first_s" || echo -)" "$first_l"
printf 'read %6d MiB  zylfs cached        %8s MiB/s  %8s s  %s x plain VFS  (load %s)\n' "$mib" \
  "$(rate "$cached_s")" "$cached_s" "$(ratio "$plain_s" "$cached_s")" "$cached_l"
printf 'read %6d MiB  plain VFS           %8s MiB/s  %8s s  (load %s)\n' "$mib" "$(rate "$plain_s")" "$plain_s" "$plain_l"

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
read -r lfirst_s lfirst_l <<< "$(list_once "$(url /zyl/tree/list)")"
read -r lcached_s lcached_l <<< "$(list_once "$(url /zyl/tree/list)")"
read -r lplain_s lplain_l <<< "$(list_once "$(url /plain/list)")"
printf 'list %6d entries  find | sort      %8s s  (load %s)\n' "$entries" "$find_s" "$find_l"
printf 'list %6d entries  zylfs first      %8s s  %s x find | sort  (load %s)\n' "$entries" "$lfirst_s" \
  "$(ratio "$lfirst_s" "$find_s")" "$lfirst_l"
printf 'list %6d entries  zylfs cached     %8s s  %s x find | sort  %s x plain VFS  (load %s)\n' "$entries" \
  "$lcached_s" "$(ratio "$lcached_s" "$find_s")" "$(ratio "$lcached_s" "$lplain_s")" "$lcached_l"
printf 'list %6d entries  plain VFS        %8s s  %s x find | sort  (load %s)\n' "$entries" "$lplain_s" \
  "$(ratio "$lplain_s" "$find_s")" "$lplain_l"
