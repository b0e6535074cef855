#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) in their own build folder and runs
# each for a bounded time on its corpus of tests/fuzz/corpus/: the regression inputs first,
# then new ones. Any finding fails the run; the input that found it is kept in the build folder
# (the line names it) to be fixed and then added to the corpus.
#   REPOSICAO_FUZZ_SECONDS  seconds each target runs (default 30)
#   REPOSICAO_FUZZ_JOBS     targets at once (default: the cores, at most 4)
#   REPOSICAO_FUZZ_BUILD    build folder (default build-fuzz)
#   scripts/fuzz.sh [TARGET...]   only these (fuzz_restauracao, ...)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${REPOSICAO_FUZZ_BUILD:-$root/build-fuzz}
segundos=${REPOSICAO_FUZZ_SECONDS:-30}
cores=$(nproc)
jobs=${REPOSICAO_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DREPOSICAO_FUZZ=ON -DREPOSICAO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }

alvos=("$@")
if [ ${#alvos[@]} -eq 0 ]; then
  mapfile -t alvos < <(cd "$root/tests/fuzz/corpus" && ls)
fi

# Each target's files go under a folder of this run, removed at the end; in memory where the
# machine has a tmpfs, so that the targets that write files do not wait for the disk.
tmp_base="$build"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_base=/dev/shm; fi
export TMPDIR="$tmp_base/reposicao-fuzz-$$"
rm -rf "$TMPDIR" "$build/achados"
mkdir -p "$TMPDIR" "$build/achados" "$build/logs"
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

dicionario() {
  case "$1" in
  fuzz_ftp_*) echo "$root/tests/fuzz/ftp.dict" ;;
  fuzz_restauracao) echo "$root/tests/fuzz/restauracao.dict" ;;
  fuzz_configuracao) echo "$root/tests/fuzz/configuracao.dict" ;;
  fuzz_valores) echo "$root/tests/fuzz/valores.dict" ;;
  esac
}

roda() {
  local alvo=$1 novo="$build/corpus/$1" dic
  mkdir -p "$novo"
  dic=$(dicionario "$alvo")
  # New inputs go to the build folder's corpus; the tree's corpus is only read.
  timeout $((segundos + 120)) "$build/tests/fuzz/$alvo" -max_total_time="$segundos" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 ${dic:+-dict="$dic"} \
    -artifact_prefix="$build/achados/$alvo-" "$novo" "$root/tests/fuzz/corpus/$alvo" \
    >"$build/logs/$alvo.log" 2>&1
}

echo "fuzz: ${#alvos[@]} targets, ${segundos} s each, ${jobs} at once"
declare -A pids
falhas=0
for alvo in "${alvos[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  roda "$alvo" &
  pids[$alvo]=$!
done
for alvo in "${alvos[@]}"; do
  rc=0
  wait "${pids[$alvo]}" || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$alvo.log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $alvo ok, ${execs:-?} executions"
  else
    falhas=$((falhas + 1))
    echo "fuzz: $alvo FAILED (exit $rc); log $build/logs/$alvo.log" >&2
    grep -E 'property broken|ERROR:|SUMMARY:|runtime error|Test unit written' "$build/logs/$alvo.log" | head -12 >&2 || true
  fi
done
if [ "$falhas" -ne 0 ]; then
  echo "fuzz: $falhas targets found faults; inputs in $build/achados/" >&2
  exit 1
fi
