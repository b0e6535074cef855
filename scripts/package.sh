#!/usr/bin/env bash
# Builds reposicao_<version>_<arch>.deb: a Release build with Debian's hardening flags, packed
# by CPack, its dependencies computed by dpkg-shlibdeps, then checked by lintian.
#   package.sh [BUILD_DIR]   (default build-package); the .deb is left in BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREPOSICAO_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --target reposicao documentos
rm -f "$build"/reposicao_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/reposicao_*.deb)
# Errors fail the build; warnings are shown.
lintian --fail-on error "$deb" || { echo "lintian found errors in $deb" >&2; exit 1; }
echo "$deb"
