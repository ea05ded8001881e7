#!/usr/bin/env bash
# The port to 64-bit ARM, proved under emulation (qemu-aarch64, user mode):
# the core and its C++ tests cross-compiled with Debian's aarch64 toolchain
# against a GoogleTest built for aarch64 from Debian's sources; the exhaustive
# binary16 sweep (the software route against the processor's own FCVT
# conversions); then the aarch64 wheel, installed for Debian 13's arm64
# Python 3.13 with NumPy 2.x, running the Python suite. The per-tier tests
# run too: the test-only probe must report the generic tier and the software
# binary16 route, and a corpus of casts must give the results of a native
# x86-64 run.
# Emulated, Python runs the suite about ten times slower than natively, so
# this run takes the parts that prove the port: the differential tests (every
# pair, mode and edge value against the exact model), the per-tier checks,
# the package and the README examples. Arguments, when given, are passed on
# to pytest instead (e.g. python/tests for the whole suite).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
apt_install g++-aarch64-linux-gnu qemu-user googletest
bash scripts/setup.sh
source scripts/pythons.sh
export PATH="$PWD/$VENV_MAIN/bin:$PATH"
started=$SECONDS
root=$PWD/build/aarch64
toolchain=$PWD/cmake/aarch64-linux-gnu.cmake
mkdir -p "$root"

echo "== GoogleTest for aarch64 (from /usr/src/googletest)"
gtest=$root/googletest-install
if [ ! -f "$gtest/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$root/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" >"$root/googletest.log"
  cmake --build "$root/googletest" -j2 >>"$root/googletest.log"
  cmake --install "$root/googletest" >>"$root/googletest.log"
fi

# One aarch64 tree: the wheel's build, with the C++ tests and the probe
# module as targets of it, over one cross build of the core.
echo "== aarch64 wheel (cross-compiled, Python 3.13)"
wheel=$(bash scripts/build_aarch64_wheel.sh -C cmake.define.QUELLON_BUILD_TESTS=ON \
  -C cmake.define.GTest_DIR="$gtest/lib/cmake/GTest" -C cmake.define.QUELLON_BUILD_PROBE=ON)
echo "   $(basename "$wheel")"
tree=$root/wheel-build

echo "== C++ core tests (aarch64, emulated)"
cmake --build "$tree" -j2 --target core_tests core_exhaustive_tests _quellon_probe
ctest --test-dir "$tree" --output-on-failure --no-tests=error -j2 >"$root/ctest.log" || { cat "$root/ctest.log"; exit 1; }
tail -3 "$root/ctest.log"

echo "== exhaustive binary16 sweep (aarch64, emulated)"
# The low-precision sweep, ten times as long, runs natively only: the
# generic rows it would check here are the ones the tier tests hold every
# tier to.
qemu-aarch64 -L /usr/aarch64-linux-gnu "$tree/core/tests/core_exhaustive_tests" --gtest_filter='-LowPrecisionSweep.*' |
  grep -E '^\[ +(OK|PASSED|FAILED|SKIPPED) '

source scripts/aarch64_env.sh
site=$root/site
rm -rf "$site"
"$VENV_MAIN/bin/python" -m pip install -q --no-deps --target "$site" --platform linux_aarch64 \
  --python-version 3.13 --implementation cp --abi cp313 --only-binary=:all: "$wheel"

# The probe for aarch64 alone on the path (the tree's python/ folder also
# holds its extension modules); the one for this machine from the main tree.
echo "== the test-only probe module, for aarch64 and for this machine"
probe=$root/probe-path
rm -rf "$probe"
mkdir -p "$probe"
ln -s "$(ls "$tree"/python/_quellon_probe*.so)" "$probe/"
native_results=$root/native-results.pickle
PYTHONPATH=$(probe_path) "$VENV_MAIN/bin/python" python/tests/test_cpu_tiers.py --record "$native_results"

echo "== Python tests (aarch64, emulated: $(python_banner "$python"))"
export PYTHONPATH="$site:$probe"
where=$(cd "$root" && "$python" -c 'import _quellon; print(_quellon.__file__)')
case "$where" in "$site/"*) ;; *) echo "error: _quellon imported from $where" >&2; exit 1 ;; esac
if [ "$#" -gt 0 ]; then
  selection=("$@")
else
  selection=(python/tests/test_differential.py python/tests/test_cpu_tiers.py python/tests/test_package.py
             python/tests/test_readme.py)
fi
QUELLON_EXPECT_TIER=generic QUELLON_NATIVE_RESULTS="$native_results" QUELLON_EMULATED=1 \
  "$python" -m pytest -q -p no:cacheprovider "${selection[@]}"
echo "== aarch64 done in $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"
