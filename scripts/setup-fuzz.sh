#!/bin/sh
# Installs what the fuzzing tree needs beyond scripts/setup.sh: clang 16 and
# its runtime (libFuzzer and the sanitizers). Idempotent.
set -eu
exec "$(dirname "$0")/setup.sh" --packages "clang-16 libclang-rt-16-dev"
