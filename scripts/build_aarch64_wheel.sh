#!/usr/bin/env bash
# Cross-compiles the cp313 aarch64 wheel into build/aarch64/dist (the plain
# linux_aarch64 wheel, before auditwheel gives it its manylinux tag). The
# build runs scikit-build-core on the host's Python 3.13 with the aarch64
# toolchain; CMake asks Debian 13's arm64 Python, emulated, for its SOABI and
# headers. Only the two extension modules are built; arguments are further
# pip config settings (scripts/test_aarch64.sh configures the C++ tests and
# the probe module into the same tree, and builds them itself). Without
# arguments, a wheel already built from the same sources, environment and
# toolchain is kept as it is. Prints the wheel's path.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
apt_install g++-aarch64-linux-gnu qemu-user
source scripts/pythons.sh
[ -n "$PY313" ] || { echo "error: the aarch64 wheel is built by Python 3.13, which was not found" >&2; exit 1; }
[ -x "$VENV_313/bin/python" ] || bash scripts/setup.sh >&2
bash scripts/aarch64_sysroot.sh >&2

dist=build/aarch64/dist
key="$(source_digest) $(cat "$VENV_313/.id") $(cat build/aarch64/sysroot/.packages) $(aarch64-linux-gnu-g++ --version | head -1)"
if [ "$#" = 0 ] && [ -n "$(source_digest)" ] && [ -f "$dist/.key" ] && [ "$(cat "$dist/.key")" = "$key" ] &&
   ls "$PWD/$dist"/quellon-*-cp313-cp313-linux_aarch64.whl 2>/dev/null; then
  exit 0
fi
source scripts/aarch64_env.sh

config=(-C cmake.python-hints=false -C "build.targets=_quellon;quellon_native" "$@")
for define in "${cross_defines[@]}"; do config+=(-C "cmake.define.${define#-D}"); done
rm -rf "$root/dist"
CMAKE_BUILD_PARALLEL_LEVEL=2 _PYTHON_HOST_PLATFORM=linux-aarch64 PATH="$PWD/$VENV_313/bin:$PATH" "$VENV_313/bin/python" -m pip wheel -q \
  --no-build-isolation --no-deps -w "$root/dist" -C build-dir="$root/wheel-build" "${config[@]}" . >&2
echo "$key" >"$root/dist/.key"
ls "$root"/dist/quellon-*-cp313-cp313-linux_aarch64.whl
