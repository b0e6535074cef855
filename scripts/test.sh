#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. The tests start their own PostgreSQL
# clusters, FTP servers and shop folders on loopback.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${REPOSICAO_TEST_BUILD:-$root/build-test}
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DREPOSICAO_WERROR=ON -DREPOSICAO_SANITIZE=ON -DREPOSICAO_TESTS=ON
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
