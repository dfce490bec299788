#!/bin/sh
# Starts zyld on a local default setup: the data role (session hub) on
# https://127.0.0.1:${ZYL_PORT:-8443}, with a local CA and server certificate
# made by gencrt under ${ZYL_LOCAL_DIR:-.local} on first use, and a pairing
# string taken from ZYL_PAIR or made once and kept in the same directory.
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
B="${ZYL_BUILD_DIR:-build}"
case "$B" in /*) ;; *) B="$root/$B" ;; esac
dir="${ZYL_LOCAL_DIR:-.local}"
port="${ZYL_PORT:-8443}"
mkdir -p "$dir"
if [ ! -f "$dir/new.crt" ]; then
  rm -f "$dir/ca.crt" "$dir/ca.key" "$dir/new.key"
  "$B/cmd/gencrt/gencrt" ca -out "$dir/ca" -cn "Zylvanta Local CA" -c US -o Zylvanta -d 87600h
  "$B/cmd/gencrt/gencrt" cert -ca "$dir/ca" -out "$dir/new" -cn localhost -c US -o Zylvanta \
    -dns localhost -ip 127.0.0.1 -d 8760h -usage server-auth
fi
if [ -n "${ZYL_PAIR:-}" ]; then
  pair="$ZYL_PAIR"
else
  [ -f "$dir/pair" ] || (umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$dir/pair")
  pair="$(cat "$dir/pair")"
fi
# The pairing string goes in the configuration file, not on the command line.
(umask 077 && printf '[server]\npair = "%s"\n' "$pair" > "$dir/.zyld.toml")
echo "zyld: hub on https://127.0.0.1:$port/ws (CA: $dir/ca.crt, pairing string in $dir/pair)"
cd "$dir"
exec "$B/cmd/server/zyld" --port "$port" --data --certdir ./ --root ./
