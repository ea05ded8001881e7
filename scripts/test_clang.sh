#!/usr/bin/env bash
# The core, its C++ tests and the extension built with clang (Debian's), and
# both suites run against that build: the Python suite imports the clang-built
# _quellon ahead of the installed one.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
apt_install clang
bash scripts/setup.sh
source scripts/pythons.sh
export PATH="$PWD/$VENV_MAIN/bin:$PATH"
build=build/clang

echo "== clang build ($(clang++ --version | head -1))"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUELLON_BUILD_TESTS=ON -DQUELLON_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$PWD/$VENV_MAIN/bin/python" >/dev/null
# What this run executes, and nothing else (the exhaustive sweep is not run here).
cmake --build "$build" -j2 --target core_tests _quellon quellon_native

echo "== C++ core tests (clang)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j2 >"$build/ctest.log" || { cat "$build/ctest.log"; exit 1; }
tail -3 "$build/ctest.log"

venv=$VENV_MAIN
where=$(PYTHONPATH="$PWD/$build/python" "$venv/bin/python" -c 'import _quellon; print(_quellon.__file__)')
case "$where" in "$PWD/$build/python/"*) ;; *) echo "error: imported $where, not the clang build" >&2; exit 1 ;; esac
echo "== Python tests (clang): $(python_banner "$venv/bin/python")"
PYTHONPATH="$PWD/$build/python" "$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests "$@"
