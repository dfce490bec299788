#!/bin/sh
# Starts an on-prem zylc (VPN mode) against the zyld of scripts/local-zyld.sh:
# the same local directory (${ZYL_LOCAL_DIR:-.local}) gives the CA to trust
# and the pairing string; the server is https://127.0.0.1:${ZYL_PORT:-8443}.
# Its debug API listens on 127.0.0.1:${ZYL_DEBUG_PORT:-9090}.
# The client serves this machine's files to the cloud side through the hub.
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
B="${ZYL_BUILD_DIR:-build}"
case "$B" in /*) ;; *) B="$root/$B" ;; esac
dir="${ZYL_LOCAL_DIR:-.local}"
port="${ZYL_PORT:-8443}"
if [ ! -f "$dir/ca.crt" ] || [ ! -f "$dir/pair" ]; then
  echo "zylc: no local setup in $dir; start scripts/local-zyld.sh first" >&2
  exit 1
fi
mkdir -p "$dir/zylc"
# Settings in the client's own configuration file; the pairing string stays
# off the command line.
(umask 077 && printf '[server]\nurl = "127.0.0.1"\nport = "%s"\npair = "%s"\ncertificate = "%s"\ndebugport = "%s"\n[client]\nvpn = true\n' \
  "$port" "$(cat "$dir/pair")" "$(cd "$dir" && pwd)/ca.crt" "${ZYL_DEBUG_PORT:-9090}" > "$dir/zylc/.zylc.toml")
cd "$dir/zylc"
# ZYL_RUN_AS="uid:gid" runs the client as that user (the job starts it as
# root): it then serves files with that user's rights only.
if [ -n "${ZYL_RUN_AS:-}" ] && [ "$(id -u)" -eq 0 ] && [ "${ZYL_RUN_AS%%:*}" != 0 ]; then
  chown -R "$ZYL_RUN_AS" "$dir/zylc"
  HOME="$(pwd)" exec setpriv --reuid="${ZYL_RUN_AS%%:*}" --regid="${ZYL_RUN_AS#*:}" --clear-groups \
    "$B/cmd/client/zylc"
fi
exec "$B/cmd/client/zylc"
