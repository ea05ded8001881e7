#!/usr/bin/env bash
# The sweeps too long for every test run: every binary32 pattern through both
# binary16 routes and into the low-precision formats, built in the main tree
# over the core the wheel links.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
source scripts/pythons.sh
export PATH="$PWD/$VENV_MAIN/bin:$PATH"
cmake --build "$main_tree" -j2 --target core_exhaustive_tests
"./$main_tree/core/tests/core_exhaustive_tests"

# Every pattern of the 16-bit sources into and out of bfloat16 and the float8
# types against the exact reference (every float32 pattern into them is the
# C++ sweep's above): about five minutes.
QUELLON_EXHAUSTIVE=1 QUELLON_REQUIRE_EXTRAS=1 "$VENV_MAIN/bin/python" -m pytest -q -p no:cacheprovider \
  python/tests/test_lowp.py -k "every_pattern"
