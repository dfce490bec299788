#!/bin/sh
# Installs what the benchmark scripts need beyond the normal build: the
# OpenSSH server for bench/transfer/run.sh's ssh reference figure, wrk for
# bench/http/run.sh and rsync for bench/download's reference figure. Idempotent; the normal set-up (scripts/setup.sh) and CI
# do not depend on it.
set -eu
need=""
if ! command -v sshd >/dev/null 2>&1 && [ ! -x /usr/sbin/sshd ]; then
  need="$need openssh-server openssh-client"
fi
command -v wrk >/dev/null 2>&1 || need="$need wrk"
command -v rsync >/dev/null 2>&1 || need="$need rsync"
if [ -z "$need" ]; then
  echo "openssh-server, wrk and rsync already installed"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $need
