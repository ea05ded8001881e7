#!/usr/bin/env bash
# Every test: the C++ core tests, the Python suite in every environment (with
# the README examples and the type checks), then the wheel as users build it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
source scripts/pythons.sh
export PATH="$PWD/$VENV_MAIN/bin:$PATH"

echo "== C++ core tests"
# In the tree of the cp312 wheel: the tests link the very core libraries the
# extension modules do, compiled once.
cmake --build "$main_tree" -j2 --target core_tests
ctest --test-dir "$main_tree" --output-on-failure --no-tests=error -j2

# The suites of the environments run side by side (each is mostly one
# thread); each one's output is shown whole once it is done.
runs=build/pytest
rm -rf "$runs"
mkdir -p "$runs"
names=()
pids=()
for venv in "$VENV_MAIN" "$VENV_NP1" "$VENV_313"; do
  [ -x "$venv/bin/python" ] || continue
  name=$(basename "$venv")
  {
    echo "== Python tests: $(python_banner "$venv/bin/python")"
    # setup.sh installs dask, xarray and zarr everywhere: their tests must run, not skip
    QUELLON_REQUIRE_EXTRAS=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$runs/$name" python/tests
  } >"$runs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
wait_for_runs "the Python tests"

bash scripts/test_wheel.sh
