#!/bin/sh
# Installs what the fuzzing tree needs beyond scripts/setup.sh: clang 16 and
# its runtime (libFuzzer and the sanitizers). Idempotent.
set -eu
PKGS="clang-16 libclang-rt-16-dev"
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
