#!/usr/bin/env bash
# Cross-compiles the cp313 aarch64 wheel into build/aarch64/dist (the plain
# linux_aarch64 wheel, before auditwheel gives it its manylinux tag). The
# build runs scikit-build-core on the host's Python 3.13 with the aarch64
# toolchain; CMake asks Debian 13's arm64 Python, emulated, for its SOABI and
# headers. Prints the wheel's path.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
apt_install g++-aarch64-linux-gnu qemu-user
source scripts/pythons.sh
[ -n "$PY313" ] || { echo "error: the aarch64 wheel is built by Python 3.13, which was not found" >&2; exit 1; }
[ -x "$VENV_313/bin/python" ] || bash scripts/setup.sh >&2
bash scripts/aarch64_sysroot.sh >&2

root=$PWD/build/aarch64
sysroot=$root/sysroot
# The emulated interpreter, callable like a native one.
python=$root/bin/python3.13
mkdir -p "$root/bin"
printf '#!/bin/sh\nexec qemu-aarch64 -L "%s" "%s/usr/bin/python3.13" "$@"\n' "$sysroot" "$sysroot" >"$python"
chmod +x "$python"

# Debian's pyconfig.h includes the multiarch one by its directory name, and
# Debian's NumPy reports its headers by their path inside the sysroot.
includes=$root/include
mkdir -p "$includes/aarch64-linux-gnu"
ln -sfn "$sysroot/usr/include/aarch64-linux-gnu/python3.13" "$includes/aarch64-linux-gnu/python3.13"
numpy_include=$sysroot$("$python" -c 'import numpy; print(numpy.get_include())')

rm -rf "$root/dist"
_PYTHON_HOST_PLATFORM=linux-aarch64 PATH="$PWD/$VENV_313/bin:$PATH" "$VENV_313/bin/python" -m pip wheel -q \
  --no-build-isolation --no-deps -w "$root/dist" \
  -C build-dir="$root/wheel-build" \
  -C cmake.python-hints=false \
  -C cmake.define.CMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -C cmake.define.Python_EXECUTABLE="$python" \
  -C cmake.define.CMAKE_CXX_FLAGS="-isystem $includes -isystem $numpy_include" \
  -C cmake.define.CMAKE_MODULE_LINKER_FLAGS="-static-libstdc++ -static-libgcc" \
  . >&2
ls "$root"/dist/quellon-*-cp313-cp313-linux_aarch64.whl
