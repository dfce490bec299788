#!/bin/sh
# Installs what is missing, builds, and starts the main job on a local default setup.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Only the programs the local setup starts; the tests are not built here.
ZYL_TARGETS="zyld zylc gencrt" ./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -x build/cmd/server/zyld ] && [ -x build/cmd/client/zylc ]; then
  # The hub in the background, then an on-prem client in the foreground;
  # its log shows the session reaching "Connection is Ready". Ctrl-C ends
  # the client (status 0) and the hub with it.
  ./scripts/local-zyld.sh &
  zyld=$!
  trap 'kill "$zyld" 2>/dev/null || true' EXIT INT TERM
  port="${ZYL_PORT:-8443}"
  i=0
  until curl -sk -o /dev/null "https://127.0.0.1:$port/" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 100 ] || ! kill -0 "$zyld" 2>/dev/null; then
      echo "zyld did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  ./scripts/local-zylc.sh
  exit $?
fi
if [ -x build/cmd/server/zyld ]; then
  exec ./scripts/local-zyld.sh
fi
echo "built; programs are under build/"
