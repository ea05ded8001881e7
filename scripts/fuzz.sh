#!/usr/bin/env bash
# Fuzzes the conversion core for a bounded time (libFuzzer, one worker per
# target, the targets side by side, one per core).
#   scripts/fuzz.sh [SECONDS] [--coverage] [--fast]
# SECONDS defaults to 90. The corpus grows in build/fuzz/corpus (the seeds in
# core/fuzz/corpus are read, never written); a finding is saved under
# build/fuzz/artifacts and the script exits non-zero. --coverage also
# measures, with a separately built binary, which lines of core/src the
# corpus reaches. --fast fuzzes an optimised build without the sanitizers
# (in build/fuzz-fast, with a corpus of its own), many times faster: for long
# runs, where the targets' own checks find the wrong results.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=90
coverage=0
fast=0
for arg in "$@"; do
  case "$arg" in
    --coverage) coverage=1 ;;
    --fast) fast=1 ;;
    ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [--coverage] [--fast]" >&2; exit 2 ;;
    *) seconds=$arg ;;
  esac
done

source scripts/common.sh

command -v clang++ >/dev/null 2>&1 || apt_install clang
clang_major=$(clang++ -dumpversion | cut -d. -f1)
# libFuzzer and the sanitizer runtimes.
dpkg -s "libclang-rt-$clang_major-dev" >/dev/null 2>&1 || apt_install "libclang-rt-$clang_major-dev"
if [ "$coverage" = 1 ] && ! command -v "llvm-profdata-$clang_major" >/dev/null 2>&1; then
  apt_install "llvm-$clang_major"
fi

# CMake and Ninja from the project's environment when it exists.
if [ -x .venv/py312/bin/cmake ]; then export PATH="$PWD/.venv/py312/bin:$PATH"; fi
command -v cmake >/dev/null 2>&1 || apt_install cmake
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

build=build/fuzz
variant=(-DQUELLON_FUZZ_FAST=OFF)
if [ "$fast" = 1 ]; then build=build/fuzz-fast; variant=(-DQUELLON_FUZZ_FAST=ON); fi
core_src=$PWD/core/src
echo "== building the fuzz target (clang $clang_major)"
cmake -S core/fuzz -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= "${variant[@]}" >/dev/null
cmake --build "$build" -j2 >"$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 1; }

# Each target fuzzes for its share of the time, with its own corpus; both
# read the same seeds, since they share one input layout. The two run at
# once, one per core, so the whole run takes the time of one share.
targets=(fuzz_families fuzz_kernels)
share=$(( seconds / ${#targets[@]} ))
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
declare -A pids
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts"
  # A long run (--fast, or ten minutes and more) also starts from the inputs
  # that earlier long runs found reaching new code (core/fuzz/reached, kept
  # by edges alone), unpacked into its corpus once. A short run would spend
  # its time reading them.
  reached=core/fuzz/reached/$target.tar.gz
  if { [ "$fast" = 1 ] || [ "$seconds" -ge 600 ]; } && [ -f "$reached" ] && [ ! -f "$build/corpus/$target/.reached" ]; then
    tar -xzf "$reached" -C "$build/corpus/$target" && touch "$build/corpus/$target/.reached"
  fi
  log="$build/$target.log"
  echo "== $target for $share s (log: $log)"
  "$build/$target" -max_total_time="$share" -max_len=2048 -len_control=0 -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$build/corpus/$target" core/fuzz/corpus \
    >"$log" 2>&1 &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  log="$build/$target.log"
  rc=0
  wait "${pids[$target]}" || rc=$?
  echo "== $target done"

  last=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "executions: ${execs:-?} (${rate:-?}/s)"
  echo "coverage:   $(sed -E 's/^#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+//; s/ lim:.*//; s/ exec\/s:.*//' <<<"$last")"

  if [ "$rc" != 0 ]; then
    echo "== FINDING in $target (libFuzzer exit $rc):"
    grep -E -A12 'disagreement|ERROR:|runtime error|SUMMARY' "$log" | head -60 || tail -60 "$log"
    ls -1 "$build"/artifacts/ 2>/dev/null | sed "s|^|   artifact: $build/artifacts/|"
    echo "   reproduce: $build/$target <artifact>"
    status=1
  fi
done
echo "            (cov: instrumented edges reached; ft: features; corp: units/bytes)"
[ "$status" = 0 ] || exit 1

if [ "$coverage" = 1 ]; then
  covbuild=build/fuzz-cov
  echo "== measuring source coverage of the corpus"
  cmake -S core/fuzz -B "$covbuild" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= \
    -DQUELLON_FUZZ_COVERAGE=ON >/dev/null
  cmake --build "$covbuild" -j2 >"$covbuild/build.log" 2>&1 || { tail -40 "$covbuild/build.log"; exit 1; }
  rm -f "$covbuild"/*.profraw
  for target in "${targets[@]}"; do
    LLVM_PROFILE_FILE="$PWD/$covbuild/$target.profraw" "$covbuild/$target" -runs=0 -max_len=2048 \
      "$build/corpus/$target" core/fuzz/corpus >"$covbuild/$target.run.log" 2>&1
  done
  "llvm-profdata-$clang_major" merge -sparse "$covbuild"/*.profraw -o "$covbuild/run.profdata"
  "llvm-cov-$clang_major" report "$covbuild/fuzz_families" -object "$covbuild/fuzz_kernels" \
    -instr-profile="$covbuild/run.profdata" "$core_src" | sed "s|$PWD/||"
fi
