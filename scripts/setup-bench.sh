#!/bin/sh
# Installs what bench/transfer/run.sh needs beyond the normal build: the
# OpenSSH server for the ssh reference figure. Idempotent; the normal set-up
# (scripts/setup.sh) and CI do not depend on it.
set -eu
if command -v sshd >/dev/null 2>&1 || [ -x /usr/sbin/sshd ]; then
  echo "openssh-server already installed"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends openssh-server openssh-client
