#!/bin/sh
# Installs what is missing, builds, and starts the whole chain on this
# machine: the zyld hub, an on-prem zylc serving a local directory, and (as
# root) Debian's NFS daemon with a zylfs export on 127.0.0.1. Prints one line
# with the nfs:// URL under which the served directory's entries appear once
# everything is ready; Ctrl-C (SIGINT or SIGTERM) stops all of it.
#
# Usage: scripts/run.sh [directory to serve]   (default: a small demo tree)
# Without root, or without the NFS daemon, only the hub and the on-prem
# client run, as before.
set -eu
# The directory to serve, resolved where the job was started (symbolic links
# followed). Its path goes into the daemon's configuration and the URL, so a
# quote, a backslash, ?, #, % or a line break in it is refused.
if [ $# -ge 1 ]; then
  nl='
'
  # (checked on the argument too: a command substitution drops trailing
  # line breaks, which would name another directory)
  case "$1" in *"$nl"*)
    echo "run.sh: a served path may hold no line break" >&2
    exit 2
    ;;
  esac
  if ! serve="$(CDPATH='' cd -P -- "$1" && pwd -P)"; then
    echo "run.sh: cannot serve $1: not a directory" >&2
    exit 2
  fi
  case "$serve" in
    *[\"\\?#%]* | *"$nl"*)
      echo "run.sh: a served path may hold no quote, backslash, ?, # or %, nor a line break: $serve" >&2
      exit 2
      ;;
  esac
fi
cd "$(dirname "$0")/.."
# ZYL_BUILD_DIR names another build tree, and ZYL_NO_BUILD=1 uses it as it
# is (the tests run the job on their own tree that way).
B="${ZYL_BUILD_DIR:-build}"
case "$B" in /*) ;; *) B="$(pwd)/$B" ;; esac
export ZYL_BUILD_DIR="$B"
if [ "${ZYL_NO_BUILD:-}" != "1" ]; then
  ./scripts/setup.sh
  # The same build as the tests' (scripts/test.sh), so that one tree serves
  # both. Only the programs the local setup starts are built here; the NFS
  # module only where its prerequisites are there (the configure step leaves
  # it out without the daemon or its headers). A failing build stops here.
  cmake -S . -B "$B" -G Ninja -DZYL_ONLY= -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
  targets="zyld zylc gencrt"
  if ninja -C "$B" -t targets all 2>/dev/null | grep -q '^fsalzylfs:'; then
    targets="$targets fsalzylfs"
  else
    echo "the NFS module is left out: NFS-Ganesha or its headers are missing (scripts/setup.sh fetches them)" >&2
  fi
  ZYL_TARGETS="$targets" ./scripts/build.sh "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
fi
dir="${ZYL_LOCAL_DIR:-.local}"
port="${ZYL_PORT:-8443}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

if [ ! -x "$B/cmd/server/zyld" ] || [ ! -x "$B/cmd/client/zylc" ]; then
  echo "built; programs are under $B/"
  exit 0
fi

# Without an argument, a small demo tree, which belongs to the user who ran
# the job through sudo.
if [ $# -eq 0 ]; then
  serve="$dir/demo/tree"
  mkdir -p "$serve/docs"
  [ -f "$serve/hello.txt" ] || echo "hello from the on-prem side" >"$serve/hello.txt"
  [ -f "$serve/docs/notes.txt" ] || printf 'notes\nfetched on demand\n' >"$serve/docs/notes.txt"
  if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
    chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$dir/demo"
  fi
fi
name="$(basename "$serve")"
parent="$(dirname "$serve")"
# The on-prem side acts as the served directory's owner, and every NFS
# client of the export is that owner too: nothing done through the export
# can do more on-prem than the owner can. A directory that belongs to root
# is served read-only (any local user could reach a writable export).
owner_uid="$(stat -c %u "$serve")"
owner_gid="$(stat -c %g "$serve")"
access=RW
write_back=true
if [ "$owner_uid" -eq 0 ]; then
  access=RO
  write_back=false
  echo "run.sh: $serve belongs to root: the export is read-only (serve a directory of another user to write)" >&2
fi

pids=""
stop_all() {
  trap - EXIT INT TERM
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
}
trap 'stop_all' EXIT
trap 'stop_all; exit 0' INT TERM

# waits up to $1 tenths of a second for the command in the remaining arguments
wait_for() {
  n="$1"
  shift
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -gt "$n" ] && return 1
    sleep 0.1
  done
}

./scripts/local-zyld.sh >"$dir/zyld.log" 2>&1 &
pids="$pids $!"
if ! wait_for 150 curl -sk -o /dev/null "https://127.0.0.1:$port/"; then
  echo "zyld did not start; see $dir/zyld.log" >&2
  exit 1
fi
ZYL_RUN_AS="$owner_uid:$owner_gid" ./scripts/local-zylc.sh >"$dir/zylc.log" 2>&1 &
pids="$pids $!"
if ! wait_for 300 grep -q "Connection is Ready" "$dir/zylc.log"; then
  echo "zylc did not connect; see $dir/zylc.log" >&2
  exit 1
fi

module="$B/fsal/zylfs/libfsalzylfs.so"
if [ "$(id -u)" -ne 0 ] || ! command -v ganesha.nfsd >/dev/null || [ ! -f "$module" ]; then
  echo "zyld and zylc run (logs in $dir); the NFS export needs root, nfs-ganesha and the module" >&2
  wait
  exit 0
fi

# The NFS daemon. Layout: the cache directory holds meta/ and data/; the
# export's Path is data/<name of the served directory>, the remote root is
# that directory's parent, so data/<name>/x is <served directory>/x on the
# on-prem side. The export's root object is data/, and the served
# directory's entries appear below /zyl/<name>. Each served directory has a
# cache of its own (two directories with the same last name never share
# one).
g="$dir/ganesha/$(printf '%s' "$serve" | sha256sum | cut -c1-16)"
mkdir -p "$g/plugins" "$g/recovery" "$g/cache/data/$name" "$g/cache/meta/$name"
# Names the cache does not know yet are asked of the on-prem side, and files
# closed after a change are written back, in the served directory and
# (hereditary) below it; directories made through the export inherit both.
# The served directory's cached copy belongs to its owner, as the entries
# cached below it do.
chown "$owner_uid:$owner_gid" "$g/cache/data/$name"
printf h >"$g/cache/meta/$name/zylvanta.mstat"
if [ "$write_back" = true ]; then
  printf h >"$g/cache/meta/$name/zylvanta.dstat"
else
  rm -f "$g/cache/meta/$name/zylvanta.dstat"
fi
ln -sf /usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so "$g/plugins/libfsalvfs.so"
ln -sf "$module" "$g/plugins/libfsalzylfs.so"
nfsport="${ZYL_NFS_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}"
# The export's id is 1000: a snapshot request reaches the exports of its
# mount points by id, the first one as 1000 (the README's refresh).
(umask 077 && cat >"$g/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 4; NFS_Port = $nfsport; Bind_addr = 127.0.0.1;
  Enable_NLM = false; Enable_RQUOTA = false; Plugins_Dir = "$g/plugins"; }
NFSV4 { Graceless = true; RecoveryRoot = "$g/recovery"; Only_Numeric_Owners = true; }
NFS_KRB5 { Active_krb5 = false; }
MDCACHE { Dir_Chunk = 0; }
CACHE { Cache_Dir = "$g/cache"; Upload_Enable = true; Download_Enable = $write_back; Hier_Enable = true;
  Local_UserId = $owner_uid; Local_GroupId = $owner_gid; }
WS { Srv_Addr = "127.0.0.1"; WS_Port = $port; WS_Pair = "$(cat "$dir/pair")"; VPN = false;
  remote_repo_path = "$parent"; logpath = "$g/client.log"; }
ZYLFS { Settle_Ms = 1000; }
EXPORT { Export_Id = 1000; Path = "$g/cache/data/$name"; Pseudo = "/zyl";
  Access_Type = $access; Squash = All_Squash; Anonymous_Uid = $owner_uid; Anonymous_Gid = $owner_gid;
  Protocols = 4; Attr_Expiration_Time = 0;
  FSAL { Name = ZYLFS; FSAL { Name = VFS; } } }
EOF
)
SSL_CERT_FILE="$dir/ca.crt" ganesha.nfsd -F -f "$g/ganesha.conf" -L "$g/ganesha.log" -p "$g/ganesha.pid" \
  >"$g/stderr.log" 2>&1 &
pids="$pids $!"
url="nfs://127.0.0.1/zyl/$name?version=4&nfsport=$nfsport"
if ! wait_for 600 nfs-ls "$url"; then
  echo "the NFS export did not come up; see $g/ganesha.log and $g/client.log" >&2
  exit 1
fi
echo "$url"
wait
