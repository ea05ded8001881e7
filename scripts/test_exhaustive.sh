#!/usr/bin/env bash
# The sweeps too long for every test run: every binary32 pattern through both
# binary16 routes, built in the main tree over the core the wheel links.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
source scripts/pythons.sh
export PATH="$PWD/$VENV_MAIN/bin:$PATH"
cmake --build "$main_tree" -j2 --target core_exhaustive_tests
"./$main_tree/core/tests/core_exhaustive_tests"
