#!/usr/bin/env bash
# The C++ tests and the whole Python suite against a build instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer (float-cast-overflow
# included, no recovery: the first report fails the run). Also checks that the
# instrumented build keeps AVX-encoded code out of everything that may run on
# a processor without AVX. Arguments are passed on to pytest.
set -euo pipefail
export LC_ALL=C  # sort and comm must agree on the order of symbol names
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
source scripts/pythons.sh
export PATH="$PWD/$VENV_MAIN/bin:$PATH"
build=build/sanitize

echo "== sanitized build (gcc, -fsanitize=address,undefined,float-cast-overflow)"
# Debug: every plain unit unoptimised, so nothing is folded away before the
# checks run; the instruction-set units stay pinned at -O2 by core/cmake/sources.cmake.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ \
  -DQUELLON_SANITIZE=ON -DQUELLON_BUILD_TESTS=ON -DQUELLON_BUILD_PYTHON=ON -DQUELLON_BUILD_PROBE=ON \
  -DPython_EXECUTABLE="$PWD/$VENV_MAIN/bin/python" >/dev/null
# What this run executes, and nothing else (the exhaustive sweep is not run here).
cmake --build "$build" -j2 --target core_tests _quellon quellon_native _quellon_probe

# The instrumentation must really be there, float-to-integer casts included.
for bin in "$build"/core/tests/core_tests "$build"/python/_quellon.*.so "$build"/python/quellon/_native.*.so; do
  undefined=$(nm -u "$bin")
  for handler in __asan_report_store __ubsan_handle_float_cast_overflow_abort __ubsan_handle_shift_out_of_bounds_abort; do
    grep -q "$handler" <<<"$undefined" || { echo "error: $bin does not call $handler" >&2; exit 1; }
  done
done

# ---- AVX code must stay inside the instruction-set units -------------------
# An inline function that an instruction-set unit emits out of line is a weak
# definition; if plain code uses the same function, the linker may keep the
# AVX-encoded copy for everyone. Load-time constructors of those units
# (static initialisers, sanitizer registration) run on every processor.
# The instruction-set units are the ones core/cmake/sources.cmake gives flags:
# its flagged sources, and the conversion rows (convert_rows/<target>/ in the
# build tree) of every target that has flags of its own.
mapfile -t isa_sources < <(sed -n 's/^ *"\(src\/[^|]*\)|.*/\1/p' core/cmake/sources.cmake)
mapfile -t vector_targets < <(sed -n 's/^ *"\([a-z0-9_]*\) *|\([^|]*|\)\{5\} *-[^|]*"$/\1/p' core/cmake/sources.cmake)
rows_per_target=$(sed -n 's/^set(QUELLON_CONVERT_ROWS \([0-9]*\))$/\1/p' core/cmake/sources.cmake)
isa_objects=()
plain_objects=()
while IFS= read -r obj; do
  kind=plain
  for src in "${isa_sources[@]}"; do
    [[ "$obj" == */"$src".o ]] && kind=isa
  done
  for target in "${vector_targets[@]}"; do
    [[ "$obj" == */convert_rows/"$target"/convert_row_*.cpp.o ]] && kind=isa
  done
  if [ "$kind" = isa ]; then isa_objects+=("$obj"); else plain_objects+=("$obj"); fi
