#!/bin/sh
# Installs every Debian 12 package that the build, the tests and the
# benchmarks need. Idempotent: packages already present are left alone.
# scripts/setup.sh --packages "a b" installs those packages instead.
set -eu
if [ "${1:-}" = "--packages" ]; then
  PKGS="$2"
else
PKGS="build-essential cmake ninja-build pkg-config git ca-certificates
 libboost1.81-dev libboost-system1.81-dev libboost-program-options1.81-dev
 libssl-dev openssl nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
 libfmt-dev libspdlog-dev liblz4-dev libre2-dev libpam0g-dev uuid-dev
 libsimdjson-dev libcurl4-openssl-dev curl
 libgtest-dev libgmock-dev libbenchmark-dev
 util-linux mount passwd python3 ccache
 sudo libgoogle-perftools-dev google-perftools"
fi
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
