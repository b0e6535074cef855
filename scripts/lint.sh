#!/usr/bin/env bash
# The tree keeps its own rules: clang-format over every C++ file, clang-tidy over the program's
# sources with every warning an error. Needs a configured build folder (compile_commands.json).
#   scripts/lint.sh BUILD_DIR        check
#   scripts/lint.sh --fix-format     reformat the tree in place
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t fontes < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || find app common config credentials data engine gui sync backup tools tests bench -name '*.cpp' -o -name '*.h')

if [ "${1:-}" = "--fix-format" ]; then
  clang-format -i "${fontes[@]}"
  exit 0
fi

build=${1:?usage: lint.sh BUILD_DIR | --fix-format}
[ -f "$build/compile_commands.json" ] || { echo "lint: $build/compile_commands.json not found; configure first" >&2; exit 2; }

# One way to reach the cloud: only data/ speaks libpq; the rest asks its gateways.
echo "lint: libpq only in data/"
if git grep -nE '\bPQ[a-zA-Z]+\(|\bPGresult\b|\bResultadoPg\b' -- app common config credentials engine gui sync backup; then
  echo "lint: libpq outside data/ (above): move the statement into a gateway in data/" >&2
  exit 1
fi

# One way to SQLite: only data/ calls it (data/Sqlite.h), the program and its tests alike.
echo "lint: SQLite only in data/"
if git grep -nE '\bsqlite3_[a-z_]+|<sqlite3\.h>' -- ':(glob)**/*.cpp' ':(glob)**/*.h' ':!data/'; then
  echo "lint: SQLite outside data/ (above): open and run it through data/Sqlite.h" >&2
  exit 1
fi

# One way to the FTP host and the HTTP receivers: only backup/ speaks libcurl.
echo "lint: libcurl only in backup/"
if git grep -nE '\bcurl_[a-z_]+|<curl/curl\.h>|"SegurancaFtp\.h"' -- ':(glob)**/*.cpp' ':(glob)**/*.h' ':!backup/'; then
  echo "lint: libcurl outside backup/ (above): go through the upload's client or the HTTP client in backup/" >&2
  exit 1
fi

echo "lint: clang-format (${#fontes[@]} files)"
clang-format --dry-run --Werror "${fontes[@]}"

# The program's own translation units; tests and tools follow the format rules only.
mapfile -t unidades < <(printf '%s\n' "${fontes[@]}" | grep -E '^(app|config|credentials|data|engine|gui|sync|backup)/.*\.cpp$')
echo "lint: clang-tidy (${#unidades[@]} files)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${unidades[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$build" --warnings-as-errors='*' >"$log" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy found errors" >&2
  exit 1
fi
echo "lint: clean"
