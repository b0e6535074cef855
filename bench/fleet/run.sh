#!/usr/bin/env bash
# Fleet bench: builds reposicao (Release, in build-rel/) unless --binary or $REPOSICAO_BIN names
# one, then runs the waves. Options: bench/fleet/run.sh --help
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
if [[ " $* " != *" --binary"* && -z "${REPOSICAO_BIN:-}" && " $* " != *" --help "* && " $* " != *" -h "* ]]; then
  build="$project/build-rel"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREPOSICAO_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target reposicao >&2
  export REPOSICAO_BIN="$build/app/reposicao"
fi
# Debian's python3, as the other benches use.
exec /usr/bin/python3 "$here/fleet.py" "$@"
