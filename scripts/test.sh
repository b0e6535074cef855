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
cd "$root"

# Every parser of outside input under libFuzzer, each for REPOSICAO_FUZZ_SECONDS (default 30),
# its regression inputs first; a finding fails the run.
bash "$root/scripts/fuzz.sh"

# The tree keeps its own rules: clang-format, and clang-tidy with warnings as errors.
bash "$root/scripts/lint.sh" "$build"

# The package: a hardened Release build, checked by lintian, its contents listed and checked.
deb=$(bash "$root/scripts/package.sh" "$build-package" | tail -1)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb" | tee "$build-package/contents.txt"
for f in ./usr/bin/reposicao ./usr/share/applications/reposicao.desktop \
  ./usr/share/icons/hicolor/scalable/apps/reposicao.svg ./usr/lib/systemd/user/reposicao-once.service \
  ./usr/lib/systemd/user/reposicao-once.timer; do
  grep -q " $f\$" "$build-package/contents.txt" || { echo "the package lacks $f" >&2; exit 1; }
done
