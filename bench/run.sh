#!/usr/bin/env bash
# Performance bench: builds reposicao (Release, in build-bench/) unless --binary or $REPOSICAO_BIN
# names one, then runs the scenarios. Options: bench/run.sh --help
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$(dirname "$here")
if [[ " $* " != *" --binary"* && -z "${REPOSICAO_BIN:-}" && " $* " != *" --help "* && " $* " != *" -h "* ]]; then
  build="$project/build-bench"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREPOSICAO_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target reposicao -j4 >&2
fi
# Debian's python3: pyftpdlib lives there, not in a python3 that comes first on PATH.
if [ "${1:-}" = "--backup-cycles" ]; then
  shift
  export REPOSICAO_BIN=${REPOSICAO_BIN:-$project/build-bench/app/reposicao}
  exec /usr/bin/python3 "$here/backup_ciclos.py" "$@"
fi
if [ "${1:-}" = "--first-cycles" ]; then
  shift
  export REPOSICAO_BIN=${REPOSICAO_BIN:-$project/build-bench/app/reposicao}
  exec /usr/bin/python3 "$here/primeiro_ciclo.py" "$@"
fi
exec /usr/bin/python3 "$here/bench.py" "$@"
