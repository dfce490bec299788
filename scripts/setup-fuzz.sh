#!/bin/sh
# Installs what the sanitizer and fuzzing tree needs beyond scripts/setup.sh:
# clang 19 and its runtime (libFuzzer and the sanitizers). Idempotent. Clang 19 is the
# oldest Debian 12 clang whose C++23 mode libstdc++ 12 accepts in full (its
# <expected> needs the C++20 value of __cpp_concepts).
set -eu
exec "$(dirname "$0")/setup.sh" --packages "clang-19 libclang-rt-19-dev"
