#!/bin/sh
# Runs the RPC endpoint's and the file service's tests once under
# ThreadSanitizer, in their own tree (build-tsan) holding only those test
# binaries and what they need. Any report fails the run. ZYL_WERROR=ON makes
# compiler warnings errors.
# Usage: scripts/test-tsan.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build-tsan}"
tests="tests/birpc/birpc_test tests/zylrpc/zylrpc_records_test tests/zylrpc_fileops/zylrpc_fileops_test
  tests/zylrpc_transfer/zylrpc_transfer_test"
# Only the folders these binaries are built from.
only='^(pkg/birpc(/wetsock)?|pkg/util/.*|app/zylrpc|model|tests/(support|birpc|zylrpc|zylrpc_fileops|zylrpc_transfer))$'
# -g1: line tables are all ThreadSanitizer's reports use, at half the cost
# of full debug information in the template-heavy network units.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DZYL_TSAN=ON -DZYL_BENCH=OFF \
  -DZYL_ONLY="$only" -DZYL_WERROR="${ZYL_WERROR:-OFF}" >/dev/null
targets=""
for t in $tests; do targets="$targets $(basename "$t")"; done
# shellcheck disable=SC2086
cmake --build "$dir" -j "${ZYL_JOBS:-$(nproc)}" --target $targets
supp="$(pwd)/tests/tsan.supp"
# The binaries run at once (each is mostly waiting on its own loopback
# connections); their outputs are shown one after another.
out="$dir/tsan-run"
rm -rf "$out"
mkdir -p "$out"
for t in $tests; do
  n="$(basename "$t")"
  # halt_on_error: the first report ends the binary with a failure.
  ( if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$supp" "$dir/$t" > "$out/$n.log" 2>&1; then
      echo ok > "$out/$n.result"
    else
      echo failed > "$out/$n.result"
    fi ) &
done
wait
status=0
for t in $tests; do
  n="$(basename "$t")"
  echo "== $t"
  cat "$out/$n.log"
  if [ "$(cat "$out/$n.result" 2>/dev/null)" != ok ]; then
    echo "== $t failed"
    status=1
  fi
done
exit $status
