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
 libsimdjson-dev libcurl4-openssl-dev curl openssh-client
 libgtest-dev libgmock-dev libbenchmark-dev
 util-linux mount passwd python3 ccache
 sudo libgoogle-perftools-dev google-perftools
 chromium chromium-driver python3-selenium
 nfs-ganesha nfs-ganesha-vfs libntirpc-dev liburcu-dev libkrb5-dev
 libnfs-utils libnfs-dev rpcbind openssh-server"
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

# The NFS module builds against the interface headers of the NFS-Ganesha
# release that Debian ships; Debian packages none, so its source archive
# gives them. A private apt directory holds the deb-src entry, so the
# system's sources stay as they are. The headers land outside the tree, in
# ZYL_GANESHA_DIR (default ~/.cache/zylvanta/nfs-ganesha-<version>), where
# CMake looks for them.
if [ "${1:-}" != "--packages" ]; then
  gver=$(dpkg-query -W -f='${Version}' nfs-ganesha 2>/dev/null | sed 's/-[^-]*$//')
  if [ -n "$gver" ]; then
    gdir="${ZYL_GANESHA_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zylvanta/nfs-ganesha-$gver}"
    if [ ! -f "$gdir/src/include/fsal_api.h" ]; then
      apt_dir=$(mktemp -d)
      trap 'rm -rf "$apt_dir"' EXIT
      mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
      # The source entries mirror the machine's own binary entries (one-line
      # lists and deb822 files alike), so a mirror or proxy set-up applies.
      : >"$apt_dir/sources.list"
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        if [ -f "$f" ]; then sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"; fi
      done
      for f in /etc/apt/sources.list.d/*.sources; do
        if [ -f "$f" ]; then sed 's/^[Tt]ypes:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"; fi
      done
      set -- -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts" \
        -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -q
      # One source the machine cannot update (an unsigned third-party list,
      # a mirror without sources) does not stop the rest; headers that
      # cannot be had leave the module out of the build, with a warning.
      apt-get "$@" update || true
      if (cd "$apt_dir" && apt-get "$@" source --download-only --tar-only \
        "nfs-ganesha=$(dpkg-query -W -f='${Version}' nfs-ganesha)"); then
        mkdir -p "$gdir"
        tar -xzf "$apt_dir"/nfs-ganesha_"$gver".orig.tar.gz -C "$gdir" --strip-components=1 --wildcards '*/src/include'
      else
        echo "setup.sh: the NFS-Ganesha $gver sources could not be fetched: the NFS module is left out" >&2
      fi
      rm -rf "$apt_dir"
      trap - EXIT
    fi
  fi
fi