done < <(find "$build" -name '*.cpp.o' | sort)
expected=$(( ${#isa_sources[@]} + ${#vector_targets[@]} * rows_per_target ))
[ "${#isa_sources[@]}" -gt 0 ] && [ "${#vector_targets[@]}" -gt 0 ] && [ "${#isa_objects[@]}" = "$expected" ] ||
  { echo "error: expected $expected instruction-set objects, found ${#isa_objects[@]}" >&2; exit 1; }

source core/tests/vex_functions.sh

status=0
plain_symbols=$(nm "${plain_objects[@]}" 2>/dev/null | awk 'NF >= 2 { print $NF }' | sort -u)
for obj in "${isa_objects[@]}"; do
  vex=$(vex_functions "$obj")
  weak=$(nm "$obj" | awk '$2 ~ /^[WV]$/ { print $3 }' | sort -u)
  shared=$(comm -12 <(echo "$vex") <(echo "$weak") | comm -12 - <(echo "$plain_symbols") || true)
  ctors=$(echo "$vex" | grep -E '^(_GLOBAL__sub_[ID]_|_sub_[ID]_)' || true)
  if [ -n "$ctors" ]; then
    echo "FAULT: load-time code of $obj is AVX-encoded:"; echo "$ctors" | c++filt | sed 's/^/  /'; status=1
  fi
  if [ -n "$shared" ]; then
    echo "risk: $obj emits AVX-encoded weak copies of functions plain code also uses:"
    echo "$shared" | c++filt | sed 's/^/  /'
    # Whether the linker kept such a copy in a binary is what decides.
    for bin in "$build"/core/tests/core_tests "$build"/python/_quellon*.so "$build"/python/_quellon_probe*.so \
               "$build"/python/quellon/_native*.so; do
      kept=$(comm -12 <(vex_functions "$bin") <(echo "$shared") || true)
      if [ -n "$kept" ]; then
        echo "FAULT: $bin keeps AVX-encoded copies used by plain code:"; echo "$kept" | c++filt | sed 's/^/  /'
        status=1
      fi
    done
  fi
done
[ "$status" = 0 ] || exit 1
echo "no AVX-encoded code reachable from plain code or load-time constructors"

# ---- C++ tests ------------------------------------------------------------
echo "== C++ core tests (sanitized)"
export ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure --no-tests=error -j2

# ---- Python suite ---------------------------------------------------------
# The interpreter is not instrumented, so the ASan runtime must be loaded
# first. CPython keeps objects alive at exit by design, so leak detection is
# off for these runs; PYTHONMALLOC=malloc lets ASan see every Python object.
# The resident-memory growth tests are left out: ASan holds freed memory in
# quarantine, so resident size grows by design (the reference and block
# counting tests beside them still run).
# The tests of the dask, xarray and zarr integrations skip here: they run Python
# over the package's calls, which the suite checks here anyway, and would add
# a distributed cluster and three libraries' uninstrumented code to the run.
export QUELLON_SKIP_INTEGRATIONS=1
# The package from the source tree around its sanitized module.
cp python/quellon/*.py python/quellon/*.pyi python/quellon/py.typed "$build/python/quellon/"

libasan=$(g++ -print-file-name=libasan.so)
[ -f "$libasan" ] || { echo "error: libasan.so not found" >&2; exit 1; }
pyenv_asan=(env LD_PRELOAD="$libasan" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" PYTHONMALLOC=malloc
            PYTHONPATH="$PWD/$build/python")
# Both environments' runs side by side, each one's output shown whole once
# it is done.
runs=$build/pytest
rm -rf "$runs"
mkdir -p "$runs"
names=()
pids=()
for venv in "$VENV_MAIN" "$VENV_NP1"; do
  [ -x "$venv/bin/python" ] || continue
  for module in _quellon quellon._native; do
    where=$("${pyenv_asan[@]}" "$venv/bin/python" -c "import $module; print($module.__file__)")
    case "$where" in "$PWD/$build/python/"*) ;; *) echo "error: imported $where, not the sanitized module" >&2; exit 1 ;; esac
  done
  # The per-tier tests run too, for the tier this processor selects.
  tier=$("${pyenv_asan[@]}" "$venv/bin/python" -c 'import _quellon_probe; print(_quellon_probe.kernel_tier())')
  name=$(basename "$venv")
  {
    echo "== Python tests (sanitized): $(python_banner "$venv/bin/python")"
    "${pyenv_asan[@]}" QUELLON_EXPECT_TIER="$tier" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
      --basetemp="$runs/$name" --deselect=python/tests/test_memory.py::test_process_memory_does_not_grow \
      python/tests "$@"
  } >"$runs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
wait_for_runs "the sanitized Python tests"
