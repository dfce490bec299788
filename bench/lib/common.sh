# Shared pieces of the bench run scripts, sourced by them (bash). They expect
# the script to set `work` (its temporary directory) and `pids` (the
# processes it started, killed and reaped on exit) before using them.
#
#   bench_keep=1        cleanup leaves $work in place (and says so)
#   wait_port_tries=N   how many 50 ms waits wait_port makes (default 200)

# The build tree named by the script's argument (default: build), as an
# absolute path; the sourcing script sets root.
build_dir() {
  local b="${1:-$root/build}"
  case "$b" in /*) ;; *) b="$root/$b" ;; esac
  echo "$b"
}
# Ends the script when one of the given programs is missing.
need_built() {
  local b
  for b in "$@"; do [ -e "$b" ] || { echo "missing $b (build it first)" >&2; exit 1; }; done
}
# Kills and reaps every process in $pids, then removes $work.
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  if [ "${bench_keep:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

# A TCP port on 127.0.0.1 with nothing listening on it now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits until something accepts on 127.0.0.1:$1; fails after the tries.
wait_port() {
  for _ in $(seq "${wait_port_tries:-200}"); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# CPU seconds (user + system, all threads) a process has used so far, and
# its peak RSS in MiB.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat"; }
rss_of() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

# A test CA (ca.crt, ca.key) and a server certificate for 127.0.0.1
# (srv.crt, srv.key, also as certs/new.* for zyld's --certdir), in the
# current directory.
make_test_pki() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=zylbench-ca 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > san.ext
  openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile san.ext 2>/dev/null
  mkdir -p certs && cp srv.crt certs/new.crt && cp srv.key certs/new.key
}

# Runs a command under a host name of its own (a UTS namespace, same
# process), as the cloud side runs on another machine in any deployment.
as_other_host() { unshare --uts sh -c 'hostname zylbench-cloud && exec "$0" "$@"' "$@"; }

# Starts a private sshd on 127.0.0.1 for the reference figures: a key login
# for the user running the script (keys and config under $work/ssh, made
# once). Sets sshport and sshd_pid (also added to pids); 1 when there is no
# sshd.
start_sshd() {
  local sshd; sshd="$(command -v sshd || echo /usr/sbin/sshd)"
  [ -x "$sshd" ] || return 1
  mkdir -p "$work/ssh" /run/sshd
  [ -f "$work/ssh/host" ] || {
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
  }
  sshport="$(free_port)"
  "$sshd" -f "$work/ssh/sshd_config" -p "$sshport" -o ListenAddress=127.0.0.1 -D -e 2> "$work/ssh/sshd.log" &
  sshd_pid=$!; pids="$pids $sshd_pid"
  wait_port "$sshport"
}

# ssh to the private sshd with the reference cipher; the arguments are the
# remote command.
ssh_local() {
  ssh -q -c aes128-gcm@openssh.com -p "$sshport" -i "$work/ssh/user" -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null 127.0.0.1 "$@"
}
